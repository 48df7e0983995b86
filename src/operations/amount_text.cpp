// Decimal text of a payment amount: shortest round-trip, positional notation.
#include "operations/amount_text.hpp"

#include <charconv>
#include <cmath>

namespace zentov {

std::string amount_text(double amount) {
  if (std::isnan(amount)) {
    return "NaN";
  }
  if (std::isinf(amount)) {
    return amount > 0 ? "inf" : "-inf";
  }
  // The longest outputs are about 310 chars for DBL_MAX and 327 for -5e-324
  // ("-0." then 323 zeros and a 5), so 512 fits every finite double.
  char buf[512];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, amount, std::chars_format::fixed);
  if (ec != std::errc{}) {
    return {};  // unreachable, see above
  }
  return std::string(buf, end);
}

}  // namespace zentov

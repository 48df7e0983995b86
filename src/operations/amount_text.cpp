// Decimal text of a payment amount: shortest round-trip, positional notation.
#include "operations/amount_text.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

namespace zentov {

std::string amount_text(double amount) {
  if (std::isnan(amount)) {
    return "NaN";
  }
  if (std::isinf(amount)) {
    return amount > 0 ? "inf" : "-inf";
  }
  // The shortest round-trip digits come from the scientific form: the fixed
  // form of to_chars prints a large integral double's exact value instead
  // (1.2345678901234568e20 as 123456789012345683968) whenever that is no
  // longer than the shortest digits padded with zeros. At most
  // "-d.dddddddddddddddde-ddd": 24 chars.
  char sci[32];
  const auto [sci_end, ec] = std::to_chars(sci, sci + sizeof sci, amount, std::chars_format::scientific);
  if (ec != std::errc{}) {
    return {};  // unreachable, see above
  }
  std::string_view form(sci, static_cast<std::size_t>(sci_end - sci));
  const bool negative = form.front() == '-';
  if (negative) form.remove_prefix(1);
  const std::size_t e = form.find('e');
  std::string digits;
  for (const char c : form.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = form.substr(e + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  // Digits before the decimal point: the first digit stands for 10^exponent.
  const int int_digits = exponent + 1;
  const int n = static_cast<int>(digits.size());
  std::string text;
  text.reserve(static_cast<std::size_t>(std::abs(exponent)) + digits.size() + 3);
  if (negative) text += '-';
  if (int_digits <= 0) {
    text += "0.";
    text.append(static_cast<std::size_t>(-int_digits), '0');
    text += digits;
  } else if (int_digits >= n) {
    text += digits;
    text.append(static_cast<std::size_t>(int_digits - n), '0');
  } else {
    text.append(digits, 0, static_cast<std::size_t>(int_digits));
    text += '.';
    text.append(digits, static_cast<std::size_t>(int_digits));
  }
  return text;
}

}  // namespace zentov

// amount_text: any 8 bytes as a double. NaN -> "NaN", infinities -> "inf" /
// "-inf"; otherwise plain positional notation with at most 17 significant
// digits that strtod reads back as the very same double (sign of zero
// included).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "check.hpp"
#include "operations/amount_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size != sizeof(double)) return 0;
  double amount;
  std::memcpy(&amount, data, sizeof amount);
  const std::string text = zentov::amount_text(amount);

  if (std::isnan(amount)) {
    FUZZ_CHECK(text == "NaN", text);
    return 0;
  }
  if (std::isinf(amount)) {
    FUZZ_CHECK(text == (amount > 0 ? "inf" : "-inf"), text);
    return 0;
  }

  // -?digits(.digits)? and nothing else: no exponent, no '+', no blanks.
  std::size_t i = text.starts_with('-') ? 1 : 0;
  FUZZ_CHECK(i < text.size(), text);
  FUZZ_CHECK(std::signbit(amount) == (i == 1), text);
  std::size_t int_digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++int_digits;
  FUZZ_CHECK(int_digits > 0, text);
  if (i < text.size()) {
    FUZZ_CHECK(text[i] == '.', text);
    ++i;
    std::size_t frac_digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++frac_digits;
    FUZZ_CHECK(frac_digits > 0 && i == text.size(), text);
    FUZZ_CHECK(text.back() != '0', text);  // shortest: no trailing zero in the fraction
  }
  // No redundant leading zero in the integer part.
  const std::size_t first = text.starts_with('-') ? 1 : 0;
  FUZZ_CHECK(int_digits == 1 || text[first] != '0', text);
  // Shortest: 17 significant digits always suffice for a double, so a
  // longer run (a large integral double written with its exact value) is
  // not the shortest.
  const std::size_t sig_first = text.find_first_of("123456789");
  if (sig_first != std::string::npos) {
    const std::size_t sig_last = text.find_last_of("123456789");
    std::size_t significant = 0;
    for (std::size_t k = sig_first; k <= sig_last; ++k) significant += text[k] != '.';
    FUZZ_CHECK(significant <= 17, text);
  }

  char* end = nullptr;
  const double back = std::strtod(text.c_str(), &end);
  FUZZ_CHECK(end == text.c_str() + text.size(), text);
  FUZZ_CHECK(std::memcmp(&back, &amount, sizeof back) == 0, text);
  return 0;
}

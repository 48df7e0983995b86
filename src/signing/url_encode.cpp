// Percent-encoding of field values: unreserved bytes kept, the rest as %XX.
#include "signing/url_encode.hpp"

#include <cstddef>

namespace zentov {

namespace {

constexpr bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string url_encode(std::string_view text) {
  // First pass sizes the output so the second pass writes without reallocating.
  std::size_t size = 0;
  for (char ch : text) {
    size += is_unreserved(static_cast<unsigned char>(ch)) ? 1 : 3;
  }

  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out(size, '\0');
  std::size_t pos = 0;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out[pos++] = ch;
    } else {
      out[pos++] = '%';
      out[pos++] = digits[c >> 4];
      out[pos++] = digits[c & 0x0F];
    }
  }
  return out;
}

}  // namespace zentov

// Lower-case hexadecimal rendering of byte sequences.
#include "signing/hex.hpp"

namespace zentov {

std::string hex_encode(std::span<const unsigned char> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  std::size_t pos = 0;
  for (unsigned char b : bytes) {
    out[pos++] = digits[b >> 4];
    out[pos++] = digits[b & 0x0F];
  }
  return out;
}

}  // namespace zentov

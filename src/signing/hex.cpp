// Lower-case hexadecimal rendering of byte sequences.
#include "signing/hex.hpp"

namespace zentov {

std::string hex_encode(std::span<const unsigned char> bytes) {
  std::string out(bytes.size() * 2, '\0');
  hex_encode_to(bytes, out.data());
  return out;
}

void hex_encode_to(std::span<const unsigned char> bytes, char* out) noexcept {
  static constexpr char digits[] = "0123456789abcdef";
  for (unsigned char b : bytes) {
    *out++ = digits[b >> 4];
    *out++ = digits[b & 0x0F];
  }
}

}  // namespace zentov

// Lower-case hexadecimal rendering of byte sequences.
#include "signing/hex.hpp"

#include <array>
#include <cstring>

namespace zentov {

std::string hex_encode(std::span<const unsigned char> bytes) {
  std::string out(bytes.size() * 2, '\0');
  hex_encode_to(bytes, out.data());
  return out;
}

void hex_encode_to(std::span<const unsigned char> bytes, char* out) noexcept {
  // The two digits of every byte value, looked up a pair at a time.
  static constexpr auto pairs = [] {
    constexpr char digits[] = "0123456789abcdef";
    std::array<char, 512> table{};
    for (std::size_t b = 0; b < 256; ++b) {
      table[2 * b] = digits[b >> 4];
      table[2 * b + 1] = digits[b & 0x0F];
    }
    return table;
  }();
  for (const unsigned char b : bytes) {
    std::memcpy(out, &pairs[2 * std::size_t{b}], 2);
    out += 2;
  }
}

}  // namespace zentov

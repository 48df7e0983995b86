// url_encode: only unreserved bytes and %XX upper-case escapes come out,
// each input byte costs 1 or 3 output bytes, and decoding gives the input back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "signing/url_encode.hpp"

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

int upper_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower-case digits are not allowed either
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string out = zentov::url_encode(input);

  std::size_t expected_size = 0;
  for (unsigned char c : input) expected_size += unreserved(c) ? 1 : 3;
  FUZZ_CHECK(out.size() == expected_size, out);

  std::string decoded;
  for (std::size_t i = 0; i < out.size();) {
    const auto c = static_cast<unsigned char>(out[i]);
    if (c == '%') {
      FUZZ_CHECK(i + 2 < out.size(), out);
      const int hi = upper_hex_value(out[i + 1]);
      const int lo = upper_hex_value(out[i + 2]);
      FUZZ_CHECK(hi >= 0 && lo >= 0, out);
      const auto byte = static_cast<unsigned char>(hi * 16 + lo);
      FUZZ_CHECK(!unreserved(byte), out);  // an unreserved byte is never escaped
      decoded.push_back(static_cast<char>(byte));
      i += 3;
    } else {
      FUZZ_CHECK(unreserved(c), out);
      decoded.push_back(static_cast<char>(c));
      ++i;
    }
  }
  FUZZ_CHECK(decoded == input, out);
  return 0;
}

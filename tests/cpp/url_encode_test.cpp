// Tests for percent-encoding of form and query values.
#include <gtest/gtest.h>

#include <string>

#include "signing/url_encode.hpp"

namespace zentov {
namespace {

// Only A-Z, a-z, 0-9 and "-", ".", "_" and "~" pass through. Every other byte becomes "%" plus two
// upper-case hex digits, one escape per byte. The euro sign's three UTF-8 bytes, for example,
// become %E2%82%AC, and a NUL becomes %00.
TEST(UrlEncode, EncodesEverythingOutsideTheUnreservedSet) {
  using namespace std::string_literals;
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"12.5", "12.5"},
      {"-3", "-3"},
      {"inf", "inf"},
      {"NaN", "NaN"},
      {"a b", "a%20b"},
      {"a+b", "a%2Bb"},
      {"100%", "100%25"},
      {"!&'()*+/:=?", "%21%26%27%28%29%2A%2B%2F%3A%3D%3F"},
      {"/cb?x=1&y=2", "%2Fcb%3Fx%3D1%26y%3D2"},
      {"\t", "%09"},
      {"\n", "%0A"},
      {"a\0b"s, "a%00b"},
      {"\x7F", "%7F"},
      {"\u00E9", "%C3%A9"},
      {"\u00C4", "%C3%84"},
      {"\u20AC", "%E2%82%AC"},
      {"\U0001F600", "%F0%9F%98%80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(url_encode(c.input), c.expected);
  }
}

// Encodes all 256 byte values, decodes the result by hand and expects the original back.
TEST(UrlEncode, EveryByteRoundTripsThroughPercentDecoding) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  const std::string encoded = url_encode(all);

  std::string decoded;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%') {
      // Each "%" must be followed by two more characters within the string.
      ASSERT_LE(i + 2, encoded.size() - 1);
      const std::string digits = encoded.substr(i + 1, 2);
      // Only upper-case hex digits are accepted, so lower-case escapes fail here.
      ASSERT_EQ(digits.find_first_not_of("0123456789ABCDEF"), std::string::npos) << digits;
      decoded.push_back(static_cast<char>(std::stoi(digits, nullptr, 16)));
      i += 2;
    } else {
      decoded.push_back(encoded[i]);
    }
  }
  EXPECT_EQ(decoded, all);
  // 66 unreserved bytes kept as one char, the other 190 as three.
  EXPECT_EQ(encoded.size(), 66u + 190u * 3u);
}

}  // namespace
}  // namespace zentov

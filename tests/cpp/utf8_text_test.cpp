// Tests for UTF-8 validation and lossy decoding. The lossy expectations were
// produced with Python's bytes.decode("utf-8", "replace").encode().
#include <gtest/gtest.h>

#include <string>

#include "signing/utf8_text.hpp"

namespace zentov {
namespace {

using namespace std::string_literals;

const std::string fffd = "\xEF\xBF\xBD";

TEST(Utf8, AcceptsWellFormedText) {
  const std::string cases[] = {
      ""s,
      "plain ascii"s,
      "a\0b"s,
      "\x7F"s,
      "\xC2\x80"s,           // U+0080, smallest two-byte
      "\xDF\xBF"s,           // U+07FF
      "\xE0\xA0\x80"s,       // U+0800, smallest three-byte
      "\xED\x9F\xBF"s,       // U+D7FF, just below the surrogates
      "\xEE\x80\x80"s,       // U+E000, just above them
      "\xEF\xBB\xBF"s "x"s,  // BOM
      "\xEF\xBF\xBF"s,       // U+FFFF
      "\xF0\x90\x80\x80"s,   // U+10000, smallest four-byte
      "\xF4\x8F\xBF\xBF"s,   // U+10FFFF, the last code point
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"s,
  };
  for (const std::string& s : cases) {
    SCOPED_TRACE(testing::PrintToString(s));
    EXPECT_TRUE(is_valid_utf8(s));
    EXPECT_EQ(decode_utf8_lossy(s), s);
  }
}

TEST(Utf8, ReplacesEachMaximalIllFormedSubpart) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"\x80", fffd},                                    // stray continuation
      {"\x80\x80\xBF", fffd + fffd + fffd},
      {"\xC0\xAF", fffd + fffd},                         // overlong '/'
      {"a\xC1\xBF" "b", "a" + fffd + fffd + "b"},
      {"\xE0\x80\x80", fffd + fffd + fffd},              // overlong three-byte
      {"\xF0\x80\x80", fffd + fffd + fffd},              // F0 80 is no valid prefix
      {"\xF0\x8F\xBF\xBF", fffd + fffd + fffd + fffd},   // overlong four-byte
      {"\xED\xA0\x80", fffd + fffd + fffd},              // surrogate U+D800
      {"\xED\xBF\xBF", fffd + fffd + fffd},              // surrogate U+DFFF
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},   // above U+10FFFF
      {"\xF5\x80", fffd + fffd},
      {"\xF8\x88\x80\x80\x80", fffd + fffd + fffd + fffd + fffd},
      {"\xFF\xFE", fffd + fffd},
      {"\xC3", fffd},                                    // truncated at end
      {"\xC3" "A", fffd + "A"},
      {"\xC2" "AB", fffd + "AB"},
      {"\xE0\xA0", fffd},
      {"\xE2\x82", fffd},
      {"\xE2\x82" "A", fffd + "A"},
      {"\xE2\x82\xE2\x82\xAC", fffd + "\xE2\x82\xAC"},   // truncated, then a whole euro
      {"\xF0\x9F\x98", fffd},
      {"\xF0\x9F\x98" "A", fffd + "A"},
      {"\xF1\x80\x80\xE1\x80\xC0", fffd + fffd + fffd},
      {"a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d",
       "a" + fffd + fffd + fffd + "b" + fffd + "c" + fffd + fffd + "d"},
      {"\xEF\xBB\xBF\xFF", "\xEF\xBB\xBF" + fffd},       // BOM kept before a bad byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_FALSE(is_valid_utf8(c.input));
    EXPECT_EQ(decode_utf8_lossy(c.input), c.expected);
  }
}

}  // namespace
}  // namespace zentov

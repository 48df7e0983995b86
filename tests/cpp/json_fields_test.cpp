// Tests for the JSON layer that keeps only selected members.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "operations/json_general.hpp"
#include "operations/json_reader.hpp"
#include "signing/utf8_text.hpp"

namespace zentov {
namespace {

using namespace std::string_literals;
using Kind = JsonField::Kind;

// Top-level names "a", "b" and "data"; inside "data": "a" and "b".
constexpr std::string_view top_names[] = {"a", "b", "data"};
// The nested selection reuses the name "a", and "data" is both the nested object's name and the
// third top-level name, so one text can test both levels at once.
constexpr std::string_view nested_names[] = {"a", "b"};

// Every test that uses this helper reads with the same selection. As the size checks below show,
// the result holds one field per top-level name in order (a, b, data) and one per nested name
// (data.a, data.b).
JsonFields read(std::string_view text) {
  return read_json_fields(text, JsonSelection{top_names, "data", nested_names});
}

// The expected state of one field. The defaults describe an absent field with empty text and a
// zero integer, so expect_field can compare all three members whatever the kind.
struct Want {
  Kind kind = Kind::absent;
  std::string text;
  std::int64_t integer = 0;
};

const Want absent{};
// For other values the cases expect no text and a zero integer. This covers null, booleans,
// numbers with a fraction or exponent, out-of-range integers, objects and arrays.
const Want other{Kind::other, {}, 0};
Want str(std::string s) { return {Kind::string, std::move(s), 0}; }
Want num(std::int64_t v) { return {Kind::integer, {}, v}; }

// Kinds are compared as names so that a failure prints a word rather than an enum value. "?" is
// returned only for a value outside the four enumerators.
const char* kind_name(Kind k) {
  switch (k) {
    case Kind::absent: return "absent";
    case Kind::string: return "string";
    case Kind::integer: return "integer";
    case Kind::other: return "other";
  }
  return "?";
}

void expect_field(const JsonField& got, const Want& want, const char* which) {
  // Labels any failure with the field it came from, such as "data.a".
  SCOPED_TRACE(which);
  EXPECT_STREQ(kind_name(got.kind), kind_name(want.kind));
  EXPECT_EQ(got.text, want.text);
  EXPECT_EQ(got.integer, want.integer);
}

// What every error message must be: one line, no library prefix, valid UTF-8.
void expect_clean_error(const JsonFields& r) {
  EXPECT_FALSE(r.valid);
  EXPECT_FALSE(r.error.empty());
  EXPECT_EQ(r.error.find('\n'), std::string::npos) << r.error;
  EXPECT_EQ(r.error.find('\r'), std::string::npos) << r.error;
  // The message may quote bytes from the input, so UTF-8 validity matters. For the "\xff" input
  // the expected message quotes a replacement character instead of the raw byte.
  EXPECT_EQ(r.error.find("[json.exception"), std::string::npos) << r.error;
  EXPECT_TRUE(is_valid_utf8(r.error)) << r.error;
}

// A text is valid only when it holds exactly one JSON value, with nothing but whitespace around
// it. Trailing commas, single quotes, leading zeros, comments, a second value and ill-formed UTF-8
// are all refused. top_is_object is false for every invalid text, even one that starts with a
// complete object.
TEST(ReadJsonFields, TellsValidDocumentsAndObjectsApart) {
  struct Case {
    std::string text;
    bool valid;
    bool top_is_object;
  };
  const Case cases[] = {
      {"{}", true, true},
      {" \t\r\n{\"a\":1}\n ", true, true},
      {"[]", true, false},
      {"[{\"a\":1}]", true, false},
      {"\"s\"", true, false},
      {"42", true, false},
      {"null", true, false},
      {"", false, false},
      {"   ", false, false},
      {"{", false, false},
      {"{\"a\":1,}", false, false},
      {"{'a':1}", false, false},
      {"{\"a\":01}", false, false},
      {"{\"a\":1} x", false, false},
      {"{\"a\":1}{}", false, false},
      {"{} []", false, false},
      {"[1,2]]", false, false},
      {"{\"a\":1}/*c*/", false, false},
      {"{\"a\":\"\xff\"}", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const JsonFields r = read(c.text);
    EXPECT_EQ(r.valid, c.valid) << r.error;
    EXPECT_EQ(r.top_is_object, c.top_is_object);
    // A valid result carries an empty error, not just any message.
    if (c.valid) {
      EXPECT_EQ(r.error, "");
    } else {
      expect_clean_error(r);
    }
  }
}

TEST(ReadJsonFields, ClassifiesTopLevelValues) {
  struct Case {
    std::string text;
    Want a;
  };
  const Case cases[] = {
      {"{}", absent},
      {"{\"zz\":1,\"A\":\"x\"}", absent},
      {"{\"a\":\"x\"}", str("x")},
      {"{\"a\":\"\"}", str("")},
      {"{\"a\":\"7\"}", str("7")},
      {"{\"a\":7}", num(7)},
      {"{\"a\":-7}", num(-7)},
      {"{\"a\":0}", num(0)},
      {"{\"a\":-0}", num(0)},
      {"{\"a\":9223372036854775807}", num(INT64_MAX)},
      {"{\"a\":-9223372036854775808}", num(INT64_MIN)},
      {"{\"a\":9223372036854775808}", other},
      {"{\"a\":18446744073709551615}", other},
      {"{\"a\":18446744073709551616}", other},
      {"{\"a\":-9223372036854775809}", other},
      {"{\"a\":7.0}", other},
      {"{\"a\":7e0}", other},
      {"{\"a\":1e2}", other},
      {"{\"a\":null}", other},
      {"{\"a\":true}", other},
      {"{\"a\":false}", other},
      {"{\"a\":{}}", other},
      {"{\"a\":{\"a\":\"inner\"}}", other},
      {"{\"a\":[\"x\",1]}", other},
      {"{\"a\":\"caf\\u00e9\"}", str("caf\u00e9")},
      {"{\"a\":\"\\ud83d\\ude00\"}", str("\U0001F600")},
      {"{\"a\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"}", str("\"\\/\b\f\n\r\t")},
      {"{\"a\":\"\\u0000\"}", str("\0"s)},
      {"{\"a\":\"raw \xc3\xa9\"}", str("raw \u00e9")},
      {"{\"a\":\"first\",\"a\":\"second\"}", str("second")},
      {"{\"a\":\"first\",\"a\":2}", num(2)},
      {"{\"a\":1,\"a\":null}", other},
      {"{\"a\":{\"x\":1},\"a\":\"after\"}", str("after")},
      {"{\"\\u0061\":\"escaped key\"}", str("escaped key")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const JsonFields r = read(c.text);
    ASSERT_TRUE(r.valid) << r.error;
    // The top vector keeps one slot per selected name whether or not the member occurs.
    ASSERT_EQ(r.top.size(), 3u);
    expect_field(r.top[0], c.a, "a");
    // None of these texts has a "b" member, so this slot must stay absent.
    expect_field(r.top[1], absent, "b");
  }
}

// A valid document whose top-level value is not an object keeps nothing. This holds even when an
// array contains objects with selected names, or strings equal to those names.
TEST(ReadJsonFields, NonObjectDocumentsKeepNothing) {
  const std::string texts[] = {"[{\"a\":1,\"data\":{\"a\":2}}]", "\"a\"", "7", "[\"a\",\"data\"]"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const JsonFields r = read(text);
    ASSERT_TRUE(r.valid) << r.error;
    EXPECT_FALSE(r.top_is_object);
    EXPECT_FALSE(r.nested_present);
    for (const JsonField& f : r.top) EXPECT_EQ(f.kind, Kind::absent);
    for (const JsonField& f : r.nested) EXPECT_EQ(f.kind, Kind::absent);
  }
}

// Only the top-level member named "data" feeds the nested fields, and only its direct members
// count. nested_present is true whenever that member exists, whatever its kind. With duplicate
// "data" members the last one decides: if it is not an object, the earlier object's fields are
// dropped and stay absent.
TEST(ReadJsonFields, KeepsMembersOfTheNestedObject) {
  struct Case {
    std::string text;
    bool nested_present;
    Want a;
    Want b;
    Want top_a;     // the top-level "a", to show the levels stay apart
    Want top_data;  // the nested member is also a selected top-level name
  };
  const Case cases[] = {
      {"{}", false, absent, absent, absent, absent},
      {"{\"other\":{\"a\":\"x\"}}", false, absent, absent, absent, absent},
      {"{\"data\":{}}", true, absent, absent, absent, other},
      {"{\"data\":{\"a\":\"x\",\"b\":5}}", true, str("x"), num(5), absent, other},
      {"{\"a\":\"top\",\"data\":{\"a\":\"in\"}}", true, str("in"), absent, str("top"), other},
      {"{\"data\":{\"a\":\"in\"},\"a\":\"top\"}", true, str("in"), absent, str("top"), other},
      {"{\"data\":{\"a\":1.5,\"b\":\"9223372036854775808\"}}", true, other, str("9223372036854775808"), absent, other},
      {"{\"data\":{\"a\":\"x\",\"a\":\"y\"}}", true, str("y"), absent, absent, other},
      {"{\"data\":{\"a\":\"x\",\"b\":\"y\"},\"data\":{\"a\":\"z\"}}", true, str("z"), absent, absent, other},
      {"{\"data\":{\"a\":\"x\"},\"data\":null}", true, absent, absent, absent, other},
      {"{\"data\":{\"a\":\"x\"},\"data\":[{\"a\":\"y\"}]}", true, absent, absent, absent, other},
      {"{\"data\":null}", true, absent, absent, absent, other},
      {"{\"data\":[]}", true, absent, absent, absent, other},
      {"{\"data\":[{\"a\":\"x\"}]}", true, absent, absent, absent, other},
      {"{\"data\":\"text\"}", true, absent, absent, absent, str("text")},
      {"{\"data\":7}", true, absent, absent, absent, num(7)},
      {"{\"data\":{\"a\":{\"a\":\"deep\"}}}", true, other, absent, absent, other},
      {"{\"data\":{\"a\":[\"deep\"],\"b\":\"kept\"}}", true, other, str("kept"), absent, other},
      {"{\"data\":{\"x\":{\"b\":\"deep\"},\"b\":\"kept\"}}", true, absent, str("kept"), absent, other},
      {"{\"data\":{\"x\":{\"data\":{\"a\":\"deep\"}}}}", true, absent, absent, absent, other},
      {"{\"x\":{\"data\":{\"a\":\"deep\"}}}", false, absent, absent, absent, absent},
      {"{\"x\":{\"a\":\"deep\"},\"a\":\"top\"}", false, absent, absent, str("top"), absent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Each case reads the text once and checks both levels of the same result.
    const JsonFields r = read(c.text);
    ASSERT_TRUE(r.valid) << r.error;
    EXPECT_TRUE(r.top_is_object);
    EXPECT_EQ(r.nested_present, c.nested_present);
    // Like top, nested keeps one slot per nested name.
    ASSERT_EQ(r.nested.size(), 2u);
    expect_field(r.nested[0], c.a, "data.a");
    expect_field(r.nested[1], c.b, "data.b");
    expect_field(r.top[0], c.top_a, "a");
    // The "data" member itself is also classified as an ordinary top-level value, so an object
    // there shows as other.
    expect_field(r.top[2], c.top_data, "data");
  }
}

// With no nested name and no nested names, a "data" object is treated only as a top-level value.
// nested stays empty and nested_present stays false. The later string duplicate wins.
TEST(ReadJsonFields, WorksWithoutNestedSelection) {
  constexpr std::string_view names[] = {"data"};
  const JsonFields r = read_json_fields("{\"data\":{\"a\":1},\"data\":\"s\"}", JsonSelection{names, {}, {}});
  ASSERT_TRUE(r.valid) << r.error;
  EXPECT_FALSE(r.nested_present);
  EXPECT_TRUE(r.nested.empty());
  ASSERT_EQ(r.top.size(), 1u);
  expect_field(r.top[0], str("s"), "data");
}

TEST(ReadJsonFields, ErrorMessagesNameLineAndColumn) {
  struct Case {
    std::string text;
    std::string position;  // "line L, column C" the message must hold
  };
  const Case cases[] = {
      {"", "line 1, column 1"},
      {"{", "line 1, column 2"},
      {"{\n  \"a\": tru\n}", "line 2, column 11"},
      {"\"a\nb\"", "line 1, column 3"},
      {"{\"a\":1}\n\n  x", "line 3, column 3"},
      {"[1,\n2,\n", "line 3, column 1"},
      {"{\"a\":1} x", "line 1, column 9"},
      {"{\"a\": 1e400}", "line 1, column 11"},
      {"\"\xc3", "line 1, column 3"},
      {"\"\xe2\x82", "line 1, column 4"},
      {"[\"\xc3\xa9\" x]", "line 1, column 7"},
      {"\"\xff\"", "line 1, column 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const JsonFields r = read(c.text);
    expect_clean_error(r);
    EXPECT_NE(r.error.find(c.position), std::string::npos) << r.error;
    // No position may be reported as column 0, including errors at the very start of input or just
    // after a newline.
    EXPECT_EQ(r.error.find("column 0"), std::string::npos) << r.error;
    // rfind with position 0 checks only for a prefix: every message must begin with this text.
    EXPECT_EQ(r.error.rfind("parse error at line ", 0), 0u) << r.error;
  }
}

// A NUL byte anywhere, even after a complete document, makes the text invalid. It is reported at
// the NUL's own byte. For example, "{\"a\":1}" is 7 bytes, so a following NUL is at column 8.
TEST(ReadJsonFields, AnyNulByteMakesTheTextInvalid) {
  struct Case {
    std::string text;
    std::string position;
  };
  const Case cases[] = {
      {"{\"a\":1}\0junk"s, "line 1, column 8"},
      {"{\"a\":1}\0"s, "line 1, column 8"},
      {"{\"a\":1}\n\0"s, "line 2, column 1"},
      {"{\"a\":\0"s, "line 1, column 6"},
      {"\0{}"s, "line 1, column 1"},
      {"{\"a\":\"x\0y\"}"s, "line 1, column 8"},
      {"{\n\"a\":\"x\0y\"}"s, "line 2, column 7"},
      {"{\"a\":tr\0e}"s, "line 1, column 8"},
      // A syntax error before the NUL is the one reported.
      {"{\"a\":1} x\0"s, "line 1, column 9"},
      {"[\"end of input\" x\0"s, "line 1, column 17"},
  };
  for (const Case& c : cases) {
    // PrintToString escapes the NUL bytes, so the trace shows the whole text.
    SCOPED_TRACE(testing::PrintToString(c.text));
    const JsonFields r = read(c.text);
    expect_clean_error(r);
    // The object before the NUL is complete, yet the result must not report a top-level object.
    EXPECT_FALSE(r.top_is_object);
    EXPECT_NE(r.error.find(c.position), std::string::npos) << r.error;
  }
}

// Every kind of syntax error, with its whole message: callers match on these
// texts, so they must be the same with every JSON library release the module
// is built with, and from both readers.
TEST(ReadJsonFields, DescribesEachSyntaxErrorTheSameOnEveryBuild) {
  // Fragments shared by several expected messages, joined below into whole texts.
  const std::string value = "syntax error while parsing value - ";
  const std::string literal_expected = "; expected '[', '{', or a literal";
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "line 1, column 1: " + value + "unexpected end of input" + literal_expected},
      {"   ", "line 1, column 4: " + value + "unexpected end of input" + literal_expected},
      {"\n", "line 2, column 1: " + value + "unexpected end of input" + literal_expected},
      {"{", "line 1, column 2: syntax error while parsing object key - unexpected end of input; expected string literal"},
      {"{\"a\" 1}", "line 1, column 6: syntax error while parsing object separator - unexpected number literal; expected ':'"},
      {"{\"a\":1,}", "line 1, column 8: syntax error while parsing object key - unexpected '}'; expected string literal"},
      {"[1,]", "line 1, column 4: " + value + "unexpected ']'" + literal_expected},
      {"[1 2]", "line 1, column 4: syntax error while parsing array - unexpected number literal; expected ']'"},
      {"}", "line 1, column 1: " + value + "unexpected '}'" + literal_expected},
      {"{\"a\":tru}", "line 1, column 9: " + value + "invalid literal; last read: '\"a\":tru}'"},
      {"\"abc", "line 1, column 5: " + value + "invalid string: missing closing quote; last read: '\"abc'"},
      {"\"a\x01\"",
       "line 1, column 3: " + value + "invalid string: control character U+0001 (SOH) must be escaped to \\u0001; last read: '\"a<U+0001>'"},
      {"\"\\x\"", "line 1, column 3: " + value + "invalid string: forbidden character after backslash; last read: '\"\\x'"},
      {"\"\\u12\"", "line 1, column 6: " + value + "invalid string: '\\u' must be followed by 4 hex digits; last read: '\"\\u12\"'"},
      {"\"\\uDC00\"",
       "line 1, column 7: " + value + "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF; last read: '\"\\uDC00'"},
      {"\"\xff\"", "line 1, column 2: " + value + "invalid string: ill-formed UTF-8 byte; last read: '\"\xEF\xBF\xBD'"},
      {"1e400", "line 1, column 5: number overflow parsing '1e400'"},
      {"-", "line 1, column 2: " + value + "invalid number; expected digit after '-'; last read: '-'"},
      {"01", "line 1, column 2: " + value + "unexpected number literal; expected end of input"},
      {"{\"a\":1} [2]", "line 1, column 9: " + value + "unexpected '['; expected end of input"},
      {"\0"s, "line 1, column 1: syntax error - invalid character NUL (U+0000)"},
  };
  // The same selection that read uses, so both readers are asked the same question.
  const JsonSelection selection{top_names, "data", nested_names};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    // Both readers must produce the identical full message, prefix included, for every case.
    EXPECT_EQ(read(c.text).error, "parse error at " + c.error);
    EXPECT_EQ(read_json_fields_general(c.text, selection).error, "parse error at " + c.error);
  }
}

TEST(ReadJsonFields, RefusesAByteOrderMarkLikeAnyStrayCharacter) {
  const std::string at_start =
      "parse error at line 1, column 1: syntax error while parsing value - invalid character BOM (U+FEFF)";
  struct Case {
    std::string text;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"\xEF\xBB\xBF{}", at_start},
      {"\xEF\xBB\xBF", at_start},
      {"\xEF\xBB\xBF{\"a\":1}\0"s, at_start},  // the first error, before the NUL
      {" \xEF\xBB\xBF{}", "parse error at line 1, column 2: "},
      {"{}\xEF\xBB\xBF", "parse error at line 1, column 3: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    // The BOM must be refused by both readers, and with the same leading message.
    const JsonFields general = read_json_fields_general(c.text, JsonSelection{top_names, "data", nested_names});
    for (const JsonFields& r : {read(c.text), general}) {
      expect_clean_error(r);
      EXPECT_FALSE(r.top_is_object);
      // Only the prefix is fixed for a BOM after the start. The reported column counts the BOM's
      // first byte: column 2 after one space, or column 3 after "{}".
      EXPECT_EQ(r.error.rfind(c.error_prefix, 0), 0u) << r.error;
    }
  }
  // For a leading BOM the whole message is exactly at_start, with nothing after it.
  EXPECT_EQ(read("\xEF\xBB\xBF{}").error, at_start);
}

// 512 nested levels are accepted and 513 are refused. The error names the byte of the 513th
// opening bracket, e.g. column 513 for 513 leading "[".
TEST(ReadJsonFields, RefusesNestingDeeperThan512Levels) {
  // Builds depth opening brackets followed by the same number of closing ones.
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const JsonFields at_limit = read(nested(512));
  EXPECT_TRUE(at_limit.valid) << at_limit.error;

  struct Case {
    const char* name;
    std::string text;
    std::string position;
  };
  std::string objects;
  // Each unclosed "{\"k\":" is 5 bytes, so the 513th "{" starts at 512 * 5 + 1 = 2561.
  for (int i = 0; i < 100000; ++i) objects += "{\"k\":";
  // In the mixed case the prefix up to "b": is 17 bytes. The outer object plus 511 arrays make 512
  // levels, so the "{" at column 529 is level 513. The brackets inside the string do not count.
  const Case cases[] = {
      {"513 arrays", nested(513), "line 1, column 513"},
      {"513 unclosed", std::string(513, '['), "line 1, column 513"},
      {"mixed, with brackets inside strings",
       "{\"a\":\"[[{\\\"\",\"b\":" + std::string(511, '[') + "{}" + std::string(511, ']') + "}",
       "line 1, column " + std::to_string(17 + 511 + 1)},
      {"after a newline", "\n" + nested(513), "line 2, column 513"},
      {"100000 arrays", nested(100000), "line 1, column 513"},
      {"100000 objects", objects, "line 1, column 2561"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const JsonFields r = read(c.text);
    expect_clean_error(r);
    // In every case, including 100000 levels, the error is reported at the first level beyond the
    // limit.
    EXPECT_NE(r.error.find("nesting deeper than 512 levels"), std::string::npos) << r.error;
    EXPECT_NE(r.error.find(c.position), std::string::npos) << r.error;
  }
}

}  // namespace
}  // namespace zentov

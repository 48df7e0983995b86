// The fast path must agree with the general parser whenever it accepts, and
// decline whatever it does not handle.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "json_paths.hpp"

namespace {

using zentov::JsonSelection;

// These names are looked up at the top level of the reply.
constexpr std::string_view top_names[] = {"detail", "status", "n"};
// These names are looked up inside the top-level "data" object.
constexpr std::string_view nested_names[] = {"order_id", "pay_status", "amount"};
const JsonSelection selection{top_names, "data", nested_names};

// Checks the contract on one text; returns whether the fast path accepted it.
bool check(std::string_view text) {
  // Both parsers run on the text. broken stays empty unless the fast path accepted and disagreed
  // with the general parser.
  const zentov_test::JsonPaths paths = zentov_test::compare_json_paths(text, selection);
  EXPECT_EQ(paths.broken, "");
  return paths.fast_accepted;
}

TEST(JsonFastPath, AcceptsCommonShapesWithTheSameFields) {
  // The accepted texts include the int64 extremes, 2^63, a fraction, duplicate and non-object
  // "data", escapes with a surrogate pair, and raw multi-byte UTF-8. They also include selected
  // names nested outside the selected path, and top-level non-objects surrounded by whitespace.
  const char* texts[] = {
      R"({"data":{"order_id":"A1","pay_status":1,"amount":"10.50"}})",
      R"({"detail":null,"data":{"order_id":"A1"},"status":"paid","n":-9223372036854775808})",
      R"({"data":{"pay_status":9223372036854775807},"n":-0,"status":true})",
      R"({"data":{"pay_status":9223372036854775808}})",
      R"({"data":{"pay_status":1.5,"amount":12,"order_id":null}})",
      R"({"data":{"order_id":"X"},"data":{"amount":"2"}})",
      R"({"data":{"order_id":"X"},"data":[1,2]})",
      R"({"data":null})",
      R"({"data":"text","status":{"a":[1,{"b":"c"}]}})",
      R"({"status":"\u00e9\ud83d\ude00\n\t\"\\\/","n":"a"})",
      "{\"status\":\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"}",
      R"({"status":"first","status":"last"})",
      R"({"x":{"data":{"order_id":"deep"}},"data":{"order_id":{"order_id":"deeper"}}})",
      R"([{"data":{"order_id":"in array"}}])",
      R"("top-level string")",
      " \t\r\n 42 \n",
      "{}",
      "[]",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(check(text));
  }
}

TEST(JsonFastPath, DeclinesWhatItLeavesToTheParser) {
  // These texts must all be declined. They are empty, incomplete or followed by extra text; have a
  // trailing comma or a leading zero; use exponents; or hold a number of 20 digits or 400
  // exponent. Others have a malformed number, an escaped or non-ASCII key, a BOM, a NUL, or a raw
  // tab in a string. The rest have lone or unpaired surrogates, bad escapes, overlong, surrogate,
  // above-range or truncated UTF-8, single quotes, a cut-off literal, or 65 levels of nesting.
  const std::string cases[] = {
      "",
      "{",
      R"({"a":1} x)",
      R"({"a":1,})",
      R"({"a":01})",
      R"({"a":1e5})",
      R"({"a":1E-5})",
      R"({"a":12345678901234567890})",
      R"({"a":1e400})",
      R"({"a":-})",
      R"({"a":.5})",
      R"({"a":1.})",
      R"({"st\u0061tus":"escaped key"})",
      "{\"k\xc3\xa9y\":1}",
      "\xef\xbb\xbf{}",
      std::string("{\"a\":1}\0", 8),
      std::string("{\"a\":\"x\0y\"}", 11),
      "{\"a\":\"tab\there\"}",
      R"({"a":"\ud800"})",
      R"({"a":"\udc00"})",
      R"({"a":"\ud800\u0041"})",
      R"({"a":"\x"})",
      R"({"a":"\u12G4"})",
      "{\"a\":\"\xc0\xaf\"}",
      "{\"a\":\"\xed\xa0\x80\"}",
      "{\"a\":\"\xf4\x90\x80\x80\"}",
      "{\"a\":\"\xe2\x82\"}",
      R"({'a':1})",
      "tru",
      "nul",
      std::string(65, '[') + std::string(65, ']'),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(check(text));
  }
}

TEST(JsonFastPath, NestingUpToItsLimitIsHandled) {
  // 64 levels of arrays are accepted. The enclosing object counts as one level, so 63 arrays
  // inside "data" also reach 64.
  EXPECT_TRUE(check(std::string(64, '[') + std::string(64, ']')));
  EXPECT_TRUE(check("{\"data\":" + std::string(63, '[') + std::string(63, ']') + "}"));
}

// Random single-byte edits of valid replies: the contract holds for each.
TEST(JsonFastPath, MutatedRepliesKeepTheContract) {
  const std::string seeds[] = {
      R"({"detail":null,"data":{"order_id":"A\u00e91","pay_status":-7,"amount":"10.50"},"status":[true,false,null,1.25]})",
      "{\"data\":{\"order_id\":\"caf\xc3\xa9\",\"pay_status\":9223372036854775807},\"n\":\"\\ud83d\\ude00\"}",
  };
  // The alphabet includes a NUL and ill-formed UTF-8 bytes. sizeof minus 1 leaves out only the
  // literal's closing terminator.
  const char alphabet[] = "{}[]\",:\\u0123456789-+.eEtrufalsn \t\n\x00\xc3\xa9\xed\xa0\xff";
  // A fixed seed makes every run edit the same way, so any failing text can be reproduced.
  std::mt19937 rng(20261212);
  for (const std::string& seed : seeds) {
    for (int round = 0; round < 20000; ++round) {
      std::string text = seed;
      // Each round makes one to three edits; each edit replaces, inserts or erases one byte at a
      // random position.
      const int edits = 1 + static_cast<int>(rng() % 3);
      for (int e = 0; e < edits; ++e) {
        const std::size_t at = rng() % text.size();
        const char c = alphabet[rng() % (sizeof alphabet - 1)];
        switch (rng() % 3) {
          case 0: text[at] = c; break;
          case 1: text.insert(at, 1, c); break;
          default: text.erase(at, 1); break;
        }
        // The text is kept non-empty, so the next rng() % text.size() never divides by zero.
        if (text.empty()) text = "x";
      }
      check(text);
      // The loop stops at the first failure and reports the mutated text, instead of flooding the
      // output over up to 40000 rounds.
      if (::testing::Test::HasFailure()) {
        ADD_FAILURE() << "text: " << text;
        return;
      }
    }
  }
}

}  // namespace

// Tests for the interpretation of service replies.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "operations/envelope.hpp"

namespace zentov {
namespace {

// The three names are requested in this order, and data returns one field per name in the same
// order.
constexpr std::string_view fields[] = {"order_id", "pay_url", "amount"};

TEST(ParseEnvelope, RefusesRepliesWithExactMessages) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string message;
  };
  // Any status but 200 gives "HTTP <status>: " plus the raw body, even 201 carrying data. At 200,
  // a string "detail" at the top level wins over data in either order; the last duplicate counts,
  // escapes are decoded, and an empty detail is still a refusal. A detail that is not a string is
  // ignored. A missing top-level "data" gives the fixed prefix plus the body; a "data" nested in
  // an array or another object does not count.
  const Case cases[] = {
      {201, "{\"data\":{\"order_id\":\"A\"}}", "HTTP 201: {\"data\":{\"order_id\":\"A\"}}"},
      {204, "", "HTTP 204: "},
      {400, "{\"detail\":\"x\"}", "HTTP 400: {\"detail\":\"x\"}"},
      {500, "line one\nline two\r\n", "HTTP 500: line one\nline two\r\n"},
      {0, "", "HTTP 0: "},
      {65535, "x", "HTTP 65535: x"},
      {200, "[]", "Missing 'data' in response: []"},
      {200, "\"s\"", "Missing 'data' in response: \"s\""},
      {200, "7", "Missing 'data' in response: 7"},
      {200, "null", "Missing 'data' in response: null"},
      {200, "{}", "Missing 'data' in response: {}"},
      {200, "{\n  \"result\": {}\n}", "Missing 'data' in response: {\n  \"result\": {}\n}"},
      {200, "[{\"data\":{}}]", "Missing 'data' in response: [{\"data\":{}}]"},
      {200, "{\"x\":{\"data\":{}}}", "Missing 'data' in response: {\"x\":{\"data\":{}}}"},
      {200, "{\"detail\":\"boom\",\"data\":{}}", "boom"},
      {200, "{\"data\":{},\"detail\":\"boom\"}", "boom"},
      {200, "{\"detail\":\"\"}", ""},
      {200, "{\"detail\":\"caf\\u00e9\\nline\"}", "caf\u00e9\nline"},
      {200, "{\"detail\":\"a\",\"detail\":\"b\"}", "b"},
      {200, "{\"detail\":5}", "Missing 'data' in response: {\"detail\":5}"},
      {200, "{\"detail\":{\"msg\":\"x\"}}", "Missing 'data' in response: {\"detail\":{\"msg\":\"x\"}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    const Envelope e = parse_envelope(c.status, c.body, fields);
    EXPECT_FALSE(e.ok);
    EXPECT_EQ(e.error, c.message);
    // No refused reply carries any fields.
    EXPECT_TRUE(e.data.empty());
  }
}

TEST(ParseEnvelope, RefusesInvalidJsonWithDescriptionAndBody) {
  using namespace std::string_literals;
  // The s suffix keeps the trailing NUL as part of the body. The other bodies are empty,
  // truncated, followed by extra text, HTML, or have a trailing comma.
  const std::string bodies[] = {"", "{} x", "{\"data\":", "{\"data\":{}}\0"s, "<html>\n</html>", "{\"data\":{},}"};
  for (const std::string& body : bodies) {
    // PrintToString escapes the NUL and line breaks, so the trace label stays readable.
    SCOPED_TRACE(testing::PrintToString(body));
    const Envelope e = parse_envelope(200, body, fields);
    EXPECT_FALSE(e.ok);
    ASSERT_EQ(e.error.rfind("Invalid JSON: parse error at line ", 0), 0u) << e.error;
    // The error ends with " | body: " followed by the unchanged body.
    const std::string tail = " | body: " + body;
    ASSERT_GE(e.error.size(), tail.size());
    EXPECT_EQ(e.error.substr(e.error.size() - tail.size()), tail);
    // The description itself is one line; only the body may break lines.
    EXPECT_EQ(e.error.substr(0, e.error.size() - tail.size()).find('\n'), std::string::npos) << e.error;
  }
}

TEST(ParseEnvelope, AcceptsDataAndKeepsRequestedMembers) {
  struct Case {
    std::string body;
    std::string order_id;      // text_or_empty
    std::int64_t amount;       // integer_or_zero
    bool pay_url_present;
  };
  // A "data" that is not an object (null, array or string) is accepted with all three fields
  // absent. With duplicate "data", the last object replaces the first and is not merged, so
  // order_id is lost. amount counts only as a JSON integer that fits int64: 7.0, 7e0, "7", true
  // and 2^63 all read as 0. order_id counts only as a string, with escapes and surrogate pairs
  // decoded. Members outside data are ignored.
  const Case cases[] = {
      {"{\"data\":{}}", "", 0, false},
      {"{\"data\":null}", "", 0, false},
      {"{\"data\":[{\"order_id\":\"A\"}]}", "", 0, false},
      {"{\"data\":\"A\"}", "", 0, false},
      {"{\"detail\":null,\"data\":{}}", "", 0, false},
      {"{\"detail\":7,\"data\":{\"order_id\":\"A\"}}", "A", 0, false},
      {"{\"order_id\":\"top\",\"data\":{}}", "", 0, false},
      {"{\"data\":{\"detail\":\"inner\",\"order_id\":\"A\"}}", "A", 0, false},
      {"{\"data\":{\"order_id\":\"A\",\"pay_url\":\"u\",\"amount\":7}}", "A", 7, true},
      {"{\"data\":{\"order_id\":\"A\"},\"data\":{\"pay_url\":\"u\"}}", "", 0, true},
      {"{\"data\":{\"amount\":-7}}", "", -7, false},
      {"{\"data\":{\"amount\":7.0}}", "", 0, false},
      {"{\"data\":{\"amount\":7e0}}", "", 0, false},
      {"{\"data\":{\"amount\":\"7\"}}", "", 0, false},
      {"{\"data\":{\"amount\":9223372036854775808}}", "", 0, false},
      {"{\"data\":{\"amount\":9223372036854775807}}", "", INT64_MAX, false},
      {"{\"data\":{\"amount\":true}}", "", 0, false},
      {"{\"data\":{\"order_id\":123}}", "", 0, false},
      {"{\"data\":{\"order_id\":null}}", "", 0, false},
      {"{\"data\":{\"order_id\":[\"A\"]}}", "", 0, false},
      {"{\"data\":{\"order_id\":\"A\\u00e9\\\"\\/\\ud83d\\ude00\"}}", "A\u00e9\"/\U0001F600", 0, false},
      {"{\"data\":{\"order_id\":\"\"}}", "", 0, false},
      {"{\"data\":{\"order_id\":\"A\",\"order_id\":\"B\"}}", "B", 0, false},
      {"\n{\r\n  \"data\": {\"order_id\": \"A\"}\n}\n", "A", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Envelope e = parse_envelope(200, c.body, fields);
    ASSERT_TRUE(e.ok) << e.error;
    EXPECT_EQ(e.error, "");
    // An accepted reply always has one entry per requested name, even when the member is absent.
    ASSERT_EQ(e.data.size(), 3u);
    // text_or_empty is called on an rvalue, so the field is moved from; the test does not use it
    // again.
    EXPECT_EQ(std::move(e.data[0]).text_or_empty(), c.order_id);
    EXPECT_EQ(e.data[1].kind != JsonField::Kind::absent, c.pay_url_present);
    EXPECT_EQ(e.data[2].integer_or_zero(), c.amount);
  }
}

}  // namespace
}  // namespace zentov

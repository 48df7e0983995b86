// Tests for checking a service callback: the order of the two rules, their
// exact messages, and which members are kept.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "operations/callback_fields.hpp"

namespace zentov {
namespace {

const std::string sponsor_key = "sponsor-key";
// One HmacKey built from the raw key text serves every test. hmac_sign signs the same text
// separately, so the tests also check that the two agree.
const HmacKey key(sponsor_key);

// Each byte goes through unsigned char before toupper, because passing a negative char to toupper
// is undefined.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(CheckCallback, RefusesWithTheWholeMessage) {
  const std::string body = R"({"status":"paid","order_id":"A1"})";
  const std::string good = hmac_sign(sponsor_key, body);
  std::string flipped = good;
  // Index 10 becomes '1' if it was '0', and '0' otherwise, so exactly one hex digit always
  // changes.
  flipped[10] = flipped[10] == '0' ? '1' : '0';
  struct Case {
    std::string body;
    std::string signature;
    std::string message;
  };
  // The signature must match exactly. A signature in upper case, with a trailing space, cut to 63
  // characters, left empty, or made with another key fails. So does the right signature over a
  // body with one more space. Each failure gives the same message.
  const Case cases[] = {
      {body, flipped, "Invalid callback signature"},
      {body, upper(good), "Invalid callback signature"},
      {body, good + " ", "Invalid callback signature"},
      {body, good.substr(0, 63), "Invalid callback signature"},
      {body, "", "Invalid callback signature"},
      {body, hmac_sign("community-key", body), "Invalid callback signature"},
      {body + " ", good, "Invalid callback signature"},
      // The signature is checked before the body is parsed.
      {"not json", flipped, "Invalid callback signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body + " / " + c.signature);
    const CallbackCheck check = check_callback(key, c.body, c.signature);
    EXPECT_FALSE(check.ok);
    EXPECT_EQ(check.error, c.message);
  }
}

TEST(CheckCallback, ParsesOnlyASignedBodyAndDescribesItsError) {
  // A correctly signed body that is not one valid JSON value is refused with a one-line parse
  // description.
  for (const std::string body : {"", "not json", R"({"status":"paid")", "{} {}"}) {
    SCOPED_TRACE(body);
    const CallbackCheck check = check_callback(key, body, hmac_sign(sponsor_key, body));
    EXPECT_FALSE(check.ok);
    ASSERT_EQ(check.error.rfind("Invalid JSON body: parse error at line ", 0), 0u) << check.error;
    EXPECT_EQ(check.error.find('\n'), std::string::npos) << check.error;
  }
}

TEST(CheckCallback, KeepsTheSixMembersOfASignedObject) {
  using Kind = JsonField::Kind;
  // "status" appears twice and the last one ("paid") counts. "Status" differs in case and is
  // ignored. settle_amount is missing. The null reason, the number and the object are kept as
  // non-strings.
  const std::string body =
      R"({"reason":null,"amount":10.5,"pay_url":"/p","order_id":"A1","status":"x","status":"paid",)"
      R"("expired":{"at":"later"},"Status":"no"})";
  const CallbackCheck check = check_callback(key, body, hmac_sign(sponsor_key, body));
  ASSERT_TRUE(check.ok) << check.error;
  EXPECT_TRUE(check.error.empty());
  // status, order_id, amount, settle_amount, reason, expired
  const Kind kinds[] = {Kind::string, Kind::string, Kind::other, Kind::absent, Kind::other, Kind::other};
  const std::string texts[] = {"paid", "A1", "", "", "", ""};
  for (std::size_t i = 0; i < callback_members.size(); ++i) {
    SCOPED_TRACE(std::string(callback_members[i]));
    EXPECT_EQ(check.fields[i].kind, kinds[i]);
    // text_or_empty is called on a temporary copy because the check is const. Non-string fields
    // read as empty text.
    EXPECT_EQ(JsonField(check.fields[i]).text_or_empty(), texts[i]);
  }
}

TEST(CheckCallback, KeepsNothingOfASignedValueThatIsNoObject) {
  // Signed, valid JSON that is not an object is accepted, but all six fields are absent. An object
  // inside an array is not searched.
  for (const std::string body : {R"([{"status":"paid"}])", R"("status")", "7", "null"}) {
    SCOPED_TRACE(body);
    const CallbackCheck check = check_callback(key, body, hmac_sign(sponsor_key, body));
    ASSERT_TRUE(check.ok) << check.error;
    for (const JsonField& f : check.fields) EXPECT_EQ(f.kind, JsonField::Kind::absent);
  }
}

}  // namespace
}  // namespace zentov

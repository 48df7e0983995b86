// Tests for the text of the two requests.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "operations/amount_text.hpp"
#include "operations/requests.hpp"

namespace zentov {
namespace {

// return_url is left as the default, which the first case treats as not set.
PaymentForm sample_form() {
  PaymentForm f;
  f.community_key = "ck";
  f.sponsor_key = "sk";
  f.timestamp = "1700000000";
  f.nonce = "0123456789abcdef0123456789abcdef";
  f.amount = "10";
  f.currency = "CNY";
  f.recipient_account = "acct";
  f.notify_url = "https://shop.example/cb";
  f.pay_mode = "qr";
  return f;
}

// The first seven fields, none of which needs escaping in the sample form.
constexpr std::string_view sample_prefix =
    "community_key=ck&sponsor_key=sk&timestamp=1700000000&nonce=0123456789abcdef0123456789abcdef"
    "&amount=10&currency=CNY&recipient_account=acct";

// Fields appear in a fixed order, and the form's notify_url is sent under the name
// user_notify_url. An empty value is still written as "name=", but return_url is appended, last,
// only when it is non-empty. Every value is percent-encoded, so "/" becomes %2F and a space
// becomes %20.
TEST(PaymentFormBody, FieldsInFixedOrderAndPercentEncoded) {
  // amount_text gives "10" for 10.0, with no trailing ".0", and the form body passes the amount
  // through unchanged.
  const std::string amount_10 = amount_text(10.0);
  ASSERT_EQ(amount_10, "10");
  struct Case {
    const char* name;
    PaymentForm form;
    std::string expected;
  };
  // Copies the sample form and applies one change, so each case differs from the sample in only
  // the fields it names.
  auto with = [](auto change) {
    PaymentForm f = sample_form();
    change(f);
    return f;
  };
  const std::string prefix(sample_prefix);
  const Case cases[] = {
      {"no return_url", sample_form(),
       prefix + "&user_notify_url=https%3A%2F%2Fshop.example%2Fcb&pay_mode=qr"},
      {"empty return_url", with([](PaymentForm& f) { f.return_url = ""; }),
       prefix + "&user_notify_url=https%3A%2F%2Fshop.example%2Fcb&pay_mode=qr"},
      {"return_url last and encoded", with([](PaymentForm& f) { f.return_url = "https://shop.example/done?o=1 2"; }),
       prefix + "&user_notify_url=https%3A%2F%2Fshop.example%2Fcb&pay_mode=qr"
                "&return_url=https%3A%2F%2Fshop.example%2Fdone%3Fo%3D1%202"},
      {"relative notify_url", with([](PaymentForm& f) { f.notify_url = "/cb?x=1&y=2"; }),
       prefix + "&user_notify_url=%2Fcb%3Fx%3D1%26y%3D2&pay_mode=qr"},
      {"empty pay_mode", with([](PaymentForm& f) { f.pay_mode = ""; }),
       prefix + "&user_notify_url=https%3A%2F%2Fshop.example%2Fcb&pay_mode="},
      {"amount from amount_text", with([&amount_10](PaymentForm& f) { f.amount = amount_10; }),
       prefix + "&user_notify_url=https%3A%2F%2Fshop.example%2Fcb&pay_mode=qr"},
      {"values needing escapes",
       with([](PaymentForm& f) {
         // Unencoded "&" and "=" in a value would split the body into extra fields. Here they
         // become %26 and %3D, and "+" becomes %2B, so it cannot be read as a space.
         f.community_key = "c&k=1";
         f.sponsor_key = "s k+";
         f.amount = "12.5";
         f.currency = "\u20ac";
         f.recipient_account = "a@b.c";
         f.notify_url = "";
         f.pay_mode = "m/\u00e9";
       }),
       "community_key=c%26k%3D1&sponsor_key=s%20k%2B&timestamp=1700000000&nonce=0123456789abcdef0123456789abcdef"
       "&amount=12.5&currency=%E2%82%AC&recipient_account=a%40b.c&user_notify_url=&pay_mode=m%2F%C3%A9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(payment_form_body(c.form), c.expected);
  }
}

// The message is the four raw values concatenated in order, with no separator and no encoding.
// Four empty values give an empty message.
TEST(OrderStatusMessage, JoinsRawValuesWithoutSeparators) {
  struct Case {
    std::string community_key, timestamp, nonce, order_id, expected;
  };
  const Case cases[] = {
      {"ck", "1700000000", "abcd", "ORD-1", "ck1700000000abcdORD-1"},
      {"c&k =", "1", "n", "o/\u00e9 1", "c&k =1no/\u00e9 1"},
      {"", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(order_status_message(c.community_key, c.timestamp, c.nonce, c.order_id), c.expected);
  }
}

// The base is followed by the fixed path, then the query in the order community_key, timestamp,
// nonce, signature, order_id. Each value is percent-encoded, including "/", spaces and UTF-8
// bytes.
TEST(OrderStatusUrl, AppendsPathAndQueryInFixedOrder) {
  struct Case {
    std::string base, community_key, order_id, expected;
  };
  const Case cases[] = {
      {"https://pay.example", "ck", "ORD-1",
       "https://pay.example/alipayment/sponsor/order-status/?community_key=ck&timestamp=1700000000"
       "&nonce=abcd&signature=5ig&order_id=ORD-1"},
      // The base is used verbatim: normalising a trailing slash is the caller's job.
      {"https://pay.example/", "ck", "ORD-1",
       "https://pay.example//alipayment/sponsor/order-status/?community_key=ck&timestamp=1700000000"
       "&nonce=abcd&signature=5ig&order_id=ORD-1"},
      {"http://127.0.0.1:8080/api", "c& = /k\u00e9", "o& = /1\u00e9",
       "http://127.0.0.1:8080/api/alipayment/sponsor/order-status/?community_key=c%26%20%3D%20%2Fk%C3%A9"
       "&timestamp=1700000000&nonce=abcd&signature=5ig&order_id=o%26%20%3D%20%2F1%C3%A9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + " " + c.order_id);
    EXPECT_EQ(order_status_url(c.base, c.community_key, "1700000000", "abcd", "5ig", c.order_id), c.expected);
  }
}

}  // namespace
}  // namespace zentov

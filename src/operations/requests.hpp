// The two requests sent to the service, built as text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zentov {

inline constexpr std::string_view pay_path = "/alipayment/sponsor/pay/";
inline constexpr std::string_view order_status_path = "/alipayment/sponsor/order-status/";

struct PaymentForm {
  std::string_view community_key;
  std::string_view sponsor_key;
  std::string_view timestamp;
  std::string_view nonce;
  std::string_view amount;  // already rendered as decimal text
  std::string_view currency;
  std::string_view recipient_account;
  std::string_view notify_url;  // travels as user_notify_url
  std::string_view pay_mode;
  std::optional<std::string_view> return_url;  // sent only when non-empty
};

/// The form body of a payment creation, fields in their fixed order,
/// values percent-encoded (timestamp and nonce need none).
std::string payment_form_body(const PaymentForm& form);

/// The message an order-status query signs: the raw, unencoded values
/// joined without separators.
std::string order_status_message(std::string_view community_key, std::string_view timestamp,
                                 std::string_view nonce, std::string_view order_id);

/// base + order-status path + the query in its fixed order.
std::string order_status_url(std::string_view base, std::string_view community_key, std::string_view timestamp,
                             std::string_view nonce, std::string_view signature, std::string_view order_id);

}  // namespace zentov

// Building the payment form body and the order-status URL.
#include "operations/requests.hpp"

#include "signing/url_encode.hpp"

namespace zentov {

// The lambda adds '&' only once the body is non-empty, so the first pair has no separator and the
// pairs appear in call order.
std::string payment_form_body(const PaymentForm& f) {
  std::string body;
  // 256 is only a starting capacity; a longer body grows the string as usual.
  body.reserve(256);
  auto field = [&body](std::string_view name, std::string_view encoded) {
    if (!body.empty()) body += '&';
    body += name;
    body += '=';
    body += encoded;
  };
  field("community_key", url_encode(f.community_key));
  field("sponsor_key", url_encode(f.sponsor_key));
  field("timestamp", f.timestamp);
  field("nonce", f.nonce);
  field("amount", url_encode(f.amount));
  field("currency", url_encode(f.currency));
  field("recipient_account", url_encode(f.recipient_account));
  field("user_notify_url", url_encode(f.notify_url));
  field("pay_mode", url_encode(f.pay_mode));
  // An absent or empty return_url leaves the pair out entirely, so the body never carries
  // "return_url=" with no value.
  if (f.return_url && !f.return_url->empty()) field("return_url", url_encode(*f.return_url));
  return body;
}

// With no separator, community_key "ab", timestamp "17", nonce "cd" and order_id "9" give
// "ab17cd9".
std::string order_status_message(std::string_view community_key, std::string_view timestamp,
                                 std::string_view nonce, std::string_view order_id) {
  std::string msg;
  msg.reserve(community_key.size() + timestamp.size() + nonce.size() + order_id.size());
  msg.append(community_key).append(timestamp).append(nonce).append(order_id);
  return msg;
}

std::string order_status_url(std::string_view base, std::string_view community_key, std::string_view timestamp,
                             std::string_view nonce, std::string_view signature, std::string_view order_id) {
  std::string url;
  // Three characters per byte covers the worst case of url_encode for the two encoded values; the
  // 256 covers the path, the parameter names and the unencoded timestamp, nonce and signature.
  url.reserve(base.size() + 256 + community_key.size() * 3 + order_id.size() * 3);
  // base is appended as given and the path supplies the leading slash; only community_key and
  // order_id are percent-encoded here.
  url.append(base)
      .append(order_status_path)
      .append("?community_key=")
      .append(url_encode(community_key))
      .append("&timestamp=")
      .append(timestamp)
      .append("&nonce=")
      .append(nonce)
      .append("&signature=")
      .append(signature)
      .append("&order_id=")
      .append(url_encode(order_id));
  return url;
}

}  // namespace zentov

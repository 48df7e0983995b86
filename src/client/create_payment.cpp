// Client.create_payment: one form-encoded POST, answered by a PaymentResult.
#include "client/create_payment.hpp"

#include "operations/amount_text.hpp"
#include "operations/requests.hpp"
#include "results/payment_result.hpp"
#include "signing/nonce.hpp"
#include "transport/service_call.hpp"

namespace zentov::py {
namespace {

// The members asked of the reply's data, by position: data[0] is read as order_id and data[1] as
// pay_url below, so the two lists must keep the same order.
constexpr std::string_view result_fields[] = {"order_id", "pay_url"};

}  // namespace

// Arguments are read by their index in create_payment_signature; any conversion failure returns
// before a timestamp or nonce is made or a request is sent.
Result<Ref> create_payment(const ClientCore& client, std::string_view base, const Bound& args) {
  ZP_TRY(amount, float_argument(args, 0));
  ZP_TRY(currency, text_argument(args, 1));
  ZP_TRY(recipient_account, text_argument(args, 2));
  ZP_TRY(notify_url, text_argument(args, 3));
  ZP_TRY(pay_mode, text_argument(args, 4));
  ZP_TRY(return_url, optional_text_argument(args, 5));

  const std::string timestamp = request_timestamp();
  const std::string nonce = generate_nonce();
  const std::string amount_str = amount_text(amount);
  const std::string body = payment_form_body(PaymentForm{client.community_key, client.sponsor_key, timestamp, nonce,
                                                         amount_str, currency, recipient_account, notify_url, pay_mode,
                                                         return_url});
  // The path is appended to base as given, with no slash added or removed.
  const std::string url = std::string(base).append(pay_path);

  ZP_TRY(data, call_service(url, "POST", body, result_fields));
  return new_payment_result({std::move(data[0]).text_or_empty(), std::move(data[1]).text_or_empty()});
}

}  // namespace zentov::py

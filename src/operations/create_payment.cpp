// Client.create_payment: one form-encoded POST, answered by a PaymentResult.
#include "operations/create_payment.hpp"

#include "module/errors.hpp"
#include "operations/amount_text.hpp"
#include "operations/envelope.hpp"
#include "operations/requests.hpp"
#include "results/payment_result.hpp"
#include "signing/nonce.hpp"
#include "transport/http_request.hpp"

namespace zentov::py {
namespace {

// Members read from the reply's data object; their order sets the indexes used at the end, 0 for
// order_id and 1 for pay_url.
constexpr std::string_view result_fields[] = {"order_id", "pay_url"};

}  // namespace

// args[i] is the argument for the i-th name in create_payment_signature, so args[0] is amount and
// args[5] is return_url.
Result<Ref> create_payment(const ClientCore& client, std::string_view base, const Bound& args) {
  ZP_TRY(amount, float_argument("amount", args[0]));
  ZP_TRY(currency, text_argument("currency", args[1]));
  ZP_TRY(recipient_account, text_argument("recipient_account", args[2]));
  ZP_TRY(notify_url, text_argument("notify_url", args[3]));
  // "split" is used when no pay_mode was passed, which shows as a null args[4].
  std::string_view pay_mode = "split";
  if (args[4] != nullptr) {
    ZP_TRY(given, text_argument("pay_mode", args[4]));
    pay_mode = given;
  }
  ZP_TRY(return_url, optional_text_argument("return_url", args[5]));

  // The timestamp and nonce are made afresh for each call, so no two requests carry the same pair
  // by reuse.
  const std::string timestamp = request_timestamp();
  const std::string nonce = generate_nonce();
  // amount_text writes the amount in positional form with no exponent, for example 1e-7 as
  // "0.0000001".
  const std::string amount_str = amount_text(amount);
  const std::string body = payment_form_body(PaymentForm{client.community_key, client.sponsor_key, timestamp, nonce,
                                                         amount_str, currency, recipient_account, notify_url, pay_mode,
                                                         return_url});
  // pay_path is appended to base as given; no separator is added or removed between them.
  const std::string url = std::string(base).append(pay_path);

  ZP_TRY(response, http_request(url, "POST", body));
  Envelope envelope = parse_envelope(response.status, response.body, result_fields);
  // Every failure the envelope finds, including a non-200 status, becomes the RuntimeError message
  // unchanged.
  if (!envelope.ok) return runtime_error(envelope.error);
  // text_or_empty turns an order_id or pay_url that is missing or not a string into an empty
  // string, so no error is raised for them.
  return new_payment_result(std::move(envelope.data[0]).text_or_empty(), std::move(envelope.data[1]).text_or_empty());
}

}  // namespace zentov::py

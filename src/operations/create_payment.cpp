// Client.create_payment: one form-encoded POST, answered by a PaymentResult.
#include "operations/create_payment.hpp"

#include "client/base_url.hpp"
#include "client/client_type.hpp"
#include "module/binding.hpp"
#include "module/errors.hpp"
#include "operations/amount_text.hpp"
#include "operations/envelope.hpp"
#include "operations/requests.hpp"
#include "results/payment_result.hpp"
#include "signing/nonce.hpp"
#include "transport/http_request.hpp"

namespace zentov::py {
namespace {

constexpr Signature signature{
    "Client",
    "create_payment",
    {"amount", "currency", "recipient_account", "notify_url", "pay_mode", "return_url"},
    6,
    4};

constexpr std::string_view result_fields[] = {"order_id", "pay_url"};

}  // namespace

PyObject* Client_create_payment(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> Result<Ref> {
    ZP_TRY(bound, bind_fast(signature, args, nargs, kwnames));
    ZP_TRY(client, client_core(self));
    ZP_TRY(amount, float_argument("amount", bound[0]));
    ZP_TRY(currency, text_argument("currency", bound[1]));
    ZP_TRY(recipient_account, text_argument("recipient_account", bound[2]));
    ZP_TRY(notify_url, text_argument("notify_url", bound[3]));
    std::string_view pay_mode = "split";
    if (bound[4] != nullptr) {
      ZP_TRY(given, text_argument("pay_mode", bound[4]));
      pay_mode = given;
    }
    ZP_TRY(return_url, optional_text_argument("return_url", bound[5]));

    const std::string timestamp = request_timestamp();
    const std::string nonce = generate_nonce();
    const std::string amount_str = amount_text(amount);
    const std::string body = payment_form_body(PaymentForm{client->community_key, client->sponsor_key, timestamp,
                                                           nonce, amount_str, currency, recipient_account,
                                                           notify_url, pay_mode, return_url});
    const std::string url = base_url().append(pay_path);

    ZP_TRY(response, http_request(url, "POST", body));
    Envelope envelope = parse_envelope(response.status, response.body, result_fields);
    if (!envelope.ok) return runtime_error(envelope.error);
    return new_payment_result(std::move(envelope.data[0]).text_or_empty(), std::move(envelope.data[1]).text_or_empty());
  });
}

}  // namespace zentov::py

// Client.query_order: one signed GET, answered by an OrderStatus.
#include "operations/query_order.hpp"

#include "module/errors.hpp"
#include "operations/envelope.hpp"
#include "operations/requests.hpp"
#include "results/order_status.hpp"
#include "signing/nonce.hpp"
#include "transport/http_request.hpp"

namespace zentov::py {
namespace {

// The names handed to parse_envelope; envelope.data holds one JsonField per name at the same
// position, which is why the Field enum must list the same eleven names in the same order for
// d[...] to pick the right value.
constexpr std::string_view result_fields[] = {
    "order_id",           "pay_status", "pay_status_text", "settle_status", "settle_status_text", "refund_status",
    "refund_status_text", "amount",     "settle_amount",   "expired",       "fail_reason"};
// Indexes into result_fields.
enum Field { order_id, pay_status, pay_status_text, settle_status, settle_status_text, refund_status,
             refund_status_text, amount, settle_amount, expired, fail_reason };

/// A code keeps the low 32 bits of its 64-bit value, read as signed.
int32_t code(const JsonField& f) { return static_cast<int32_t>(static_cast<uint32_t>(f.integer_or_zero())); }

}  // namespace

// Reads the order id from the first bound argument, signs and sends one GET, then builds an
// OrderStatus from the envelope's data; an argument, transport or envelope failure returns as an
// error before any object is made.
Result<Ref> query_order(const ClientCore& client, std::string_view base, const Bound& args) {
  ZP_TRY(order, text_argument("order_id", args[0]));

  // The same timestamp and nonce go into both the signed message and the URL; drawing either a
  // second time would make the signature cover values the service never receives.
  const std::string timestamp = request_timestamp();
  const std::string nonce = generate_nonce();
  const std::string sig = client.signer.sign(order_status_message(client.community_key, timestamp, nonce, order));
  const std::string url = order_status_url(base, client.community_key, timestamp, nonce, sig, order);

  // No body is passed, so urllib sends the request with no data.
  ZP_TRY(response, http_request(url, "GET", std::nullopt));
  Envelope envelope = parse_envelope(response.status, response.body, result_fields);
  // A reply parse_envelope rejects is returned through runtime_error with the envelope's own
  // message.
  if (!envelope.ok) return runtime_error(envelope.error);
  // Text fields are moved out since each is used once; codes go through code(), so a value of
  // 4294967297 becomes 1 and -1 stays -1.
  auto& d = envelope.data;
  return new_order_status(OrderStatusFields{
      std::move(d[order_id]).text_or_empty(), code(d[pay_status]), std::move(d[pay_status_text]).text_or_empty(),
      code(d[settle_status]), std::move(d[settle_status_text]).text_or_empty(), code(d[refund_status]),
      std::move(d[refund_status_text]).text_or_empty(), std::move(d[amount]).text_or_empty(),
      std::move(d[settle_amount]).text_or_empty(), std::move(d[expired]).text_or_empty(),
      std::move(d[fail_reason]).text_or_empty()});
}

}  // namespace zentov::py

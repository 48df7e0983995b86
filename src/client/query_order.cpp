// Client.query_order: one signed GET, answered by an OrderStatus.
#include "client/query_order.hpp"

#include <array>
#include <cstdint>

#include "operations/requests.hpp"
#include "results/order_status.hpp"
#include "signing/nonce.hpp"
#include "transport/service_call.hpp"

namespace zentov::py {
namespace {

using F = OrderStatusFields;

/// One member of the reply's `data` and where an OrderStatus keeps it:
/// a text, or a code.
struct Kept {
  std::string_view name;
  std::string F::*text = nullptr;
  std::int32_t F::*code = nullptr;
};

constexpr Kept kept[] = {
    {"order_id", &F::order_id},
    {"pay_status", nullptr, &F::pay_status},
    {"pay_status_text", &F::pay_status_text},
    {"settle_status", nullptr, &F::settle_status},
    {"settle_status_text", &F::settle_status_text},
    {"refund_status", nullptr, &F::refund_status},
    {"refund_status_text", &F::refund_status_text},
    {"amount", &F::amount},
    {"settle_amount", &F::settle_amount},
    {"expired", &F::expired},
    {"fail_reason", &F::fail_reason},
};

constexpr auto result_fields = [] {
  std::array<std::string_view, std::size(kept)> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = kept[i].name;
  return names;
}();

/// A code keeps the low 32 bits of its 64-bit value, read as signed.
std::int32_t code(const JsonField& f) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(f.integer_or_zero()));
}

}  // namespace

Result<Ref> query_order(const ClientCore& client, std::string_view base, const Bound& args) {
  ZP_TRY(order, text_argument(args, 0));

  const std::string timestamp = request_timestamp();
  const std::string nonce = generate_nonce();
  const std::string sig = client.signer.sign(order_status_message(client.community_key, timestamp, nonce, order));
  const std::string url = order_status_url(base, client.community_key, timestamp, nonce, sig, order);

  ZP_TRY(data, call_service(url, "GET", std::nullopt, result_fields));
  OrderStatusFields fields;
  for (std::size_t i = 0; i < std::size(kept); ++i) {
    JsonField& value = data[i];
    if (kept[i].text != nullptr) {
      fields.*kept[i].text = std::move(value).text_or_empty();
    } else {
      fields.*kept[i].code = code(value);
    }
  }
  return new_order_status(std::move(fields));
}

}  // namespace zentov::py

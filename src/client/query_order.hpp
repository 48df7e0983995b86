// Client.query_order: one signed GET, answered by an OrderStatus.
#pragma once

#include <string_view>

#include "module/binding.hpp"
#include "operations/client_core.hpp"

namespace zentov::py {

inline constexpr Signature query_order_signature{"Client", "query_order", {required("order_id")}, "Query order status."};

/// The method's body, on arguments bound to query_order_signature; `base`
/// is the service's base URL.
Result<Ref> query_order(const ClientCore& client, std::string_view base, const Bound& args);

}  // namespace zentov::py

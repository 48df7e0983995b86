// Client.create_payment: one form-encoded POST, answered by a PaymentResult.
#pragma once

#include <string_view>

#include "module/binding.hpp"
#include "operations/client_core.hpp"

namespace zentov::py {

inline constexpr Signature create_payment_signature{
    "Client",
    "create_payment",
    {"amount", "currency", "recipient_account", "notify_url", "pay_mode", "return_url"},
    6,
    4};

/// The method's body, on arguments bound to create_payment_signature;
/// `base` is the service's base URL.
Result<Ref> create_payment(const ClientCore& client, std::string_view base, const Bound& args);

}  // namespace zentov::py

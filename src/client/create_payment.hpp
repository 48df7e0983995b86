// Client.create_payment: one form-encoded POST, answered by a PaymentResult.
#pragma once

#include <string_view>

#include "module/binding.hpp"
#include "operations/client_core.hpp"

namespace zentov::py {

inline constexpr Signature create_payment_signature{
    "Client",
    "create_payment",
    {required("amount"), required("currency"), required("recipient_account"), required("notify_url"),
     defaults_to("pay_mode", "split"), defaults_to_none("return_url")},
    "Create a payment order.\n"
    "\n"
    "pay_mode:\n"
    "  - \"split\"  (default): royalty split, requires recipient_account and\n"
    "    the merchant's Alipay app must have the royalty-split API enabled.\n"
    "  - \"direct\": direct payment, funds go straight to the merchant account.\n"
    "    recipient_account is ignored, no royalty-split permission needed."};

/// The method's body, on arguments bound to create_payment_signature;
/// `base` is the service's base URL.
Result<Ref> create_payment(const ClientCore& client, std::string_view base, const Bound& args);

}  // namespace zentov::py

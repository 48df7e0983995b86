// Client.verify_callback: signature check, then a dict of the main fields.
#pragma once

#include "module/binding.hpp"
#include "operations/client_core.hpp"

namespace zentov::py {

inline constexpr Signature verify_callback_signature{
    "Client", "verify_callback", {required("body"), required("signature")}, "Verify a callback from Zentov."};

/// The method's body, on arguments bound to verify_callback_signature.
Result<Ref> verify_callback(const ClientCore& client, const Bound& args);

}  // namespace zentov::py

// Checking a service callback: signature first, then its main fields.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "operations/json_fields.hpp"
#include "signing/hmac.hpp"

namespace zentov {

/// The members copied out of a callback, in the order the result lists them.
inline constexpr std::array<std::string_view, 6> callback_members = {
    "status", "order_id", "amount", "settle_amount", "reason", "expired"};

struct CallbackCheck {
  bool ok = false;
  std::string error;                // !ok: the whole RuntimeError message
  std::array<JsonField, 6> fields;  // ok: absent, string, or another JSON value
};

/// Applies, in order: the HMAC of `body` under `key` is `signature`,
/// compared in constant time ("Invalid callback signature"); the body is
/// one JSON value ("Invalid JSON body: <description>"). Keeps the top-level
/// members named in callback_members.
CallbackCheck check_callback(const HmacKey& key, std::string_view body, std::string_view signature);

}  // namespace zentov

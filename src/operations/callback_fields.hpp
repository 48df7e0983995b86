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
  enum class Outcome { ok, bad_signature, bad_json } outcome = Outcome::bad_signature;
  std::string error;  // bad_json: "Invalid JSON body: <description>"
  std::array<JsonField, 6> fields;  // ok: absent, string, or another JSON value
};

/// Compares (in constant time) the HMAC of `body` under `key` with
/// `signature`, and only then parses the body.
CallbackCheck check_callback(const HmacKey& key, std::string_view body, std::string_view signature);

}  // namespace zentov

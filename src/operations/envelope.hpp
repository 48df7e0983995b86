// The service's reply envelope: status 200 and a JSON object holding `data`,
// or an error message for every other reply.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "operations/json_fields.hpp"

namespace zentov {

struct Envelope {
  bool ok = false;
  std::string error;             // !ok: the whole RuntimeError message
  std::vector<JsonField> data;   // ok: one per requested name, absent when `data` is no object
};

/// Applies, in order: status exactly 200 ("HTTP <status>: <body>"); one JSON
/// value ("Invalid JSON: <description> | body: <body>"); a string `detail`
/// is the whole message; a `data` member must exist ("Missing 'data' in
/// response: <body>"). Keeps the members of `data` named in `fields`.
Envelope parse_envelope(std::uint16_t status, std::string_view body, std::span<const std::string_view> fields);

}  // namespace zentov

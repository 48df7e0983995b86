// One request to the payment service, its reply read through the envelope.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "module/result.hpp"
#include "operations/json_fields.hpp"

namespace zentov::py {

/// Sends the request (http_request) and applies parse_envelope to the
/// reply: the members of `data` named in `fields`, in that order, or the
/// envelope's RuntimeError; the host's exceptions pass unchanged.
Result<std::vector<JsonField>> call_service(std::string_view url, std::string_view method,
                                            std::optional<std::string_view> body,
                                            std::span<const std::string_view> fields);

}  // namespace zentov::py

// One HTTP exchange through the host interpreter's urllib.request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "module/result.hpp"

namespace zentov::py {

struct HttpResponse {
  std::uint16_t status = 0;
  std::string body;  // decoded from UTF-8, U+FFFD for ill-formed bytes
};

/// Sends one request with urllib.request.urlopen and no other argument. An
/// HTTPError is a response like any other; every other exception comes
/// back unchanged.
Result<HttpResponse> http_request(std::string_view url, std::string_view method,
                                  std::optional<std::string_view> body);

}  // namespace zentov::py

// The service base URL: the default origin unless ZENTOV_PAY_BASE_URL says otherwise.
#pragma once

#include <string>
#include <string_view>

namespace zentov {

/// The service's own HTTPS origin, without a trailing slash.
inline constexpr std::string_view default_origin = "https://pay.zentov.com";
static_assert(default_origin.size() == 22);

/// ZENTOV_PAY_BASE_URL from the process environment, read on every call and
/// used verbatim (an empty value included) when it is valid UTF-8; otherwise
/// the default origin. Never fails.
std::string base_url();

}  // namespace zentov

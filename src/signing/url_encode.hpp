// Percent-encoding of field values for form bodies and query strings.
#pragma once

#include <string>
#include <string_view>

namespace zentov {

/// Escapes every byte outside the RFC 3986 unreserved set (A-Z a-z 0-9 - . _ ~)
/// as "%" and two upper-case hex digits. Space becomes %20, never "+".
/// The output is sized before it is written: one allocation.
std::string url_encode(std::string_view text);

}  // namespace zentov

// UTF-8 validation and lossy decoding of bytes that arrive from outside.
#pragma once

#include <string>
#include <string_view>

namespace zentov {

/// True when the bytes are well-formed UTF-8 (no surrogates, no overlongs,
/// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

/// Copies valid UTF-8 unchanged and replaces each maximal ill-formed
/// subpart with U+FFFD (the Unicode substitution of maximal subparts, as
/// Python's bytes.decode("utf-8", "replace") does). A byte-order mark stays.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace zentov

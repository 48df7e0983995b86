// Text validation: whether bytes are well-formed UTF-8 (the service's replies,
// auth_key.py, JSON strings), and their lossy decoding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zentov {

/// True when the bytes are well-formed UTF-8 (no surrogates, no overlongs,
/// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

/// Length of the well-formed UTF-8 sequence that starts at bytes[i], or 0
/// when none does (i < bytes.size()).
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i);

/// Copies valid UTF-8 unchanged and replaces each maximal ill-formed
/// subpart with U+FFFD (the Unicode substitution of maximal subparts, as
/// Python's bytes.decode("utf-8", "replace") does). A byte-order mark stays.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace zentov

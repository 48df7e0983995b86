// Lower-case hexadecimal rendering of byte sequences.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace zentov {

/// Two lower-case hex digits per byte, in order; empty input gives "".
std::string hex_encode(std::span<const unsigned char> bytes);

/// The same digits written to `out`, which holds 2 * bytes.size() chars.
void hex_encode_to(std::span<const unsigned char> bytes, char* out) noexcept;

}  // namespace zentov

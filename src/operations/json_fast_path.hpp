// A one-pass reader for the JSON that replies and callbacks usually are.
// It copies only the selected members and declines anything unusual.
#pragma once

#include <string_view>

#include "operations/json_fields.hpp"

namespace zentov {

/// Fills `out` as read_json_fields_general would and returns true, or
/// returns false ("declined") and leaves `out` for the general reader to
/// redo. It declines every invalid text and every valid one it does not
/// handle itself: nesting deeper than 64, a number with an exponent or more
/// than 19 integer digits, a key holding an escape or a non-ASCII byte. A
/// byte order mark before the value is a stray character like any other:
/// declined, and refused by the general reader. So an accepted text is one
/// the general reader accepts with the same fields.
bool read_json_fields_fast(std::string_view text, const JsonSelection& selection, JsonFields& out);

}  // namespace zentov

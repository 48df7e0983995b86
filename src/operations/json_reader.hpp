// read_json_fields: the one way in to the JSON readers. The fast path reads
// the usual replies; whatever it declines goes to the general reader, which
// alone writes error messages.
#pragma once

#include <string_view>

#include "operations/json_fields.hpp"

namespace zentov {

/// Parses `text` as one RFC 8259 document and keeps the selected members.
/// A NUL byte anywhere, or nesting beyond max_json_depth, makes it invalid.
JsonFields read_json_fields(std::string_view text, const JsonSelection& selection);

}  // namespace zentov

// The general JSON reader: nlohmann/json's SAX parser, for any document, with
// a one-line message for every invalid one.
#pragma once

#include <string_view>

#include "operations/json_fields.hpp"

namespace zentov {

/// read_json_fields without the fast path: what it answers for whatever the
/// fast path declines, and for every invalid text. Exposed so that tests and
/// fuzzers can hold the two paths against each other.
JsonFields read_json_fields_general(std::string_view text, const JsonSelection& selection);

}  // namespace zentov

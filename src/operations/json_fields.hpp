// The one JSON layer: parses a document and keeps only the members asked
// for, at the top level and inside one named member object.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zentov {

/// Deepest nesting accepted; deeper documents are refused as invalid.
inline constexpr std::size_t max_json_depth = 512;

/// One kept member. `kind` says what JSON value it held.
struct JsonField {
  enum class Kind : std::uint8_t { absent, string, integer, other };
  Kind kind = Kind::absent;
  std::string text;       // kind == string: the unescaped text
  std::int64_t integer = 0;  // kind == integer: fits in 64 signed bits

  /// The string, or "" for any other JSON value.
  [[nodiscard]] std::string text_or_empty() && { return kind == Kind::string ? std::move(text) : std::string(); }
  /// The integer, or 0 for any other JSON value (fractions, exponents,
  /// integers above 2^63-1, strings of digits included).
  [[nodiscard]] std::int64_t integer_or_zero() const { return kind == Kind::integer ? integer : 0; }
};

/// What to keep: names of top-level members and, optionally, names of
/// members inside the top-level member `nested` when that is an object.
struct JsonSelection {
  std::span<const std::string_view> top;
  std::string_view nested;
  std::span<const std::string_view> nested_fields;
};

struct JsonFields {
  bool valid = false;
  std::string error;          // !valid: one line, with line and column
  bool top_is_object = false;
  std::vector<JsonField> top;  // one per selection.top name; later duplicates win
  bool nested_present = false;  // the top object has member `nested` (any type)
  std::vector<JsonField> nested;  // one per selection.nested_fields name
};

/// Parses `text` as one RFC 8259 document. A NUL byte anywhere, or nesting
/// beyond max_json_depth, makes it invalid.
/// Tries the one-pass reader of json_fast_path.hpp first and falls back to
/// read_json_fields_general, which alone produces error messages.
JsonFields read_json_fields(std::string_view text, const JsonSelection& selection);

/// The general parser (nlohmann/json's SAX interface) without the fast path;
/// exposed so tests and fuzzers can hold the two paths against each other.
JsonFields read_json_fields_general(std::string_view text, const JsonSelection& selection);

}  // namespace zentov

// What the JSON readers share: the members asked for (at the top level and
// inside one named member object), what each kept member held, and the steps
// by which both readers fill in the result.
#pragma once

#include <algorithm>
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

  /// Where a top-level member named `key` is kept, or -1.
  [[nodiscard]] int top_index(std::string_view key) const { return index_of(top, key); }
  /// Where a member of the nested object named `key` is kept, or -1.
  [[nodiscard]] int nested_index(std::string_view key) const { return index_of(nested_fields, key); }
  /// True when the top-level member `key` is the nested one.
  [[nodiscard]] bool is_nested(std::string_view key) const { return !nested.empty() && key == nested; }

 private:
  static int index_of(std::span<const std::string_view> names, std::string_view key) {
    // Length and first byte first: most members of a reply are not asked for.
    const auto it = std::find_if(names.begin(), names.end(), [key](std::string_view name) {
      return name.size() == key.size() && (key.empty() || name[0] == key[0]) && name == key;
    });
    return it == names.end() ? -1 : static_cast<int>(it - names.begin());
  }
};

struct JsonFields {
  bool valid = false;
  std::string error;          // !valid: one line, with line and column
  bool top_is_object = false;
  std::vector<JsonField> top;  // one per selection.top name; later duplicates win
  bool nested_present = false;  // the top object has member `nested` (any type)
  std::vector<JsonField> nested;  // one per selection.nested_fields name

  /// Where a reader starts: nothing read yet, one absent field per name.
  void reset(const JsonSelection& selection) {
    valid = false;
    error.clear();
    top_is_object = false;
    nested_present = false;
    top.assign(selection.top.size(), JsonField{});
    nested.assign(selection.nested_fields.size(), JsonField{});
  }

  /// The top object's member `nested` begins. A later occurrence of it
  /// replaces everything an earlier one gave.
  void begin_nested() {
    nested_present = true;
    std::fill(nested.begin(), nested.end(), JsonField{});
  }
};

}  // namespace zentov

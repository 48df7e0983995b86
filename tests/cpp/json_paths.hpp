// The contract between the two JSON readers, checked on one text by the unit
// test and by the fuzzer: whatever the fast path accepts, the general reader
// accepts with the same fields, and read_json_fields answers exactly as the
// general reader does.
#pragma once

#include <string>
#include <string_view>

#include "operations/json_fast_path.hpp"
#include "operations/json_general.hpp"
#include "operations/json_reader.hpp"

namespace zentov_test {

/// The first difference between two results, or "" when they are the same.
inline std::string json_fields_difference(const zentov::JsonFields& a, const zentov::JsonFields& b) {
  if (a.valid != b.valid) return "valid";
  if (a.error != b.error) return "error";
  if (a.top_is_object != b.top_is_object) return "top_is_object";
  if (a.nested_present != b.nested_present) return "nested_present";
  if (a.top.size() != b.top.size() || a.nested.size() != b.nested.size()) return "number of fields";
  auto same = [](const zentov::JsonField& x, const zentov::JsonField& y) {
    return x.kind == y.kind && x.text == y.text && x.integer == y.integer;
  };
  for (std::size_t i = 0; i < a.top.size(); ++i) {
    if (!same(a.top[i], b.top[i])) return "top " + std::to_string(i);
  }
  for (std::size_t i = 0; i < a.nested.size(); ++i) {
    if (!same(a.nested[i], b.nested[i])) return "nested " + std::to_string(i);
  }
  return "";
}

struct JsonPaths {
  bool fast_accepted = false;
  std::string broken;  // how the contract is broken on this text; "" when it holds
};

inline JsonPaths compare_json_paths(std::string_view text, const zentov::JsonSelection& selection) {
  JsonPaths paths;
  zentov::JsonFields fast;
  paths.fast_accepted = zentov::read_json_fields_fast(text, selection, fast);
  const zentov::JsonFields general = zentov::read_json_fields_general(text, selection);
  if (paths.fast_accepted) {
    if (!general.valid) return {true, "fast path accepted what the general reader refuses"};
    if (std::string d = json_fields_difference(fast, general); !d.empty()) {
      return {true, "fast path and general reader differ in " + d};
    }
  }
  if (std::string d = json_fields_difference(zentov::read_json_fields(text, selection), general); !d.empty()) {
    paths.broken = "read_json_fields and the general reader differ in " + d;
  }
  return paths;
}

}  // namespace zentov_test

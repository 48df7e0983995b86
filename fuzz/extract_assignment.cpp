// extract_assignment on arbitrary bytes: its header states no UTF-8
// precondition (the module only passes validated text, but the function must
// stay memory-safe on anything). On any input a found value is a substring
// of one line; on valid UTF-8 the result equals a plain code-point
// re-implementation of the documented rule. The first byte picks the name:
// one of the two real ones, "", or a short name taken from the input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.hpp"
#include "client/auth_key.hpp"
#include "utf8_reference.hpp"

namespace {

bool white_space(char32_t c) {  // Unicode 15 White_Space
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::u32string_view trim(std::u32string_view s) {
  while (!s.empty() && white_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && white_space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::u32string> reference(std::u32string_view text, std::u32string_view name) {
  while (!text.empty()) {
    const std::size_t lf = text.find(U'\n');
    std::u32string_view line = text.substr(0, lf);
    text = lf == std::u32string_view::npos ? std::u32string_view() : text.substr(lf + 1);
    if (lf != std::u32string_view::npos && !line.empty() && line.back() == U'\r') line.remove_suffix(1);
    line = trim(line);
    if (!line.starts_with(name)) continue;
    const std::size_t eq = line.find(U'=');
    if (eq == std::u32string_view::npos) continue;
    std::u32string_view value = trim(line.substr(eq + 1));
    if (value.size() >= 2 && value.front() == value.back() && (value.front() == U'"' || value.front() == U'\'')) {
      value = value.substr(1, value.size() - 2);
    }
    return std::u32string(value);
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string_view name;
  switch (data[0] % 4) {
    case 0: name = "COMMUNITY_KEY"; break;
    case 1: name = "SPONSOR_KEY"; break;
    case 2: name = ""; break;
    default: {
      const std::size_t len = std::min<std::size_t>(data[0] / 4 % 8, rest.size());
      name = rest.substr(0, len);
      rest.remove_prefix(len);
    }
  }

  const std::optional<std::string> value = zentov::extract_assignment(rest, name);
  if (value) {
    FUZZ_CHECK(rest.find(*value) != std::string_view::npos, *value);
    FUZZ_CHECK(value->find('\n') == std::string::npos, *value);
    FUZZ_CHECK(rest.find('=') != std::string_view::npos, rest);
  }

  const zentov_fuzz::Decoded text = zentov_fuzz::whatwg_decode(rest);
  const zentov_fuzz::Decoded name_cps = zentov_fuzz::whatwg_decode(name);
  if (text.had_error || name_cps.had_error) return 0;
  const std::optional<std::u32string> want = reference(text.code_points, name_cps.code_points);
  FUZZ_CHECK(value.has_value() == want.has_value(), rest);
  if (want) FUZZ_CHECK(*value == zentov_fuzz::encode_utf8(*want), rest);
  return 0;
}

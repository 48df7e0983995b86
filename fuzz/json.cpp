// read_json_fields, parse_envelope and check_callback on one body each run,
// checked against nlohmann/json's DOM parser as the oracle: same accept /
// reject (plus the NUL, byte order mark and depth rules), same kept members
// (later duplicates win), and well-formed one-line messages. The one-pass
// fast path is also held against the general parser: whatever it accepts,
// it fills exactly as the general parser does. The first byte picks the
// status and the selection; the rest is the body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "check.hpp"
#include "json_paths.hpp"
#include "operations/callback_fields.hpp"
#include "operations/envelope.hpp"
#include "operations/json_reader.hpp"
#include "signing/hmac.hpp"
#include "utf8_reference.hpp"

namespace {

using json = nlohmann::json;
using zentov::JsonField;
using Kind = JsonField::Kind;

constexpr std::string_view top_names[] = {"a", "detail", "data", "status"};
constexpr std::string_view nested_names[] = {"a", "order_id", "pay_status", ""};

std::size_t depth_of(const json& j) {
  std::size_t deepest = 0;
  if (j.is_structured()) {
    for (const auto& item : j) deepest = std::max(deepest, depth_of(item));
    return deepest + 1;
  }
  return 0;
}

// What the oracle expects for the member `name` of `object`.
void expect_field(const JsonField& got, const json& object, std::string_view name, std::string_view body) {
  if (!object.is_object()) {
    FUZZ_CHECK(got.kind == Kind::absent, body);
    return;
  }
  const auto it = object.find(std::string(name));
  if (it == object.end()) {
    FUZZ_CHECK(got.kind == Kind::absent, body);
  } else if (it->is_string()) {
    FUZZ_CHECK(got.kind == Kind::string && got.text == it->get_ref<const std::string&>(), body);
  } else if (it->is_number_integer() && (it->is_number_unsigned() ? it->get<std::uint64_t>() <= INT64_MAX : true)) {
    FUZZ_CHECK(got.kind == Kind::integer && got.integer == it->get<std::int64_t>(), body);
  } else {
    FUZZ_CHECK(got.kind == Kind::other, body);
  }
}

std::size_t parse_number(std::string_view& s) {
  std::size_t n = 0, digits = 0;
  while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
    n = n * 10 + static_cast<std::size_t>(s.front() - '0');
    s.remove_prefix(1);
    ++digits;
  }
  FUZZ_CHECK(digits > 0 && digits < 10, s);
  return n;
}

// "parse error at line L, column C: <text>" on one line, valid UTF-8, and
// L/C naming a byte offset inside (or just past) the body. Returns that offset.
std::size_t check_description(std::string_view message, std::string_view body) {
  FUZZ_CHECK(message.find('\n') == std::string_view::npos && message.find('\r') == std::string_view::npos, message);
  FUZZ_CHECK(!zentov_fuzz::whatwg_decode(message).had_error, message);
  constexpr std::string_view head = "parse error at line ";
  FUZZ_CHECK(message.starts_with(head), message);
  std::string_view rest = message.substr(head.size());
  const std::size_t line = parse_number(rest);
  FUZZ_CHECK(rest.starts_with(", column "), message);
  rest.remove_prefix(9);
  const std::size_t column = parse_number(rest);
  FUZZ_CHECK(rest.starts_with(": ") && rest.size() > 2, message);
  FUZZ_CHECK(line >= 1 && column >= 1, message);
  std::size_t line_start = 0;
  for (std::size_t l = 1; l < line; ++l) {
    const std::size_t lf = body.find('\n', line_start);
    FUZZ_CHECK(lf != std::string_view::npos, message);
    line_start = lf + 1;
  }
  const std::size_t offset = line_start + column - 1;
  FUZZ_CHECK(offset <= body.size(), message);
  const std::size_t next_lf = body.find('\n', line_start);
  FUZZ_CHECK(next_lf == std::string_view::npos || offset <= next_lf, message);
  return offset;
}

const zentov::HmacKey& callback_key() {
  static const zentov::HmacKey key("fuzz-sponsor-key");
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t h = data[0];
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  // The oracle's verdict.
  const bool has_nul = body.find('\0') != std::string_view::npos;
  // The DOM parser skips a byte order mark at the start; a JSON text has none.
  const bool has_bom = body.starts_with("\xEF\xBB\xBF");
  const json dom = has_nul || has_bom ? json(json::value_t::discarded) : json::parse(body, nullptr, false);
  const bool syntax_ok = !dom.is_discarded();
  const bool too_deep = syntax_ok && depth_of(dom) > zentov::max_json_depth;
  const bool valid = syntax_ok && !too_deep;

  // read_json_fields, with or without a nested selection.
  const zentov::JsonSelection selection{top_names, (h & 1) ? "data" : "", nested_names};
  const zentov::JsonFields fields = zentov::read_json_fields(body, selection);
  FUZZ_CHECK(fields.valid == valid, body);
  // The two paths agree; the fast one only ever accepts what the general one does.
  const zentov_test::JsonPaths paths = zentov_test::compare_json_paths(body, selection);
  FUZZ_CHECK(paths.broken.empty(), paths.broken);
  if (!valid) {
    const std::size_t at = check_description(fields.error, body);
    if (too_deep) {
      FUZZ_CHECK(fields.error.ends_with(": nesting deeper than 512 levels"), fields.error);
      FUZZ_CHECK(body[at] == '[' || body[at] == '{', fields.error);
    }
    if (has_nul && fields.error.ends_with("invalid character NUL (U+0000)")) FUZZ_CHECK(body[at] == '\0', fields.error);
    if (has_bom) FUZZ_CHECK(at == 0 && fields.error.ends_with("invalid character BOM (U+FEFF)"), fields.error);
  } else {
    FUZZ_CHECK(fields.error.empty(), fields.error);
    FUZZ_CHECK(fields.top_is_object == dom.is_object(), body);
    FUZZ_CHECK(fields.top.size() == std::size(top_names), body);
    FUZZ_CHECK(fields.nested.size() == std::size(nested_names), body);
    for (std::size_t i = 0; i < std::size(top_names); ++i) expect_field(fields.top[i], dom, top_names[i], body);
    const bool nested_wanted = !selection.nested.empty();
    const bool nested_present = nested_wanted && dom.is_object() && dom.contains("data");
    FUZZ_CHECK(fields.nested_present == nested_present, body);
    const json none;  // null: every nested field absent
    const json& nested = nested_present ? dom["data"] : none;
    for (std::size_t i = 0; i < std::size(nested_names); ++i) {
      expect_field(fields.nested[i], nested, nested_names[i], body);
    }
  }

  // parse_envelope: mostly status 200, sometimes another.
  const std::uint16_t status = (h & 0xF0) == 0xF0 ? static_cast<std::uint16_t>(100 + (h & 0x0F) * 50) : 200;
  constexpr std::string_view data_names[] = {"order_id", "pay_status", "detail"};
  const zentov::Envelope envelope = zentov::parse_envelope(status, body, data_names);
  const std::string shown(body);
  if (status != 200) {
    FUZZ_CHECK(!envelope.ok && envelope.error == "HTTP " + std::to_string(status) + ": " + shown, envelope.error);
  } else if (!valid) {
    FUZZ_CHECK(!envelope.ok, body);
    constexpr std::string_view head = "Invalid JSON: ";
    const std::string tail = " | body: " + shown;
    FUZZ_CHECK(envelope.error.starts_with(head) && envelope.error.ends_with(tail), envelope.error);
    const std::string_view description =
        std::string_view(envelope.error).substr(head.size(), envelope.error.size() - head.size() - tail.size());
    FUZZ_CHECK(description == fields.error, envelope.error);
  } else if (dom.is_object() && dom.contains("detail") && dom["detail"].is_string()) {
    FUZZ_CHECK(!envelope.ok && envelope.error == dom["detail"].get<std::string>(), envelope.error);
  } else if (!dom.is_object() || !dom.contains("data")) {
    FUZZ_CHECK(!envelope.ok && envelope.error == "Missing 'data' in response: " + shown, envelope.error);
  } else {
    FUZZ_CHECK(envelope.ok && envelope.error.empty(), envelope.error);
    FUZZ_CHECK(envelope.data.size() == std::size(data_names), body);
    for (std::size_t i = 0; i < std::size(data_names); ++i) {
      expect_field(envelope.data[i], dom["data"], data_names[i], body);
    }
  }

  // check_callback: the right signature gets to the parser, a wrong one never does.
  const std::string signature = callback_key().sign(body);
  const zentov::CallbackCheck check = zentov::check_callback(callback_key(), body, signature);
  if (valid) {
    FUZZ_CHECK(check.ok && check.error.empty(), check.error);
    for (std::size_t i = 0; i < zentov::callback_members.size(); ++i) {
      expect_field(check.fields[i], dom, zentov::callback_members[i], body);
    }
  } else {
    FUZZ_CHECK(!check.ok && check.error == "Invalid JSON body: " + fields.error, check.error);
  }
  std::string wrong = signature;
  wrong[h % wrong.size()] ^= 1;
  FUZZ_CHECK(zentov::check_callback(callback_key(), body, wrong).error == "Invalid callback signature", wrong);
  return 0;
}

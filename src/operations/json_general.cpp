// The general JSON reader: a SAX handler over nlohmann/json that copies only
// the selected members. The parser is iterative, classifies numbers as
// unsigned/signed/double, and reports errors with line and column.
#include "operations/json_general.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "signing/utf8_text.hpp"

namespace zentov {
namespace {

using json = nlohmann::json;
using Kind = JsonField::Kind;

class FieldHandler : public nlohmann::json_sax<json> {
 public:
  FieldHandler(const JsonSelection& sel, JsonFields& out) : sel_(sel), out_(out) { out_.reset(sel); }

  bool depth_exceeded = false;
  std::string error;
  std::size_t error_offset = 0;  // the byte the parser stopped at

  bool null() override { return scalar(Kind::other); }
  bool boolean(bool) override { return scalar(Kind::other); }
  bool number_integer(number_integer_t v) override { return integer(v); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<number_unsigned_t>(INT64_MAX)) return scalar(Kind::other);
    return integer(static_cast<std::int64_t>(v));
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(Kind::other); }
  bool binary(binary_t&) override { return scalar(Kind::other); }
  bool string(string_t& s) override {
    if (JsonField* f = target()) {
      f->kind = Kind::string;
      f->text = std::move(s);
      f->integer = 0;
    }
    after_value();
    return true;
  }

  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    if (depth_ == 1) {
      top_index_ = sel_.top_index(k);
      at_nested_ = sel_.is_nested(k);
    } else if (depth_ == 2 && in_nested_object_) {
      nested_index_ = sel_.nested_index(k);
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    error_offset = position == 0 ? 0 : position - 1;  // position counts the bytes read
    return false;
  }

 private:
  // The field that the value now being read belongs to, if it is kept.
  JsonField* target() {
    if (depth_ == 1) {
      if (at_nested_) enter_nested(false);
      return top_index_ >= 0 ? &out_.top[static_cast<std::size_t>(top_index_)] : nullptr;
    }
    if (depth_ == 2 && in_nested_object_ && nested_index_ >= 0) {
      return &out_.nested[static_cast<std::size_t>(nested_index_)];
    }
    return nullptr;
  }

  // The value of the nested member begins: an object, or any other value.
  void enter_nested(bool is_object) {
    out_.begin_nested();
    in_nested_object_ = is_object;
    at_nested_ = false;
  }

  bool scalar(Kind kind) {
    if (JsonField* f = target()) *f = JsonField{kind, {}, 0};
    after_value();
    return true;
  }
  bool integer(std::int64_t v) {
    if (JsonField* f = target()) *f = JsonField{Kind::integer, {}, v};
    after_value();
    return true;
  }

  bool open(bool is_object) {
    if (depth_ >= max_json_depth) {
      depth_exceeded = true;
      return false;
    }
    if (depth_ == 0) {
      out_.top_is_object = is_object;
    } else if (depth_ == 1 && at_nested_ && is_object) {
      enter_nested(true);
      // The nested object itself is not a kept field of the top level.
      if (top_index_ >= 0) out_.top[static_cast<std::size_t>(top_index_)] = JsonField{Kind::other, {}, 0};
      ++depth_;
      return true;
    } else if (JsonField* f = target()) {
      *f = JsonField{Kind::other, {}, 0};
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (depth_ == 1) in_nested_object_ = false;
    after_value();
    return true;
  }

  void after_value() {
    if (depth_ == 1) {
      top_index_ = -1;
      at_nested_ = false;
    } else if (depth_ == 2) {
      nested_index_ = -1;
    }
  }

  const JsonSelection& sel_;
  JsonFields& out_;
  std::size_t depth_ = 0;
  int top_index_ = -1;
  int nested_index_ = -1;
  bool at_nested_ = false;
  bool in_nested_object_ = false;
};

// Line and column (1-based, in bytes) of `offset`, counted the way the
// parser counts them.
std::string position_of(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(offset - line_start + 1);
}

// Offset of the bracket that opens level max_json_depth + 1. The parser has
// already accepted everything before it, so strings can be skipped simply.
[[gnu::cold]] std::size_t too_deep_offset(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > max_json_depth) return i;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return text.size();
}

// The parser's message as one clean line: no "[json.exception...] " prefix,
// valid UTF-8 (its excerpt of the input may cut a character), no line breaks.
// The position is recomputed from the byte offset: the parser reports a
// newline it has just read as "line L+1, column 0", and gives none at all
// for a number overflow.
[[gnu::cold]] std::string clean_message(std::string_view text, std::size_t offset, std::string_view what) {
  if (!what.empty() && what.front() == '[') {
    const auto end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  if (what.starts_with("parse error")) {
    const auto end = what.find(": ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  std::string line = "parse error at " + position_of(text, std::min(offset, text.size())) + ": " +
                     decode_utf8_lossy(what);
  std::replace_if(line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return line;
}

// The parser skips a byte order mark at the start; a JSON text allows
// nothing but blanks around its value, so it is refused like any other
// stray character.
constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
constexpr std::string_view byte_order_mark_message =
    "parse error at line 1, column 1: syntax error while parsing value - invalid character BOM (U+FEFF)";

// An empty text is described here, not by the parser: nlohmann/json 3.11.3
// replaced the description that earlier releases give (kept here) with a
// sentence of its own, and a message must not depend on the build.
constexpr std::string_view empty_text_message =
    "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', "
    "'{', or a literal";

[[gnu::cold]] std::string nul_message(std::string_view text, std::size_t offset) {
  return "parse error at " + position_of(text, offset) + ": syntax error - invalid character NUL (U+0000)";
}

}  // namespace

JsonFields read_json_fields_general(std::string_view text, const JsonSelection& selection) {
  JsonFields out;
  if (text.starts_with(byte_order_mark)) {
    out.error = byte_order_mark_message;
    return out;
  }
  if (text.empty()) {
    out.error = empty_text_message;
    return out;
  }
  FieldHandler handler(selection, out);
  // The parser treats a NUL byte as the end of input, so one inside the text
  // must be refused here: otherwise {"a":1}\0junk would be accepted.
  const std::size_t nul = text.find('\0');
  const bool parsed = json::sax_parse(text.begin(), text.end(), &handler);
  if (parsed && nul == std::string_view::npos) {
    out.valid = true;
    return out;
  }
  out = JsonFields{};
  if (handler.depth_exceeded) {
    const std::size_t at = too_deep_offset(text);
    if (nul == std::string_view::npos || at < nul) {
      out.error = "parse error at " + position_of(text, at) + ": nesting deeper than " +
                  std::to_string(max_json_depth) + " levels";
      return out;
    }
  } else if (!parsed && (nul == std::string_view::npos || handler.error_offset < nul)) {
    // An error the parser found before it reached any NUL stands as is.
    out.error = clean_message(text, handler.error_offset, handler.error);
    return out;
  }
  out.error = nul_message(text, nul);
  return out;
}

}  // namespace zentov

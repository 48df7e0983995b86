// The fast path of the JSON readers: a strict recursive-descent reader over
// the common shapes; read_json_fields hands whatever it declines to the
// general reader.
#include "operations/json_fast_path.hpp"

#include <array>
#include <charconv>
#include <cstdint>

#include "signing/utf8_text.hpp"

namespace zentov {
namespace {

using Kind = JsonField::Kind;

// Deep enough for any reply the service sends; deeper texts go to the
// iterative general parser, so the recursion here stays small.
constexpr std::size_t max_fast_depth = 64;
constexpr std::size_t max_integer_digits = 19;

class Reader {
 public:
  Reader(std::string_view text, const JsonSelection& sel, JsonFields& out)
      : p_(text.data()), end_(text.data() + text.size()), sel_(sel), out_(out) {}

  bool run() {
    skip_ws();
    if (p_ == end_) return false;
    out_.top_is_object = *p_ == '{';
    if (!value(0, false, nullptr)) return false;
    skip_ws();
    return p_ == end_;
  }

 private:
  // Skips the bytes a string holds as they are: printable ASCII other than
  // the quote and the backslash.
  void skip_plain() {
    static constexpr auto plain = [] {
      std::array<bool, 256> table{};
      for (std::size_t c = 0x20; c < 0x80; ++c) table[c] = c != '"' && c != '\\';
      return table;
    }();
    while (p_ != end_ && plain[static_cast<unsigned char>(*p_)]) ++p_;
  }

  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool eat(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // A value whose kind alone is kept (objects, arrays, literals).
  static bool other(JsonField* field) {
    if (field != nullptr) *field = JsonField{Kind::other, {}, 0};
    return true;
  }

  // A value at `depth` (0 = the top value). `nested_member`: it is the top
  // object's member named by the selection's `nested`; `field`: where it is
  // kept, if it is.
  bool value(std::size_t depth, bool nested_member, JsonField* field) {
    if (p_ == end_) return false;
    if (nested_member) {
      out_.begin_nested();
      nested_is_object_ = *p_ == '{';
    }
    switch (*p_) {
      case '{':
        other(field);
        return object(depth + 1, nested_member || depth == 0);
      case '[':
        other(field);
        return array(depth + 1);
      case '"': {
        if (field == nullptr) return string(nullptr);
        // Read straight into the kept field (a later duplicate starts afresh).
        field->kind = Kind::string;
        field->text.clear();
        field->integer = 0;
        return string(&field->text);
      }
      case 't':
        return literal("true") && other(field);
      case 'f':
        return literal("false") && other(field);
      case 'n':
        return literal("null") && other(field);
      default:
        return number(field);
    }
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  bool number(JsonField* field) {
    const char* start = p_;
    eat('-');
    const char* int_start = p_;
    if (eat('0')) {
    } else if (p_ != end_ && *p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && digit(*p_)) ++p_;
    } else {
      return false;
    }
    // Longer integer parts may not fit a 64-bit integer or even a double:
    // the general parser decides what they are.
    if (static_cast<std::size_t>(p_ - int_start) > max_integer_digits) return false;
    bool is_integer = true;
    if (eat('.')) {
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ != end_ && digit(*p_)) ++p_;
      is_integer = false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) return false;
    if (field == nullptr) return true;
    std::int64_t v = 0;
    if (is_integer && std::from_chars(start, p_, v).ec == std::errc()) {
      *field = JsonField{Kind::integer, {}, v};
    } else {
      // Fractions, and integers beyond 64 signed bits (also unsigned ones
      // the general parser reads as 64-bit unsigned) are "other".
      *field = JsonField{Kind::other, {}, 0};
    }
    return true;
  }

  // `kept_level`: the members of this object are selected (the top object,
  // or the nested member's object).
  bool object(std::size_t depth, bool kept_level) {
    if (depth > max_fast_depth) return false;
    ++p_;  // '{'
    skip_ws();
    if (eat('}')) return true;
    const bool top = depth == 1;
    const bool nested = depth == 2 && kept_level && nested_is_object_;
    for (;;) {
      if (p_ == end_ || *p_ != '"') return false;
      const char* key_start = ++p_;
      // Keys: plain ASCII only; an escape or other byte goes to the general parser.
      skip_plain();
      if (p_ == end_ || *p_ != '"') return false;
      const std::string_view key(key_start, static_cast<std::size_t>(p_ - key_start));
      ++p_;
      skip_ws();
      if (!eat(':')) return false;
      skip_ws();
      bool nested_member = false;
      JsonField* field = nullptr;
      if (top) {
        nested_member = sel_.is_nested(key);
        if (const int i = sel_.top_index(key); i >= 0) field = &out_.top[static_cast<std::size_t>(i)];
      } else if (nested) {
        if (const int i = sel_.nested_index(key); i >= 0) {
          field = &out_.nested[static_cast<std::size_t>(i)];
        }
      }
      if (!value(depth, nested_member, field)) return false;
      skip_ws();
      if (eat(',')) {
        skip_ws();
        continue;
      }
      return eat('}');
    }
  }

  bool array(std::size_t depth) {
    if (depth > max_fast_depth) return false;
    ++p_;  // '['
    skip_ws();
    if (eat(']')) return true;
    for (;;) {
      if (!value(depth, false, nullptr)) return false;
      skip_ws();
      if (eat(',')) {
        skip_ws();
        continue;
      }
      return eat(']');
    }
  }

  static int hex4(const char* s) {
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s[i];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return -1;
    }
    return v;
  }

  static void append_utf8(std::string& s, std::uint32_t cp) {
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      s += static_cast<char>(0xE0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (cp >> 18));
      s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Validates the string whose opening quote is at p_; appends its unescaped
  // text to `out` when given, copying runs of plain bytes in one append.
  bool string(std::string* out) {
    ++p_;
    const char* run = p_;
    for (;;) {
      skip_plain();
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (out) out->append(run, p_);
        ++p_;
        return true;
      }
      if (c < 0x20) return false;  // control characters, NUL included
      if (c >= 0x80) {
        const std::size_t n = utf8_sequence_length(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), 0);
        if (n == 0) return false;
        p_ += n;
        continue;
      }
      // A backslash: the only byte left.
      if (out) out->append(run, p_);
      if (end_ - p_ < 2) return false;
      const char e = p_[1];
      p_ += 2;
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          if (end_ - p_ < 4) return false;
          int cp = hex4(p_);
          if (cp < 0) return false;
          p_ += 4;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return false;
            const int low = hex4(p_ + 2);
            if (low < 0xDC00 || low > 0xDFFF) return false;
            p_ += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          if (out) append_utf8(*out, static_cast<std::uint32_t>(cp));
          run = p_;
          continue;
        }
        default:
          return false;
      }
      if (out) *out += plain;
      run = p_;
    }
  }

  const char* p_;
  const char* end_;
  const JsonSelection& sel_;
  JsonFields& out_;
  bool nested_is_object_ = false;
};

}  // namespace

bool read_json_fields_fast(std::string_view text, const JsonSelection& selection, JsonFields& out) {
  out.reset(selection);
  if (!Reader(text, selection, out).run()) return false;
  out.valid = true;
  return true;
}

}  // namespace zentov

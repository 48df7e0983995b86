// PROTOTYPE (benchmark only, not the module's code): a one-pass reader of
// the six callback members, to measure the fast path proposed for
// src/operations/json_fields.cpp in BENCHMARKS.md.
//
// Contract: it either declines (returns false) or accepts a document that
// nlohmann's strict parser also accepts, with the same kept members. It
// declines anything unusual (a BOM, a NUL, a key holding an escape, nesting
// beyond max_json_depth, any syntax error), and the caller then runs the
// existing nlohmann path, which produces the result or the exact message.
// Strings are validated as nlohmann does: no control characters, only the
// JSON escapes, \u surrogates paired, UTF-8 well-formed (RFC 3629).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "operations/callback_fields.hpp"
#include "operations/json_fields.hpp"

namespace proto {

class FastFields {
 public:
  FastFields(std::string_view text, std::span<const std::string_view> names, zentov::JsonField* out)
      : p_(text.data()), end_(text.data() + text.size()), names_(names), out_(out) {}

  // True when accepted; `top_is_object` tells whether the top value was an object.
  bool run(bool& top_is_object) {
    ws();
    if (p_ == end_) return false;
    top_is_object = *p_ == '{';
    if (!value(0, -1)) return false;
    ws();
    return p_ == end_;
  }

 private:
  const char* p_;
  const char* end_;
  std::span<const std::string_view> names_;
  zentov::JsonField* out_;

  void ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // `slot` >= 0: the value belongs to kept member `slot` of the top object.
  bool value(std::size_t depth, int slot) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        if (slot >= 0) out_[slot] = zentov::JsonField{zentov::JsonField::Kind::other, {}, 0};
        return object(depth + 1);
      case '[':
        if (slot >= 0) out_[slot] = zentov::JsonField{zentov::JsonField::Kind::other, {}, 0};
        return array(depth + 1);
      case '"': {
        if (slot < 0) return string(nullptr);
        std::string text;
        if (!string(&text)) return false;
        out_[slot] = zentov::JsonField{zentov::JsonField::Kind::string, std::move(text), 0};
        return true;
      }
      case 't': return other(literal("true"), slot);
      case 'f': return other(literal("false"), slot);
      case 'n': return other(literal("null"), slot);
      default: return other(number(), slot);  // integers become "" too: the callback keeps strings only
    }
  }

  bool other(bool ok, int slot) {
    if (ok && slot >= 0) out_[slot] = zentov::JsonField{zentov::JsonField::Kind::other, {}, 0};
    return ok;
  }

  bool literal(const char* word) {
    const std::size_t n = std::strlen(word);
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  bool number() {
    if (p_ != end_ && *p_ == '-') ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && digit(*p_)) ++p_;
    } else {
      return false;
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    return true;
  }

  bool object(std::size_t depth) {
    if (depth > zentov::max_json_depth) return false;
    ++p_;  // '{'
    ws();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      if (p_ == end_ || *p_ != '"') return false;
      int slot = -1;
      const char* k = ++p_;
      // Keys: plain printable ASCII only; anything else declines.
      while (p_ != end_ && *p_ != '"') {
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '\\' || c < 0x20 || c >= 0x80) return false;
        ++p_;
      }
      if (p_ == end_) return false;
      if (depth == 1) {
        const std::string_view key(k, static_cast<std::size_t>(p_ - k));
        for (std::size_t i = 0; i < names_.size(); ++i) {
          if (names_[i] == key) slot = static_cast<int>(i);
        }
      }
      ++p_;  // closing quote
      ws();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      ws();
      if (!value(depth, slot)) return false;
      ws();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        ws();
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      return false;
    }
  }

  bool array(std::size_t depth) {
    if (depth > zentov::max_json_depth) return false;
    ++p_;  // '['
    ws();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      if (!value(depth, -1)) return false;
      ws();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        ws();
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      return false;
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

  static void put_utf8(std::string& s, std::uint32_t cp) {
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

  // Length of the well-formed UTF-8 sequence at p (lead byte >= 0x80), or 0.
  std::size_t utf8_seq(const char* p) const {
    const auto b0 = static_cast<unsigned char>(p[0]);
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) need = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF) { need = 3; if (b0 == 0xE0) lo = 0xA0; if (b0 == 0xED) hi = 0x9F; }
    else if (b0 >= 0xF0 && b0 <= 0xF4) { need = 4; if (b0 == 0xF0) lo = 0x90; if (b0 == 0xF4) hi = 0x8F; }
    else return 0;
    if (static_cast<std::size_t>(end_ - p) < need) return 0;
    const auto b1 = static_cast<unsigned char>(p[1]);
    if (b1 < lo || b1 > hi) return 0;
    for (std::size_t i = 2; i < need; ++i) {
      const auto b = static_cast<unsigned char>(p[i]);
      if (b < 0x80 || b > 0xBF) return 0;
    }
    return need;
  }

  // Validates the string at p_ (on its opening quote); appends its text to
  // `out` when given. Runs of plain bytes are copied in one append.
  bool string(std::string* out) {
    ++p_;
    const char* run = p_;
    for (;;) {
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (out) out->append(run, p_);
        ++p_;
        return true;
      }
      if (c < 0x20) return false;  // control characters, NUL included
      if (c < 0x80 && c != '\\') {
        ++p_;
        continue;
      }
      if (c >= 0x80) {
        const std::size_t n = utf8_seq(p_);
        if (n == 0) return false;
        p_ += n;
        continue;
      }
      // An escape.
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
            const int lo = hex4(p_ + 2);
            if (lo < 0xDC00 || lo > 0xDFFF) return false;
            p_ += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          if (out) put_utf8(*out, static_cast<std::uint32_t>(cp));
          run = p_;
          continue;
        }
        default: return false;
      }
      if (out) *out += plain;
      run = p_;
    }
  }
};

// check_callback's JSON step with the fast path first; false when the
// prototype declines (the module would then run read_json_fields).
inline bool fast_callback_fields(std::string_view body, std::array<zentov::JsonField, 6>& fields, bool& top_is_object) {
  fields = {};
  FastFields reader(body, zentov::callback_members, fields.data());
  return reader.run(top_is_object);
}

}  // namespace proto

// An independent UTF-8 decoder for the fuzz oracles: the WHATWG Encoding
// Standard's decoder, whose error handling is exactly the Unicode
// "substitution of maximal subparts" (one U+FFFD per maximal ill-formed subpart).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zentov_fuzz {

struct Decoded {
  std::u32string code_points;  // U+FFFD for each error
  bool had_error = false;
};

inline Decoded whatwg_decode(std::string_view bytes) {
  Decoded out;
  char32_t cp = 0;
  int needed = 0, seen = 0;
  unsigned char lower = 0x80, upper = 0xBF;
  for (std::size_t i = 0; i <= bytes.size(); ++i) {
    if (i == bytes.size()) {
      if (needed != 0) out.code_points.push_back(0xFFFD), out.had_error = true;
      break;
    }
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (needed == 0) {
      if (b <= 0x7F) {
        out.code_points.push_back(b);
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1, cp = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2, cp = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3, cp = b & 0x07;
      } else {
        out.code_points.push_back(0xFFFD), out.had_error = true;
      }
      continue;
    }
    if (b < lower || b > upper) {
      cp = 0, needed = 0, seen = 0, lower = 0x80, upper = 0xBF;
      out.code_points.push_back(0xFFFD), out.had_error = true;
      --i;  // the byte is looked at again as the start of something new
      continue;
    }
    lower = 0x80, upper = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    if (++seen == needed) {
      out.code_points.push_back(cp);
      cp = 0, needed = 0, seen = 0;
    }
  }
  return out;
}

inline std::string encode_utf8(std::u32string_view cps) {
  std::string s;
  for (char32_t c : cps) {
    if (c < 0x80) {
      s.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (c >> 6)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | (c >> 12)));
      s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (c >> 18)));
      s.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return s;
}

}  // namespace zentov_fuzz

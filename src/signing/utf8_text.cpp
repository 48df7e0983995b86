// UTF-8 validation and lossy decoding, both driven by one sequence scanner.
#include "signing/utf8_text.hpp"

#include <cstddef>

namespace zentov {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD

// Looks at the sequence starting at bytes[i]. Returns its length when it is
// well-formed; otherwise 0, with `subpart` set to the length of the maximal
// ill-formed subpart (the longest prefix that could still have begun a valid
// sequence, at least one byte).
std::size_t scan_sequence(std::string_view bytes, std::size_t i, std::size_t& subpart) {
  const auto lead = static_cast<unsigned char>(bytes[i]);
  if (lead < 0x80) {
    return 1;
  }

  std::size_t need = 0;
  // The allowed range of the second byte depends on the lead byte: this is
  // what rules out overlongs, surrogates and code points above U+10FFFF.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    // Stray continuation byte, C0, C1 or F5-FF: never part of anything.
    subpart = 1;
    return 0;
  }

  std::size_t have = 1;
  while (have < need && i + have < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i + have]);
    if (have == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) {
      break;
    }
    ++have;
  }
  if (have == need) {
    return need;
  }
  subpart = have;
  return 0;
}

// Length of the leading well-formed part of `bytes`.
std::size_t valid_prefix_length(std::string_view bytes) {
  std::size_t i = 0;
  std::size_t subpart = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = scan_sequence(bytes, i, subpart);
    if (len == 0) {
      break;
    }
    i += len;
  }
  return i;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i) {
  std::size_t subpart = 0;
  return scan_sequence(bytes, i, subpart);
}

bool is_valid_utf8(std::string_view bytes) {
  return valid_prefix_length(bytes) == bytes.size();
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::size_t i = valid_prefix_length(bytes);
  if (i == bytes.size()) {
    return std::string(bytes);
  }

  std::string out;
  out.reserve(bytes.size() + 2 * replacement.size());
  out.append(bytes.substr(0, i));
  std::size_t subpart = 0;
  while (i < bytes.size()) {
    const std::size_t len = scan_sequence(bytes, i, subpart);
    if (len != 0) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append(replacement);
      i += subpart;
    }
  }
  return out;
}

}  // namespace zentov

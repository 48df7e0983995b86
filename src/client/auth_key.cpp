// Reads COMMUNITY_KEY / SPONSOR_KEY style assignments out of auth_key.py text,
// and the file itself, without running any Python.
#include "client/auth_key.hpp"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "signing/utf8_text.hpp"

namespace zentov {

namespace {

// Byte length of the Unicode White_Space character at the start of `s`, or 0.
std::size_t leading_space_length(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
  if (s.size() >= 2 && b0 == 0xC2) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    if (b1 == 0x85 || b1 == 0xA0) return 2;  // U+0085, U+00A0
    return 0;
  }
  if (s.size() >= 3) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    const auto b2 = static_cast<unsigned char>(s[2]);
    if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
    if (b0 == 0xE2 && b1 == 0x80) {
      // U+2000..U+200A, U+2028, U+2029, U+202F
      if ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return 3;
      return 0;
    }
    if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Byte length of the White_Space character at the end of `s`, or 0. In valid
// UTF-8 a lead byte (C2, E1..E3) never appears inside another character, so
// matching the last two or three bytes is enough.
std::size_t trailing_space_length(std::string_view s) {
  const std::size_t n = s.size();
  if (n >= 1 && leading_space_length(s.substr(n - 1)) == 1) return 1;
  if (n >= 2 && leading_space_length(s.substr(n - 2)) == 2) return 2;
  if (n >= 3 && leading_space_length(s.substr(n - 3)) == 3) return 3;
  return 0;
}

std::string_view trim(std::string_view s) {
  while (std::size_t len = leading_space_length(s)) s.remove_prefix(len);
  while (std::size_t len = trailing_space_length(s)) s.remove_suffix(len);
  return s;
}

std::string_view strip_quotes(std::string_view v) {
  if (v.size() >= 2) {
    for (char q : {'"', '\''}) {
      if (v.front() == q && v.back() == q) return v.substr(1, v.size() - 2);
    }
  }
  return v;
}

#ifdef _WIN32
// The C runtime's descriptors: binary, so that the bytes read are the file's
// (no CRLF translation, no stop at Ctrl-Z), and not inherited by children.
constexpr int open_flags = _O_RDONLY | _O_BINARY | _O_NOINHERIT;
int read_some(int fd, char* buf, unsigned size) { return ::_read(fd, buf, size); }
int close_file(int fd) { return ::_close(fd); }
const char* error_message(int err, char* buf, std::size_t size) {
  return strerror_s(buf, size, err) == 0 ? buf : "Unknown error";
}
#else
constexpr int open_flags = O_RDONLY | O_CLOEXEC;
ssize_t read_some(int fd, char* buf, std::size_t size) { return ::read(fd, buf, size); }
int close_file(int fd) { return ::close(fd); }
// strerror_r is the GNU variant (returns char*) or the XSI one (returns int)
// depending on feature macros; these overloads accept either.
[[maybe_unused]] const char* strerror_result(const char* text, const char*) { return text; }
[[maybe_unused]] const char* strerror_result(int rc, const char* buf) {
  return rc == 0 ? buf : "Unknown error";
}
const char* error_message(int err, char* buf, std::size_t size) {
  return strerror_result(strerror_r(err, buf, size), buf);
}
#endif

std::string os_error_text(int err) {
  char buf[256] = {};
  std::string text = error_message(err, buf, sizeof buf);
  text += " (os error ";
  text += std::to_string(err);
  text += ')';
  return text;
}

FileText os_failure(int err) {
  FileText result;
  result.error = os_error_text(err);
  return result;
}

}  // namespace

std::optional<std::string> extract_assignment(std::string_view text, std::string_view name) {
  while (!text.empty()) {
    std::string_view line;
    const std::size_t lf = text.find('\n');
    if (lf == std::string_view::npos) {
      line = text;
      text = {};
    } else {
      line = text.substr(0, lf);
      text.remove_prefix(lf + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }

    line = trim(line);
    if (!line.starts_with(name)) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    return std::string(strip_quotes(trim(line.substr(eq + 1))));
  }
  return std::nullopt;
}

FileText read_text_file(const std::string& path) {
  // open() would stop at the NUL and read another file than the one named.
  if (path.find('\0') != std::string::npos) {
    FileText result;
    result.error = "path contains a NUL byte";
    return result;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), open_flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return os_failure(errno);
  }

  FileText result;
  char chunk[65536];
  for (;;) {
    const auto n = read_some(fd, chunk, sizeof chunk);
    if (n > 0) {
      result.content.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int err = errno;
      close_file(fd);
      return os_failure(err);
    }
  }
  close_file(fd);

  if (!is_valid_utf8(result.content)) {
    result.content.clear();
    result.error = "stream did not contain valid UTF-8";
    return result;
  }
  result.ok = true;
  return result;
}

std::string auth_key_unreadable_message(std::string_view path, std::string_view error) {
  std::string message = "Cannot read auth_key.py at ";
  message += path;
  message += ": ";
  message += error;
  message += ". Please pass community_key and sponsor_key manually.";
  return message;
}

}  // namespace zentov

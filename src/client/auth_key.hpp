// Reading credentials out of an auth_key.py file without executing it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zentov {

/// Value of the first line that, once trimmed of Unicode White_Space, begins
/// with `name` and holds an "=": the text after the first "=", trimmed, with
/// one pair of surrounding double (else single) quotes removed. Lines end at
/// LF; a CR right before the LF goes with it. Nothing when no line matches.
std::optional<std::string> extract_assignment(std::string_view text, std::string_view name);

/// Outcome of reading a whole file as UTF-8 text: the content, or the
/// description of why it could not be read.
struct FileText {
  bool ok = false;
  std::string content;  // when ok
  std::string error;    // when !ok: "<strerror> (os error N)", "stream did not contain valid UTF-8"
                        // or "path contains a NUL byte"
};

/// Reads the whole file at `path`; never throws for I/O failures. A path
/// holding a NUL byte is refused without opening anything.
FileText read_text_file(const std::string& path);

/// "Cannot read auth_key.py at <path>: <error>. Please pass community_key and sponsor_key manually."
std::string auth_key_unreadable_message(std::string_view path, std::string_view error);

}  // namespace zentov

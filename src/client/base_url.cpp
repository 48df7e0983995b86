// The service base URL, overridable through ZENTOV_PAY_BASE_URL.
#include "client/base_url.hpp"

#include <cstdlib>

#include "signing/utf8_text.hpp"

namespace zentov {

std::string base_url() {
  const char* value = std::getenv("ZENTOV_PAY_BASE_URL");
  if (value != nullptr) {
    const std::string_view text(value);
    if (is_valid_utf8(text)) {
      return std::string(text);
    }
  }
  return std::string(default_origin);
}

}  // namespace zentov

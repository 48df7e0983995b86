// Turns OpenSSL's thread-local error queue into a Panic message.
#include "signing/openssl_error.hpp"

#include <openssl/err.h>

#include <string>

#include "signing/panic.hpp"

namespace zentov {

void throw_openssl_failure(const char* what) {
  std::string msg = what;
  const char* sep = ": ";
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    msg += sep;
    msg += buf;
    sep = "; ";
  }
  if (*sep == ':') msg += ": no OpenSSL error recorded";
  throw Panic(msg);
}

}  // namespace zentov

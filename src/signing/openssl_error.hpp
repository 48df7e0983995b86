// The one funnel for OpenSSL failures.
#pragma once

namespace zentov {

/// Reads and clears OpenSSL's error queue and throws Panic("<what>: <errors>").
[[noreturn]] void throw_openssl_failure(const char* what);

}  // namespace zentov

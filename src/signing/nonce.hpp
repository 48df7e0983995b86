// Per-request freshness values: the timestamp and the nonce.
#pragma once

#include <string>

namespace zentov {

/// Whole seconds since the Unix epoch in decimal (fraction dropped).
/// Throws Panic when the clock reads a time before the epoch.
std::string request_timestamp();

/// 16 bytes from the CSPRNG (OpenSSL's per-thread DRBG, seeded and reseeded
/// from the OS) as 32 lower-case hex characters. Throws Panic on failure.
std::string generate_nonce();

}  // namespace zentov

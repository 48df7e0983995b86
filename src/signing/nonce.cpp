// Wall-clock timestamp and random nonce for each request.
#include "signing/nonce.hpp"

#include <openssl/rand.h>

#include <chrono>
#include <cstdio>

#include "signing/hex.hpp"
#include "signing/openssl_error.hpp"
#include "signing/panic.hpp"

namespace zentov {

// duration_cast truncates toward zero, so 1.9 s after the epoch gives "1".
std::string request_timestamp() {
  using namespace std::chrono;
  const auto since_epoch = system_clock::now().time_since_epoch();
  if (since_epoch < system_clock::duration::zero()) {
    // The message reports the distance, e.g. 2.5 s before the epoch prints "by 2.500000 s".
    const double before = duration<double>(-since_epoch).count();
    char buf[128];
    std::snprintf(buf, sizeof buf, "system clock is set before the Unix epoch (by %.6f s)", before);
    throw Panic(buf);
  }
  return std::to_string(duration_cast<seconds>(since_epoch).count());
}

std::string generate_nonce() {
  unsigned char bytes[16];
  // A failed RAND_bytes throws rather than letting unfilled bytes become a nonce.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw_openssl_failure("RAND_bytes");
  return hex_encode(bytes);
}

}  // namespace zentov

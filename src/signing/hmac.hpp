// HMAC-SHA-256 signatures in lower-case hex, on OpenSSL 3's EVP_MAC.
#pragma once

#include <memory>
#include <string>
#include <string_view>

struct evp_mac_ctx_st;

namespace zentov {

/// A MAC context keyed once; every sign() duplicates it and feeds the
/// message, so the key schedule is not redone per call. Thread-safe for
/// concurrent sign() calls (the keyed context is only read).
class HmacKey {
 public:
  explicit HmacKey(std::string_view key);
  /// 64 lower-case hex characters: HMAC-SHA-256 of the message's bytes.
  [[nodiscard]] std::string sign(std::string_view message) const;

 private:
  struct Free {
    void operator()(evp_mac_ctx_st* ctx) const noexcept;
  };
  std::unique_ptr<evp_mac_ctx_st, Free> keyed_;
};

/// One-shot HMAC-SHA-256 of `message` under `key`, in lower-case hex.
std::string hmac_sign(std::string_view key, std::string_view message);

/// True when both texts have the same length and bytes; the time taken
/// depends only on the length, not on where they differ.
bool signatures_equal(std::string_view expected, std::string_view given) noexcept;

}  // namespace zentov

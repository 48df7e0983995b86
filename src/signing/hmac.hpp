// HMAC-SHA-256 signatures in lower-case hex, on OpenSSL 3's EVP digests.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace zentov {

/// HMAC-SHA-256 under one key, absorbed once into two SHA-256 midstates (the
/// key block XOR ipad, and XOR opad) that every call copies and finishes.
/// Thread-safe: the midstates are only read after construction; each thread
/// copies them into a context of its own.
class HmacKey {
 public:
  explicit HmacKey(std::string_view key);
  /// 64 lower-case hex characters: HMAC-SHA-256 of the message's bytes.
  [[nodiscard]] std::string sign(std::string_view message) const;
  /// True when `signature` is sign(message), compared as signatures_equal does.
  [[nodiscard]] bool verify(std::string_view message, std::string_view signature) const;

 private:
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const noexcept;
  };
  using Context = std::unique_ptr<evp_md_ctx_st, Free>;
  [[nodiscard]] std::array<unsigned char, 32> digest(std::string_view message) const;

  Context inner_;  // SHA-256 having absorbed the key block XOR 0x36
  Context outer_;  // SHA-256 having absorbed the key block XOR 0x5C
};

/// One-shot HMAC-SHA-256 of `message` under `key`, in lower-case hex.
std::string hmac_sign(std::string_view key, std::string_view message);

/// True when both texts have the same length and bytes; the time taken
/// depends only on the length, not on where they differ.
bool signatures_equal(std::string_view expected, std::string_view given) noexcept;

}  // namespace zentov

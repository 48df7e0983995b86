// HMAC-SHA-256 (RFC 2104) over EVP digest contexts: SHA-256 fetched once per
// process, the padded key absorbed once per key, its midstates copied per call.
#include "signing/hmac.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>

#include "signing/hex.hpp"
#include "signing/openssl_error.hpp"

namespace zentov {
namespace {

const EVP_MD* sha256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);  // kept for the process
  if (md == nullptr) throw_openssl_failure("EVP_MD_fetch(SHA256)");
  return md;
}

void check(int rc, const char* what) {
  if (rc != 1) throw_openssl_failure(what);
}

/// A key block on the stack, wiped however the scope is left.
struct KeyBlock {
  unsigned char bytes[64] = {};  // SHA-256's block size
  ~KeyBlock() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

}  // namespace

void HmacKey::Free::operator()(evp_md_ctx_st* ctx) const noexcept { EVP_MD_CTX_free(ctx); }

HmacKey::HmacKey(std::string_view key) : inner_(EVP_MD_CTX_new()), outer_(EVP_MD_CTX_new()) {
  if (!inner_ || !outer_) throw_openssl_failure("EVP_MD_CTX_new");
  KeyBlock block;
  if (key.size() > sizeof block.bytes) {
    check(EVP_Digest(key.data(), key.size(), block.bytes, nullptr, sha256(), nullptr), "EVP_Digest");
  } else {
    std::copy(key.begin(), key.end(), block.bytes);
  }
  for (auto [ctx, pad] : {std::pair{inner_.get(), 0x36}, std::pair{outer_.get(), 0x5C}}) {
    KeyBlock padded;
    for (std::size_t i = 0; i < sizeof padded.bytes; ++i) padded.bytes[i] = block.bytes[i] ^ pad;
    check(EVP_DigestInit_ex(ctx, sha256(), nullptr), "EVP_DigestInit_ex");
    check(EVP_DigestUpdate(ctx, padded.bytes, sizeof padded.bytes), "EVP_DigestUpdate");
  }
}

std::array<unsigned char, 32> HmacKey::digest(std::string_view message) const {
  // The midstates are only copied from, into the calling thread's own
  // context, which every call overwrites from the start.
  thread_local const Context scratch(EVP_MD_CTX_new());
  EVP_MD_CTX* ctx = scratch.get();
  if (ctx == nullptr) throw_openssl_failure("EVP_MD_CTX_new");
  std::array<unsigned char, 32> out{};
  check(EVP_MD_CTX_copy_ex(ctx, inner_.get()), "EVP_MD_CTX_copy_ex");
  check(EVP_DigestUpdate(ctx, message.data(), message.size()), "EVP_DigestUpdate");
  check(EVP_DigestFinal_ex(ctx, out.data(), nullptr), "EVP_DigestFinal_ex");
  check(EVP_MD_CTX_copy_ex(ctx, outer_.get()), "EVP_MD_CTX_copy_ex");
  check(EVP_DigestUpdate(ctx, out.data(), out.size()), "EVP_DigestUpdate");
  check(EVP_DigestFinal_ex(ctx, out.data(), nullptr), "EVP_DigestFinal_ex");
  return out;
}

std::string HmacKey::sign(std::string_view message) const { return hex_encode(digest(message)); }

bool HmacKey::verify(std::string_view message, std::string_view signature) const {
  std::array<char, 64> expected;
  hex_encode_to(digest(message), expected.data());
  return signatures_equal(std::string_view(expected.data(), expected.size()), signature);
}

std::string hmac_sign(std::string_view key, std::string_view message) { return HmacKey(key).sign(message); }

bool signatures_equal(std::string_view expected, std::string_view given) noexcept {
  return expected.size() == given.size() && CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

}  // namespace zentov

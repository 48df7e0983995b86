// HMAC-SHA-256 through EVP_MAC: algorithm fetched once per process, one
// keyed context per key, duplicated per message.
#include "signing/hmac.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "signing/hex.hpp"
#include "signing/openssl_error.hpp"

namespace zentov {
namespace {

EVP_MAC* hmac_algorithm() {
  // Fetched once, kept for the process.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) throw_openssl_failure("EVP_MAC_fetch(HMAC)");
  return mac;
}

}  // namespace

void HmacKey::Free::operator()(evp_mac_ctx_st* ctx) const noexcept { EVP_MAC_CTX_free(ctx); }

HmacKey::HmacKey(std::string_view key) : keyed_(EVP_MAC_CTX_new(hmac_algorithm())) {
  if (!keyed_) throw_openssl_failure("EVP_MAC_CTX_new");
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  // An empty key still needs a non-null pointer to count as "set".
  static const unsigned char empty = 0;
  const auto* bytes = key.empty() ? &empty : reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_MAC_init(keyed_.get(), bytes, key.size(), params) != 1) throw_openssl_failure("EVP_MAC_init");
}

std::string HmacKey::sign(std::string_view message) const {
  std::unique_ptr<evp_mac_ctx_st, Free> ctx(EVP_MAC_CTX_dup(keyed_.get()));
  if (!ctx) throw_openssl_failure("EVP_MAC_CTX_dup");
  if (EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    throw_openssl_failure("EVP_MAC_update");
  }
  unsigned char out[32];
  size_t len = 0;
  if (EVP_MAC_final(ctx.get(), out, &len, sizeof out) != 1 || len != sizeof out) {
    throw_openssl_failure("EVP_MAC_final");
  }
  return hex_encode(out);
}

std::string hmac_sign(std::string_view key, std::string_view message) { return HmacKey(key).sign(message); }

bool signatures_equal(std::string_view expected, std::string_view given) noexcept {
  return expected.size() == given.size() && CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

}  // namespace zentov

/*
 * Computes a raw HMAC in one OpenSSL call and compares byte strings in constant time; a MAC check
 * would use the first, then the second.
 */
#include "crypto/hmac.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace crypto {

base::Result<std::string> hmac(HmacHash hash, std::string_view key, std::string_view data) {
  const EVP_MD* md = hash == HmacHash::Sha1 ? EVP_sha1() : EVP_sha256();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A null key pointer is refused by OpenSSL even with length 0.
  static const unsigned char kEmpty = 0;
  const void* k = key.empty() ? &kEmpty : static_cast<const void*>(key.data());
  if (!HMAC(md, k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
            out, &len))
    return base::fail("hmac: OpenSSL failed to compute the MAC");
  // len is set by the hash: 20 bytes for SHA-1, 32 for SHA-256.
  return std::string(reinterpret_cast<const char*>(out), len);
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same count from both inputs, so the sizes must match first.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace crypto

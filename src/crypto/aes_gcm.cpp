/*
 * Seals and opens messages with OpenSSL's EVP interface, one fresh cipher context per call. Both
 * directions check the key and nonce sizes first and use the same layout, ciphertext then tag, so
 * the output of one is the input of the other. The nonce is not part of that output: the caller
 * has to keep it for opening.
 */
#include "crypto/aes_gcm.h"

#include <memory>

#include <openssl/evp.h>

namespace crypto {

namespace {

using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// OpenSSL receives only pointers for the key and nonce, so a shorter buffer would be read past its
// end without this check.
base::Status checkSizes(std::string_view key, std::string_view nonce) {
  if (key.size() != 32) return base::fail("aes-gcm: key must be 32 bytes");
  if (nonce.size() != kGcmNonceSize) return base::fail("aes-gcm: nonce must be 12 bytes");
  return {};
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

// A nonce must not be used twice with the same key, since GCM loses both secrecy and authenticity
// then; nothing here tracks nonces.
base::Result<std::string> aes256GcmSeal(std::string_view key, std::string_view nonce, std::string_view plaintext) {
  if (auto r = checkSizes(key, nonce); !r) return std::unexpected(r.error());
  CtxPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // GCM does not pad, so the ciphertext is as long as the plaintext and the tag starts right after
  // it.
  std::string out(plaintext.size() + kGcmTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0, fin = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o, &len, bytes(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize, o + plaintext.size()) != 1)
    return base::fail("aes-gcm: seal failed");
  return out;
}

base::Result<std::string> aes256GcmOpen(std::string_view key, std::string_view nonce, std::string_view sealed) {
  if (auto r = checkSizes(key, nonce); !r) return std::unexpected(r.error());
  // Keeps the subtraction below from wrapping. Exactly 16 bytes is valid and opens to an empty
  // text.
  if (sealed.size() < kGcmTagSize) return base::fail("aes-gcm: message shorter than its tag");
  const size_t n = sealed.size() - kGcmTagSize;
  std::string tag(sealed.substr(n));
  CtxPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out(n, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0, fin = 0;
  // The tag must be set before the final call, which is where it is verified. Bytes already
  // decrypted into out are unauthenticated until then, so they are returned only after it
  // succeeds.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), o, &len, bytes(sealed), static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), o + len, &fin) != 1)
    return base::fail("cipher: message authentication failed");
  return out;
}

}  // namespace crypto

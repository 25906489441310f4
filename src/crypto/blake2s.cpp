/*
 * Wraps an OpenSSL digest context whose ok flag carries any failure forward. The constructor and
 * update() cannot report errors, so they record them there and finish() returns them.
 */
#include "crypto/blake2s.h"

#include <openssl/evp.h>

namespace crypto {

struct Blake2s256::Impl {
  EVP_MD* md = nullptr;
  EVP_MD_CTX* ctx = nullptr;
  bool ok = false;
};

Blake2s256::Blake2s256() : impl_(new Impl) {
  // The fetch gives null when no loaded provider offers the algorithm; ok then stays false.
  impl_->md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  impl_->ctx = EVP_MD_CTX_new();
  impl_->ok = impl_->md && impl_->ctx && EVP_DigestInit_ex(impl_->ctx, impl_->md, nullptr) == 1;
}

Blake2s256::~Blake2s256() {
  EVP_MD_CTX_free(impl_->ctx);
  EVP_MD_free(impl_->md);
  delete impl_;
}

void Blake2s256::update(std::string_view bytes) {
  if (impl_->ok) impl_->ok = EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size()) == 1;
}

base::Result<std::array<uint8_t, 32>> Blake2s256::finish() {
  std::array<uint8_t, 32> out{};
  unsigned len = 0;
  if (!impl_->ok || EVP_DigestFinal_ex(impl_->ctx, out.data(), &len) != 1 || len != out.size())
    return base::fail("BLAKE2s-256 is not available");
  // The context is finalized, so later update() calls do nothing and a second finish() fails.
  impl_->ok = false;
  return out;
}

}  // namespace crypto

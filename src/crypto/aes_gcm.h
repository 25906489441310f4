#pragma once
// AES-256 in GCM mode with a 12-byte nonce and a 16-byte tag, no
// additional data.

#include <string>
#include <string_view>

#include "base/error.h"

namespace crypto {

inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;

// Ciphertext followed by the tag.
base::Result<std::string> aes256GcmSeal(std::string_view key, std::string_view nonce, std::string_view plaintext);
// Opens ciphertext followed by the tag; a wrong key or a changed byte fails.
base::Result<std::string> aes256GcmOpen(std::string_view key, std::string_view nonce, std::string_view sealed);

}  // namespace crypto

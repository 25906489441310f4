#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace crypto {

// Standard base64 with padding.
std::string base64Encode(std::string_view bytes);
// Strict standard base64 (padding required, no blanks).
base::Result<std::string> base64Decode(std::string_view text);

using Key32 = std::array<uint8_t, 32>;
// A WireGuard key: standard base64 of exactly 32 bytes.
base::Result<Key32> parseWgKey(std::string_view text);
std::string wgKeyString(const Key32& key);
// The public half of a WireGuard (X25519) private key.
base::Result<Key32> wgPublicKey(const Key32& privateKey);

}  // namespace crypto

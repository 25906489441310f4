#pragma once
// HMAC over OpenSSL, and a comparison of secrets whose time does not depend
// on where the inputs differ.

#include <string>
#include <string_view>

#include "base/error.h"

namespace crypto {

enum class HmacHash { Sha1, Sha256 };

// The raw MAC of `data` under `key`.
base::Result<std::string> hmac(HmacHash hash, std::string_view key, std::string_view data);

// True when both texts are equal. Only the lengths may leak through timing.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace crypto

#pragma once
// MurmurHash3, x64 128-bit variant (Austin Appleby's reference algorithm).

#include <array>
#include <cstdint>
#include <string_view>

namespace service {

// The two 64-bit halves in the order the reference writes them (h1, h2).
std::array<uint64_t, 2> murmur3x64_128(std::string_view data, uint32_t seed = 0);

}  // namespace service

#pragma once
// UUID texts as bytes.

#include <array>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace base {

using UuidBytes = std::array<std::uint8_t, 16>;

// The 16 bytes of a UUID text in a Windows GUID's memory layout: the first
// group reversed, the second and third swapped, the rest as written. The
// four separators are skipped without being checked.
Result<UuidBytes> UUIDv4StringToByteArray(std::string_view uuid);

}  // namespace base

#pragma once
// Permission bits of files and folders, shared by both programs.

#include <cstdint>
#include <string>

#include "base/error.h"

namespace base {

// Sets `name`'s permission bits to `mode` unless its mode word already equals
// `mode`. The mode word of a folder (or any non-regular file) carries its
// type, so such a path always gets the bits set; a regular file whose
// permission bits (with setuid/setgid/sticky) equal `mode` is left alone.
// On Windows only the owner-write bit matters (clear: read-only).
Status EnsureFilePermissions(const std::string& name, std::uint32_t mode);

}  // namespace base

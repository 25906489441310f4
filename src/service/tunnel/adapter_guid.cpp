/*
 * Derives a GUID from an adapter name by hashing a fixed label, the name's length and the
 * normalised name. Changing any of these inputs, or their order, gives existing names a different
 * GUID.
 */
#include "service/tunnel/adapter_guid.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "crypto/blake2s.h"
#include "crypto/unicode.h"

namespace service {

base::Result<platform::Guid> corvelGUID(const std::string& adapterName) {
  // Normalised first, so that composed and decomposed spellings of the same accented letter give
  // one GUID.
  auto name = crypto::nfc(adapterName);
  if (!name) return std::unexpected(name.error());
  crypto::Blake2s256 h;
  h.update("Fixed WireGuard Corvel GUID v1");
  uint64_t n = name->size();
  uint32_t len = n > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                          : static_cast<uint32_t>(n);
  // Little-endian whatever the host's byte order: a length of 300 (0x12C) becomes 2C 01 00 00.
  char le[4] = {static_cast<char>(len), static_cast<char>(len >> 8), static_cast<char>(len >> 16),
                static_cast<char>(len >> 24)};
  h.update(std::string_view(le, 4));
  h.update(*name);
  auto digest = h.finish();
  if (!digest) return std::unexpected(digest.error());
  // The digest's first 16 bytes are the GUID structure as laid out in memory.
  platform::Guid g;
  std::copy_n(digest->begin(), 16, g.bytes.begin());
  return g;
}

}  // namespace service

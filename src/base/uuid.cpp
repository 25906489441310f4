/*
 * Parses a 36-character UUID text into 16 bytes, then reorders the first eight. hexByte() turns
 * each digit pair into a byte, and the first bad digit ends the parse with its error.
 */
#include "base/uuid.h"

#include <fmt/format.h>

#include <algorithm>

namespace base {

namespace {

Result<std::uint8_t> hexByte(char hi, char lo) {
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  int h = nib(hi), l = nib(lo);
  if (h < 0) return fail(fmt::format("encoding/hex: invalid byte: U+{:04X} '{}'", std::uint8_t(hi), hi));
  if (l < 0) return fail(fmt::format("encoding/hex: invalid byte: U+{:04X} '{}'", std::uint8_t(lo), lo));
  return std::uint8_t(h << 4 | l);
}

}  // namespace

Result<UuidBytes> UUIDv4StringToByteArray(std::string_view uuid) {
  if (uuid.size() != 36) return fail("invalid UUID");
  UuidBytes out{};
  // Byte positions in the text: groups of 8, 4, 4, 4 and 12 digits, one
  // separator before each group but the first.
  static constexpr std::array<int, 5> groupLen = {4, 2, 2, 2, 6};
  // pos walks the text and b the output; 32 digits plus 4 skipped separators use exactly the 36
  // characters checked above.
  size_t pos = 0, b = 0;
  for (size_t g = 0; g < groupLen.size(); ++g) {
    if (g > 0) ++pos;
    for (int i = 0; i < groupLen[g]; ++i, pos += 2) {
      auto v = hexByte(uuid[pos], uuid[pos + 1]);
      if (!v) return std::unexpected(v.error());
      out[b++] = *v;
    }
  }
  // Text starting 00112233-4455-6677 is stored as 33 22 11 00 55 44 77 66.
  std::reverse(out.begin(), out.begin() + 4);
  std::swap(out[4], out[5]);
  std::swap(out[6], out[7]);
  return out;
}

}  // namespace base

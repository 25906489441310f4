/*
 * Converts addresses, prefixes and GUIDs between text and binary values. The parsers return
 * nullopt for text they reject, spaces around a value included, and IPv4Prefix::parse relies on
 * IPv4::parse for its address.
 */
#include "platform/types.h"

#include <charconv>
#include <fmt/format.h>

namespace platform {

std::optional<IPv4> IPv4::parse(std::string_view text) {
  uint32_t v = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
    // No signs, no leading zeros beyond a single "0", at most three digits.
    const char* start = p;
    unsigned octet = 0;
    auto r = std::from_chars(p, end, octet);
    // The length test rejects "0001", the value test 256; a number too large for the type shows up
    // in ec.
    if (r.ec != std::errc{} || r.ptr == start || r.ptr - start > 3 || octet > 255) return std::nullopt;
    if (*start == '0' && r.ptr - start > 1) return std::nullopt;
    p = r.ptr;
    v = (v << 8) | octet;
  }
  if (p != end) return std::nullopt;
  return IPv4{v};
}

std::string IPv4::str() const {
  return fmt::format("{}.{}.{}.{}", value >> 24, (value >> 16) & 0xff, (value >> 8) & 0xff, value & 0xff);
}

std::optional<IPv4Prefix> IPv4Prefix::parse(std::string_view text) {
  auto slash = text.find('/');
  // Without a slash the count is npos, which takes the whole text.
  auto a = IPv4::parse(text.substr(0, slash));
  if (!a) return std::nullopt;
  if (slash == std::string_view::npos) return IPv4Prefix{*a, 32};
  auto b = text.substr(slash + 1);
  unsigned bits = 0;
  auto r = std::from_chars(b.data(), b.data() + b.size(), bits);
  if (b.empty() || r.ec != std::errc{} || r.ptr != b.data() + b.size() || bits > 32) return std::nullopt;
  return IPv4Prefix{*a, static_cast<uint8_t>(bits)};
}

std::string IPv4Prefix::str() const { return fmt::format("{}/{}", addr.str(), bits); }

// Shifting 32 bits by 32 is undefined, so /0 is handled apart; /24 gives 0xffffff00.
static uint32_t maskOf(uint8_t bits) { return bits == 0 ? 0 : ~uint32_t{0} << (32 - bits); }

IPv4Prefix IPv4Prefix::masked() const { return {IPv4{addr.value & maskOf(bits)}, bits}; }

bool IPv4Prefix::contains(IPv4 a) const { return (a.value & maskOf(bits)) == (addr.value & maskOf(bits)); }

std::string Guid::str() const {
  const auto& b = bytes;
  // The low byte comes first in memory: 78 56 34 12 prints as 12345678.
  uint32_t d1 = b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24;
  uint16_t d2 = static_cast<uint16_t>(b[4] | b[5] << 8);
  uint16_t d3 = static_cast<uint16_t>(b[6] | b[7] << 8);
  return fmt::format("{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}", d1, d2, d3, b[8],
                     b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

std::optional<Guid> Guid::parse(std::string_view t) {
  // The braces are optional, but must come as a pair.
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
  if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return std::nullopt;
  std::string hex;
  for (char c : t)
    if (c != '-') hex += c;
  std::array<uint8_t, 16> raw{};
  for (size_t i = 0; i < 16; ++i) {
    unsigned v = 0;
    auto r = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, v, 16);
    if (r.ec != std::errc{} || r.ptr != hex.data() + 2 * i + 2) return std::nullopt;
    raw[i] = static_cast<uint8_t>(v);
  }
  // Text order is big-endian for the first three fields.
  Guid g;
  g.bytes = raw;
  // The last eight bytes have the same order in text and memory and stay put.
  std::swap(g.bytes[0], g.bytes[3]);
  std::swap(g.bytes[1], g.bytes[2]);
  std::swap(g.bytes[4], g.bytes[5]);
  std::swap(g.bytes[6], g.bytes[7]);
  return g;
}

}  // namespace platform

#pragma once
// Value types shared by the host-service interfaces.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

using Luid = uint64_t;

// IPv4 address in host byte order.
struct IPv4 {
  uint32_t value = 0;
  static std::optional<IPv4> parse(std::string_view text);
  std::string str() const;
  auto operator<=>(const IPv4&) const = default;
};

struct IPv4Prefix {
  IPv4 addr;
  uint8_t bits = 32;
  // "a.b.c.d/n" or a bare address (taken as /32).
  static std::optional<IPv4Prefix> parse(std::string_view text);
  std::string str() const;
  IPv4Prefix masked() const;
  bool contains(IPv4 a) const;
  auto operator<=>(const IPv4Prefix&) const = default;
};

// A Windows GUID, stored as its in-memory layout (first three fields
// little-endian).
struct Guid {
  std::array<uint8_t, 16> bytes{};
  // "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" in upper case, as Windows writes it.
  std::string str() const;
  static std::optional<Guid> parse(std::string_view text);
  auto operator<=>(const Guid&) const = default;
};

}  // namespace platform

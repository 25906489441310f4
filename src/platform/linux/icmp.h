#pragma once
// IPv4 ICMP echo on Linux: unprivileged datagram ICMP sockets where
// net.ipv4.ping_group_range allows them, raw sockets otherwise.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/signal.h"
#include "platform/icmp.h"

namespace platform::linux_ {

enum class IcmpSocketKind { Auto, Datagram, Raw };

struct IcmpSettings {
  // Auto: datagram, falling back to raw when the kernel refuses it.
  IcmpSocketKind kind = IcmpSocketKind::Auto;
  // How long an echo of a run waits for its reply (never past the run's own time-out).
  std::chrono::milliseconds echoTimeout{10000};
  // Echo data after the ICMP header; at least 8 (the run's cookie).
  size_t payloadBytes = 56;
};

// The cause of an echo that got no reply in time.
inline constexpr const char* kEchoTimedOut = "echo timed out";

// Thread-safe: every run has its own socket, identifier and cookie.
class IcmpPinger : public Pinger {
 public:
  explicit IcmpPinger(IcmpSettings settings = {});

  // Options as the interface says; each echo also waits at most the
  // `echoTimeout` setting. A run that ends gives its statistics.
  base::Result<PingStats> Ping(IPv4 target, const PingOptions& opts, base::Signal cancel) override;
  // An error for which `e.is(kEchoTimedOut)` holds when no reply came in time.
  base::Result<std::chrono::nanoseconds> Echo(IPv4 target, std::chrono::milliseconds timeout) override;

  const IcmpSettings& settings() const { return settings_; }

 private:
  IcmpSettings settings_;
};

std::shared_ptr<Pinger> makeIcmpPinger(IcmpSettings settings = {});

// Packet helpers, apart from the socket so they can be checked on their own.
namespace icmp {

// The Internet checksum (RFC 1071).
uint16_t checksum(std::span<const uint8_t> data);

std::vector<uint8_t> buildEchoRequest(uint16_t id, uint16_t seq, std::span<const uint8_t> payload);

struct ParsedEcho {
  uint16_t id = 0;
  uint16_t seq = 0;
  size_t icmpBytes = 0;
  std::span<const uint8_t> payload;
};
// An echo reply as the socket returns it: after an IPv4 header for raw
// sockets, bare for datagram sockets. Nullopt for anything else or anything
// malformed (bad lengths, bad checksum).
std::optional<ParsedEcho> parseEchoReply(std::span<const uint8_t> packet, bool withIpHeader);

}  // namespace icmp

}  // namespace platform::linux_

#pragma once
// The scripted ICMP pinger: each target answers as SimMachine::pingTargets
// says (an unknown target never answers), after real waits of its round-trip
// time, and counts the requests it got. Faults: "icmp.Ping", "icmp.Echo".

#include <memory>

#include "platform/icmp.h"
#include "platform/sim/sim_host.h"

namespace platform::sim {

class SimPinger : public Pinger {
 public:
  explicit SimPinger(std::weak_ptr<SimHost> host) : host_(std::move(host)) {}
  base::Result<PingStats> Ping(IPv4 target, const PingOptions& opts, base::Signal cancel) override;
  base::Result<std::chrono::nanoseconds> Echo(IPv4 target, std::chrono::milliseconds timeout) override;

 private:
  // Counts one request; the round-trip time when it is answered.
  std::optional<std::chrono::nanoseconds> send(SimHost& h, IPv4 target);
  std::weak_ptr<SimHost> host_;
};

// The ICMP message size of a reply (8-byte header, 32 bytes of data).
inline constexpr int kSimEchoReplyBytes = 40;

}  // namespace platform::sim

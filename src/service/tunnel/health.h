#pragma once
// The tunnel's health: each tier's state as the adapter reports it, the
// one-shot pings after a set-up and the continuous pings.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/random.h"
#include "base/task_group.h"
#include "net/runtime.h"
#include "platform/icmp.h"
#include "service/records/config.h"
#include "service/tunnel/endpoints.h"

namespace service {

class WgClient;

struct ServiceTunnelHealth {
  std::string serviceTunnelID;
  std::string health;  // "Healthy", "PartiallyHealthy", "Unhealthy"
  std::vector<EndUserAcTunnelStatus> tiers;
};

// Each tier's state as the adapter reports it.
base::Result<std::vector<EndUserAcTunnelStatus>> getAllTunnelStatus(WgClient& wg, const std::string& deviceName,
                                                                    const EndUserServiceTunnelConfig* tunnel);
// Healthy when every tier with a status is, partly when some are.
base::Result<ServiceTunnelHealth> getServiceTunnelHealthStatus(WgClient& wg, const std::string& deviceName,
                                                               const EndUserServiceTunnelConfig* tunnel);

struct PingSettings {
  int count = 12;
  std::chrono::milliseconds interval{1000};
  std::chrono::milliseconds timeout{12000};
  // Continuous pings: random wait before each request, one log line per period.
  std::chrono::milliseconds jitterMax{2000};
  std::chrono::seconds logEvery{120};
  std::chrono::milliseconds retryPause{1000};
  // The jitter's draws (none: the system's).
  base::RandomSource random;
};

// The pings through the tunnel. Their slice of the manager's state: the
// asked interval and the running continuous pings.
class TunnelPings {
 public:
  struct Slice {
    uint8_t interval = 0;
    // Stopping the group cancels and joins them.
    std::unique_ptr<base::TaskGroup> running;
  };

  // `runtime` (may be none) runs the one-shot pings on its blocking pool.
  TunnelPings(std::shared_ptr<platform::Pinger> pinger, net::RuntimePtr runtime, PingSettings settings)
      : pinger_(std::move(pinger)), runtime_(std::move(runtime)), settings_(settings) {}

  // Pings every tier in parallel and returns when all are done.
  void pingAll(const std::vector<AccessTier>& tiers) const;
  // Starts one continuous ping per tier of `tunnel` (none: it starts with
  // the next tunnel), replacing those running.
  void lockedStart(Slice& s, const EndUserServiceTunnelConfig* tunnel) const;
  // The pings read no guarded state, so joining them under the lock is
  // safe; they end as soon as their stop signal closes.
  static void lockedStop(Slice& s);

 private:
  void pingOne(const AccessTier& tier) const;

  std::shared_ptr<platform::Pinger> pinger_;
  net::RuntimePtr runtime_;
  PingSettings settings_;
};

}  // namespace service

// Tunnel status, peer health, and the pings through the tunnel.
#include "service/tunnel/health.h"

#include "base/crash.h"
#include "base/log.h"
#include "base/ratelimit.h"
#include "base/timetext.h"
#include "crypto/base64.h"
#include "service/tunnel/parallel.h"
#include "service/tunnel/wgclient.h"

namespace service {

// Walks the configured tiers, not the adapter's peers, so the result has one row per tier in
// configuration order. Peers without a configured tier do not show up. Fails when the device can't
// be read or there is no tunnel.
base::Result<std::vector<EndUserAcTunnelStatus>> getAllTunnelStatus(WgClient& wg, const std::string& deviceName,
                                                                    const EndUserServiceTunnelConfig* tunnel) {
  auto dev = wg.Device(deviceName);
  if (!dev) return std::unexpected(dev.error());
  if (!tunnel) return base::fail("no end user tunnel config");

  std::vector<EndUserAcTunnelStatus> out;
  for (const auto& tier : items(tunnel->AccessTiers)) {
    EndUserAcTunnelStatus st;
    st.AccessTierID = tier.AccessTierID;
    st.WireguardPublicKey = tier.WireguardPublicKey;
    // The configuration holds the key as text, so the peer's binary key is encoded before the two
    // are compared.
    auto peer = std::find_if(dev->peers.begin(), dev->peers.end(), [&](const platform::WgPeerState& p) {
      return crypto::wgKeyString(p.publicKey) == tier.WireguardPublicKey;
    });
    // A tier the adapter doesn't know still gets a row: its tunnel address and CIDRs come from the
    // configuration, and it counts as unhealthy.
    if (peer == dev->peers.end()) {
      st.Endpoint = tier.TunnelIPAddress;
      st.AllowedIPs = fmt::format("{}", fmt::join(items(tier.CIDRs), ","));
      st.Healthy = false;
      out.push_back(std::move(st));
      continue;
    }
    st.Endpoint = peer->endpoint ? fmt::format("{}:{}", peer->endpoint->addr.str(), peer->endpoint->port) : "";
    std::vector<std::string> ips;
    for (const auto& p : peer->allowedIPs) ips.push_back(p.str());
    st.AllowedIPs = fmt::format("{}", fmt::join(ips, ","));
    st.LatestHandshake = base::timeText(peer->lastHandshake);
    st.Transfer = fmt::format("{} received, {} sent", peer->rxBytes, peer->txBytes);
    // Judged by the byte counters alone, not by the handshake's age. A peer with 0 bytes received
    // and 148 sent is unhealthy.
    st.Healthy = peer->rxBytes > 0 && peer->txBytes > 0;
    LOG_INFO("status of the tunnel:{} endpoint:{}", *st.Healthy, st.Endpoint);
    out.push_back(std::move(st));
  }
  LOG_INFO("tunnel stats:[{}]", fmt::join(out, " "));
  return out;
}

// Folds the rows into one word. One healthy and one unhealthy tier give "PartiallyHealthy"; no
// healthy tier, or no tier at all, gives "Unhealthy".
base::Result<ServiceTunnelHealth> getServiceTunnelHealthStatus(WgClient& wg, const std::string& deviceName,
                                                               const EndUserServiceTunnelConfig* tunnel) {
  auto list = getAllTunnelStatus(wg, deviceName, tunnel);
  if (!list) return std::unexpected(list.error());
  bool anyHealthy = false, anyUnhealthy = false;
  for (const auto& s : *list) {
    if (!s.Healthy) continue;
    if (*s.Healthy)
      anyHealthy = true;
    else
      anyUnhealthy = true;
  }
  std::string health = anyHealthy ? (anyUnhealthy ? "PartiallyHealthy" : "Healthy") : "Unhealthy";
  // `tunnel` can't be null here, as getAllTunnelStatus() fails without one.
  return ServiceTunnelHealth{tunnel->ServiceTunnelID, health, std::move(*list)};
}

void TunnelPings::pingAll(const std::vector<AccessTier>& tiers) const {
  if (runtime_) {
    PoolTasks pings(runtime_->blocking());
    // Each task owns a copy of its tier but uses `this` directly, so the wait below must not be
    // dropped.
    for (const auto& t : tiers) pings.post([this, t] { base::panicCrash([&] { pingOne(t); }); });
    pings.wait();
  } else {
    // No runtime to wait on: one after another.
    for (const auto& t : tiers) base::panicCrash([&] { pingOne(t); });
  }
  LOG_INFO("ping all access tiers done");
}

// The outcome goes to the log only, so a tier that can't be reached doesn't affect the others.
void TunnelPings::pingOne(const AccessTier& tier) const {
  const std::string& ip = tier.TunnelIPAddress;
  LOG_INFO("start ping for access tier, ip:{}", ip);
  auto target = platform::IPv4::parse(ip);
  if (!pinger_ || !target) {
    LOG_ERROR("failed to create new pinger for {}: {}", ip,
              pinger_ ? fmt::format("lookup {}: no such host", ip) : std::string("no pinger on this host"));
    return;
  }
  platform::PingOptions opts;
  opts.count = settings_.count;
  opts.interval = settings_.interval;
  opts.timeout = settings_.timeout;
  opts.onReply = [&](const platform::PingReply& r) {
    LOG_INFO("ping: {{\"ip\":\"{}\",\"bytes\":{},\"icmp_seq\":{},\"round_trip_time\":\"{}\"}}", r.from.str(), r.bytes,
             r.seq, base::durationText(r.rtt));
    LOG_INFO("successful ping for access tier, ip:{}", ip);
    return false;
  };
  if (auto r = pinger_->Ping(*target, opts, base::Signal{}); !r) LOG_ERROR("ping failed to {}: {}", ip, r.error());
  LOG_INFO("Done ping for access tier, ip:{}", ip);
}

void TunnelPings::lockedStop(Slice& s) {
  if (s.running) {
    (void)s.running->stop();
    s.running.reset();
  }
}

// Does not test the interval for 0, which means off: SetContinuousPing() skips the call then.
void TunnelPings::lockedStart(Slice& sl, const EndUserServiceTunnelConfig* tunnel) const {
  if (!tunnel) {
    LOG_INFO("continous ping will start when service tunnel connects");
    return;
  }
  lockedStop(sl);
  auto group = std::make_unique<base::TaskGroup>();
  // The tasks get copies of all they use and touch neither `this` nor the slice. That is what lets
  // lockedStop() join them while the manager's lock is held. A new interval therefore needs a
  // restart.
  auto pinger = pinger_;
  uint8_t interval = sl.interval;
  auto s = settings_;
  for (const auto& t : items(tunnel->AccessTiers)) {
    auto ping = [pinger, interval, s, ip = t.TunnelIPAddress](base::Signal stop) {
      LOG_INFO("start continuous ping for access tier, ip:{}, interval:{}", ip, interval);
      auto target = platform::IPv4::parse(ip);
      if (!pinger || !target) {
        LOG_ERROR("failed to create new pinger for {}: {}", ip, pinger ? "invalid address" : "no pinger");
        return;
      }
      // One bucket per tier. With the default period of 120 s it refills at 1/120 per second and
      // holds one token, so after a first line about one follows every two minutes.
      base::TokenBucket logRate(1.0 / static_cast<double>(s.logEvery.count()), 1);
      auto draw = base::orSystem(s.random);
      platform::PingOptions opts;
      opts.count = 0;
      opts.interval = std::chrono::seconds(interval);
      opts.beforeSend = [&](int sent) {
        // The wait is on the stop signal, so a cancel cuts it short. A draw of 0.25 with the
        // default maximum of 2000 ms waits 500 ms.
        stop.waitFor(
            std::chrono::milliseconds(static_cast<int64_t>(draw() * static_cast<double>(s.jitterMax.count()))));
        if (logRate.allow()) LOG_INFO("continuous ping sent for, ip:{} count:{}", ip, sent);
      };
      // Runs again after a failed run until cancelled.
      while (!stop.closed()) {
        auto started = std::chrono::steady_clock::now();
        if (auto r = pinger->Ping(*target, opts, stop); !r) {
          LOG_WARN("continuous ping failed to {}: {}", ip, r.error());
          // Keeps a ping that fails at once from spinning. With the default pause of 1 s, a run
          // that failed after 10 ms waits a full second, while one that lasted 5 s starts again
          // directly.
          if (std::chrono::steady_clock::now() - started < s.retryPause) stop.waitFor(s.retryPause);
        }
      }
      LOG_INFO("context canceled, stopping continuous ping for ip:{}", ip);
      LOG_INFO("done continuous ping for access tier, ip:{}", ip);
    };
    // A tier whose task can't start is logged, and the remaining tiers still get theirs.
    if (auto r = group->spawn("continuous ping " + t.TunnelIPAddress, ping); !r) LOG_ERROR("{}", r.error());
  }
  sl.running = std::move(group);
}

}  // namespace service

// Tunnel status, peer health, and the pings through the tunnel.
#include <random>
#include <thread>

#include "base/crash.h"
#include "base/log.h"
#include "base/ratelimit.h"
#include "base/timetext.h"
#include "crypto/base64.h"
#include "service/tunnel/provider.h"
#include "service/tunnel/wgclient.h"

namespace service {

// Gives one entry per configured access tier, in configuration order, by matching each tier to a
// device peer; peers without a tier are left out. It takes no lock itself.
base::Result<std::vector<EndUserAcTunnelStatus>> provider::getAllTunnelStatus() {
  auto dev = common.wgClient->Device(common.deviceName);
  if (!dev) return std::unexpected(dev.error());
  if (!common.tunnelConfig) return base::fail("no end user tunnel config");

  std::vector<EndUserAcTunnelStatus> out;
  for (const auto& tier : items(common.tunnelConfig->AccessTiers)) {
    EndUserAcTunnelStatus st;
    st.AccessTierID = tier.AccessTierID;
    st.WireguardPublicKey = tier.WireguardPublicKey;
    // The device reports raw key bytes and the configuration holds text, so the peer's key is
    // encoded before the comparison.
    auto peer = std::find_if(dev->peers.begin(), dev->peers.end(), [&](const platform::WgPeerState& p) {
      return crypto::wgKeyString(p.publicKey) == tier.WireguardPublicKey;
    });
    // A tier the device does not know is still reported, filled from the configuration. Healthy is
    // set to false rather than left unset, so that it counts in the overall health.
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
    // Both directions must have carried bytes: 148 sent and 0 received is a handshake without an
    // answer, hence unhealthy. The counters are running totals, so true says that traffic has
    // passed, not that it passes now.
    st.Healthy = peer->rxBytes > 0 && peer->txBytes > 0;
    LOG_INFO("status of the tunnel:{} endpoint:{}", *st.Healthy, st.Endpoint);
    out.push_back(std::move(st));
  }
  LOG_INFO("tunnel stats:[{}]", fmt::join(out, " "));
  return out;
}

base::Result<ServiceTunnelHealth> provider::lockedGetServiceTunnelHealthStatus() {
  auto list = getAllTunnelStatus();
  if (!list) return std::unexpected(list.error());
  bool anyHealthy = false, anyUnhealthy = false;
  for (const auto& s : *list) {
    // An entry with Healthy unset counts for neither side. One true and one false give
    // "PartiallyHealthy"; no true at all, an empty list included, gives "Unhealthy".
    if (!s.Healthy) continue;
    if (*s.Healthy) anyHealthy = true;
    else anyUnhealthy = true;
  }
  std::string health = anyHealthy ? (anyUnhealthy ? "PartiallyHealthy" : "Healthy") : "Unhealthy";
  // tunnelConfig cannot be null here, because getAllTunnelStatus fails without one; the caller's
  // lock has to cover both uses.
  return ServiceTunnelHealth{common.tunnelConfig->ServiceTunnelID, health, std::move(*list)};
}

// Each tier is pinged on its own thread, so the whole takes as long as the slowest tier, not the
// sum. `done` is shared so that it stays valid for whichever side finishes last.
void provider::PingAllAccessTiers(std::vector<AccessTier> tiers, std::shared_ptr<base::BoundedQueue<bool>> done) {
  std::vector<std::thread> pings;
  for (const auto& t : tiers)
    pings.emplace_back([this, t] { base::panicCrash([&] { PingAccessTier(t); }); });
  for (auto& p : pings) p.join();
  LOG_INFO("ping all access tiers done");
  done->tryPush(true);
}

// Blocks until the ping run ends and only logs failures. The address lies inside the tunnel, so
// the pings create the traffic from which getAllTunnelStatus judges health.
void provider::PingAccessTier(const AccessTier& tier) {
  const std::string& ip = tier.TunnelIPAddress;
  LOG_INFO("start ping for access tier, ip:{}", ip);
  auto target = platform::IPv4::parse(ip);
  if (!host_->pinger || !target) {
    LOG_ERROR("failed to create new pinger for {}: {}", ip,
              host_->pinger ? fmt::format("lookup {}: no such host", ip) : std::string("no pinger on this host"));
    return;
  }
  platform::PingOptions opts;
  opts.count = settings.pingCount;
  opts.interval = settings.pingInterval;
  opts.timeout = settings.pingTimeout;
  opts.onReply = [&](const platform::PingReply& r) {
    LOG_INFO("ping: {{\"ip\":\"{}\",\"bytes\":{},\"icmp_seq\":{},\"round_trip_time\":\"{}\"}}", r.from.str(), r.bytes,
             r.seq, base::durationText(r.rtt));
    LOG_INFO("successful ping for access tier, ip:{}", ip);
    return false;
  };
  if (auto r = host_->pinger->Ping(*target, opts, base::Signal{}); !r) LOG_ERROR("ping failed to {}: {}", ip, r.error());
  LOG_INFO("Done ping for access tier, ip:{}", ip);
}

JsonErrResponse provider::SetContinuousPing(const ContinuousPingConfig& cfg) {
  std::unique_lock lk(common.mu);
  // Asking for the interval already set neither saves nor restarts the running pings.
  if (cfg.Interval == common.continuousPingInterval) {
    LOG_INFO("no change in continuous ping interval, {}", cfg.Interval);
    return {};
  }
  common.continuousPingInterval = cfg.Interval;
  // A failed save is only logged: the new interval still takes effect and the caller gets success,
  // but the file keeps the earlier value.
  if (auto r = lockedSaveConfigToFile(); !r)
    LOG_ERROR("failed to save the config to file, ping interval:{}, err:{}", cfg.Interval, r.error());
  lockedStopContinuousPing();
  if (cfg.Interval != 0) lockedStartContinuousPing();
  return {};
}

// Only signals the threads and does not wait for them, so an old run may briefly overlap a new
// one. The reset makes a second call do nothing.
void provider::lockedStopContinuousPing() {
  if (common.continuousPingCancel) {
    common.continuousPingCancel->cancel();
    common.continuousPingCancel.reset();
  }
}

void provider::lockedStartContinuousPing() {
  if (!common.tunnelConfig) {
    LOG_INFO("continous ping will start when service tunnel connects");
    return;
  }
  lockedStopContinuousPing();
  base::CancelSource cancel;
  common.continuousPingCancel = cancel;
  // The detached thread below can outlast the lock and this object, so it gets copies and must not
  // use `this` or `common`.
  auto tiers = items(common.tunnelConfig->AccessTiers);
  auto pinger = host_->pinger;
  uint8_t interval = common.continuousPingInterval;
  auto s = settings;

  std::thread([tiers, pinger, interval, s, stop = cancel.token()] {
    base::panicCrash([&] {
      std::vector<std::thread> perTier;
      for (const auto& t : tiers) {
        perTier.emplace_back([&, ip = t.TunnelIPAddress] {
          base::panicCrash([&] {
            LOG_INFO("start continuous ping for access tier, ip:{}, interval:{}", ip, interval);
            auto target = platform::IPv4::parse(ip);
            if (!pinger || !target) {
              LOG_ERROR("failed to create new pinger for {}: {}", ip, pinger ? "invalid address" : "no pinger");
              return;
            }
            base::TokenBucket logRate(1.0 / static_cast<double>(s.continuousPingLogEvery.count()), 1);
            std::mt19937 rng(std::random_device{}());
            // Both bounds are inclusive, hence the -1: a maximum of 1000 draws 0 to 999 ms. The
            // maximum must be at least 1, or the range would be invalid.
            std::uniform_int_distribution<int> jitter(0, static_cast<int>(s.continuousPingJitterMax.count()) - 1);
            platform::PingOptions opts;
            opts.count = 0;
            opts.interval = std::chrono::seconds(interval);
            opts.beforeSend = [&](int sent) {
              // Waits on the stop signal instead of sleeping, so that a cancel also cuts the
              // jitter short.
              stop.waitFor(std::chrono::milliseconds(jitter(rng)));
              if (logRate.allow()) LOG_INFO("continuous ping sent for, ip:{} count:{}", ip, sent);
            };
            // Runs again after a failed run until cancelled.
            std::thread companion([&] {
              while (!stop.closed()) {
                auto started = std::chrono::steady_clock::now();
                if (auto r = pinger->Ping(*target, opts, stop); !r) {
                  LOG_WARN("continuous ping failed to {}: {}", ip, r.error());
                  // Pauses only after a quick failure, which would otherwise loop without rest.
                  // With a pause of 5 s, a run that fails after 0.1 s waits, while one that fails
                  // after an hour restarts at once.
                  if (std::chrono::steady_clock::now() - started < s.continuousPingRetryPause)
                    stop.waitFor(s.continuousPingRetryPause);
                }
              }
              LOG_INFO("context canceled, stopping continuous ping for ip:{}", ip);
            });
            stop.wait();
            LOG_INFO("done continuous ping for access tier, ip:{}", ip);
            // The companion uses this thread's locals by reference (opts, jitter, logRate), so it
            // must end before they go out of scope.
            companion.join();
          });
        });
      }
      // The per-tier threads refer to the values captured by the outer thread, which therefore has
      // to stay until the last one ends.
      for (auto& t : perTier) t.join();
    });
  }).detach();
}

}  // namespace service

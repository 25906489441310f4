// The device's own key and address, and one WireGuard peer per access tier.
#include <charconv>

#include "base/crash.h"
#include "base/log.h"
#include "crypto/base64.h"
#include "service/tunnel/manager.h"
#include "service/tunnel/parallel.h"
#include "service/tunnel/wgclient.h"

namespace service {

using platform::WgEndpoint;

// Builds the whole device configuration before anything is applied: key and address are checked
// first, so bad input fails before any lookup. webTunnel is filled in only when the web tunnel is
// switched on.
base::Result<platform::WgDeviceConfig> TunnelManager::lockedPlanDevice(State& c, const EndUserServiceTunnelConfig& cfg,
                                                                      WebTunnelReservation& webTunnel) {
  const auto& client = cfg.EndUserConfig;
  // The key's place in the log line is taken by a fixed text; the key itself must never be passed
  // here.
  LOG_INFO("Client config handler, private key:{}, local IP:{} ", "[Redacted]", client.LocalIpAddress);
  auto key = crypto::parseWgKey(client.WireguardPrivateKey);
  if (!key) {
    LOG_ERROR("Failed to parse client private key, err: {}", key.error());
    return std::unexpected(key.error());
  }
  if (client.LocalIpAddress.empty()) return base::fail("ip address is empty");
  auto [endpoints, resolveErr] = lockedDeriveEndpoints(items(cfg.AccessTiers));
  if (!resolveErr) return std::unexpected(resolveErr.error());
  LOG_INFO("web tunnel configuration, {}", c.webTunnel.config);
  // Switched off, the peers point straight at the resolved tier addresses.
  if (!c.webTunnel.config.Enable) return tunnelDeviceConfig(*key, cfg, endpoints);
  // WireGuard's peers are the bridges' loopback ports instead.
  webTunnel.resolved = endpoints;
  // An ErrorCode above zero means failure; only its description is carried on.
  if (auto r = WebTunnelBridges::reservePorts(c.bConfig.OrgName, endpoints, webTunnel); r.ErrorCode > 0)
    return base::fail(r.ErrorDescription);
  return tunnelDeviceConfig(*key, cfg, webTunnel.local);
}

base::Result<platform::WgDeviceConfig> tunnelDeviceConfig(const platform::WgKey& privateKey,
                                                          const EndUserServiceTunnelConfig& cfg,
                                                          const EndpointTable& endpoints) {
  platform::WgDeviceConfig wg;
  wg.privateKey = privateKey;
  // Applying this configuration replaces the device's peer list instead of merging into it, so
  // peers of tiers no longer listed disappear.
  wg.replacePeers = true;
  if (auto r = addAllAccessTiersToConfig(wg, cfg, endpoints); !r) return std::unexpected(r.error());
  return wg;
}

base::Status TunnelManager::setClient(State& c, const EndUserClientConfig& client) {
  // Recorded before the address is added, so deviceIP holds the new value even when addAddress
  // fails.
  c.deviceIP = client.LocalIpAddress;
  return c.hostChanges->addAddress(kScopeTunnel, c.deviceName, c.deviceIP);
}

// Takes the lock itself; code already holding common_ calls lockedSetMTU instead.
void TunnelManager::setMTU(int64_t wanted) {
  auto c = common_.lock();
  lockedSetMTU(*c, wanted);
}

void TunnelManager::lockedSetMTU(State& c, int64_t wanted) {
  // Taken as an unsigned 32-bit number, as the interface row holds it.
  uint32_t mtu = static_cast<uint32_t>(wanted);
  // Values from 1 up to just below kTunnelMTU are used as given, anything else becomes kTunnelMTU.
  // A wanted value of 0 does so directly, and -1 does because it turns into 4294967295. A failure
  // is logged and the tunnel carries on.
  if (auto r = c.hostChanges->setMtu(kScopeTunnel, c.luid, (mtu > 0 && mtu < kTunnelMTU) ? mtu : kTunnelMTU); !r)
    LOG_ERROR("Failed to set MTU for WireGuard interface, err:{}", r.error());
}

namespace {

// One lookup's outcome, carried from a pool task to the collecting loop. Either atUDPAddr or err
// is set, not both.
struct accessTierUDPAddrPair {
  std::string atCName;
  std::optional<WgEndpoint> atUDPAddr;
  std::optional<base::Error> err;
};

base::Result<WgEndpoint> resolveUDP4(platform::Resolver& resolver, const std::string& host, int64_t port,
                                     const base::Signal& cancel) {
  // Checked before the cast to 16 bits, which would quietly turn 65536 into port 0.
  if (port < 0 || port > 65535) return base::fail(fmt::format("address {}:{}: invalid port", host, port));
  auto ips = resolver.LookupIPv4(host, cancel);
  if (!ips) return std::unexpected(ips.error());
  // Only the first address is used, so a successful lookup has to return at least one.
  return WgEndpoint{ips->front(), static_cast<uint16_t>(port)};
}

// Log text in the form map[name:address:port name:address:port], in the table's own order; an
// empty table gives map[].
std::string endpointTableText(const EndpointTable& t) {
  std::string s = "map[";
  bool first = true;
  for (const auto& [name, ep] : t) {
    s += fmt::format("{}{}:{}:{}", first ? "" : " ", name, ep.addr.str(), ep.port);
    first = false;
  }
  return s + "]";
}

}  // namespace

std::pair<EndpointTable, base::Status> TunnelManager::lockedDeriveEndpoints(const std::vector<AccessTier>& tiers) {
  // The flag stays up for the whole resolution. Clear lowers it on every way out, the early return
  // without a runtime included.
  tunnelPeersResolving_.store(true);
  struct Clear {
    std::atomic<bool>& f;
    ~Clear() { f.store(false); }
  } clear{tunnelPeersResolving_};
  if (!runtime_) return {EndpointTable{}, base::fail("no runtime to resolve the access tiers on")};
  return deriveSTunnelEndPoints(host_->resolver, tiers, settings_.endpointResolveDeadline, runtime_->blocking());
}

// Looks up all tiers in parallel and returns those resolved before the deadline. Each task reports
// through the results queue while this thread collects; the deadline signal ends the collecting
// and giveUp ends the tasks.
std::pair<EndpointTable, base::Status> deriveSTunnelEndPoints(const std::shared_ptr<platform::Resolver>& resolver,
                                                              const std::vector<AccessTier>& tiers,
                                                              std::chrono::milliseconds deadlineAfter,
                                                              net::BlockingPool& pool) {
  EndpointTable table;
  if (tiers.empty()) return {table, base::fail("no service tunnel access tiers")};
  if (!resolver) return {table, base::fail("no system resolver on this host")};

  // Resolvers never wait on the queue: it has room for all of them. Late
  // results land in a queue nobody reads any more; giving up cancels the
  // lookups still running, and they are waited for before returning.
  auto results = std::make_shared<base::BoundedQueue<accessTierUDPAddrPair>>(tiers.size());
  base::Signal giveUp;
  PoolTasks tasks(pool);
  // The timer first, so that it starts before the lookups take the threads.
  base::Signal deadline;
  {
    // The deadline closes when the timer ends, or when a stopping pool drops it.
    std::shared_ptr<void> expire(nullptr, [deadline](void*) { deadline.close(); });
    // The task must hold the last reference to expire, which is why the local one ends with this
    // block. If it lived on, a stopping pool could drop the timer without closing deadline, and
    // the loop below could wait forever.
    tasks.post([expire, giveUp, d = deadlineAfter]() mutable {
      // Waits on giveUp so that an early finish ends the timer too.
      (void)giveUp.waitFor(d);
      // Closes deadline now, not whenever the pool gets round to destroying the task.
      expire.reset();
    });
  }
  for (const auto& t : tiers) {
    // Everything is captured by value, and the queue and resolver are shared, so a task never
    // reaches into the loop's variables.
    tasks.post([results, resolver, giveUp, cname = t.CName, port = t.UDPPortNumber] {
      base::panicCrashFatal([&] {
        auto ep = resolveUDP4(*resolver, cname, port, giveUp);
        if (ep) {
          results->tryPush({cname, *ep, std::nullopt});
        } else {
          LOG_ERROR("failed to resolve access tier name:{}", cname);
          results->tryPush({cname, std::nullopt, ep.error()});
        }
      });
    });
  }

  std::optional<base::Error> lastErr;
  // At most one result per tier, in order of completion. A failed lookup counts as taken too, so
  // the loop ends without the deadline once all tiers have answered.
  for (size_t taken = 0; taken < tiers.size(); ++taken) {
    auto r = results->pop(&deadline);
    if (!r) break;
    if (r->atUDPAddr) table[r->atCName] = *r->atUDPAddr;
    else lastErr = r->err;
  }
  // Must come before the wait. With a deadline of 5 seconds and lookups done after 1, the timer
  // task would otherwise hold the wait for the remaining 4.
  giveUp.close();
  tasks.wait();

  LOG_INFO("service tunnel endpoints are {}", endpointTableText(table));
  // One resolved tier is enough for success, whatever the others reported. The error is returned
  // only when the table is empty and some lookup failed; if the deadline passes before any answer,
  // the result is an empty table with a good status.
  if (!table.empty() || !lastErr) return {table, {}};
  return {table, std::unexpected(*lastErr)};
}

base::Status addAllAccessTiersToConfig(platform::WgDeviceConfig& wg, const EndUserServiceTunnelConfig& cfg,
                                       const EndpointTable& endpoints) {
  for (const auto& tier : items(cfg.AccessTiers)) {
    auto it = endpoints.find(tier.CName);
    // An unresolved tier is skipped and the rest still get their peers, whereas a tier with a bad
    // key or CIDR below fails the whole configuration.
    if (it == endpoints.end()) {
      LOG_ERROR("failed to find the access-tier tunnel endpoint for access-tier:{}", tier.CName);
      continue;
    }
    if (auto r = addAccessTierToConfig(wg, it->second, tier); !r) {
      LOG_ERROR("failed to add access tier config, access-tier:{}, err:{}", tier, r.error());
      return r;
    }
  }
  return {};
}

// wg is touched only at the very end, so a failure leaves it without a half-built peer.
base::Status addAccessTierToConfig(platform::WgDeviceConfig& wg, const std::optional<WgEndpoint>& endpoint,
                                   const AccessTier& tier) {
  if (!endpoint) return base::fail(fmt::format("endpoint is nil for access tier:{}", tier.CName));
  auto key = crypto::parseWgKey(tier.WireguardPublicKey);
  if (!key) return std::unexpected(key.error());
  LOG_INFO("peer public key: {}", crypto::wgKeyString(*key));

  std::vector<std::string> texts = {tier.TunnelIPAddress + "/32"};
  LOG_INFO("start allowed IPs: {}", texts[0]);
  for (const auto& c : items(tier.CIDRs)) texts.push_back(c);
  if (tier.PublicCIDRs)
    for (const auto& c : items(tier.PublicCIDRs->Include)) texts.push_back(c);
  std::vector<platform::IPv4Prefix> allowed;
  for (const auto& t : texts) {
    auto p = platform::IPv4Prefix::parse(t);
    if (!p || t.find('/') == std::string::npos) return base::fail(fmt::format("invalid CIDR address: {}", t));
    allowed.push_back(*p);
  }
  LOG_INFO("allowed IPs: [{}]", fmt::join(texts, " "));

  platform::WgPeerConfig peer;
  peer.publicKey = *key;
  peer.endpoint = *endpoint;
  // Zero counts as not set and becomes 5 seconds, so keepalive cannot be turned off this way; 25
  // stays 25 seconds.
  peer.persistentKeepalive = std::chrono::seconds(tier.Keepalive == 0 ? 5 : tier.Keepalive);
  // The list below becomes the peer's complete set of allowed IPs instead of adding to an earlier
  // one.
  peer.replaceAllowedIPs = true;
  peer.allowedIPs = std::move(allowed);
  wg.peers.push_back(std::move(peer));
  return {};
}

}  // namespace service

// What the tunnel carries and what stays outside it: routes and allowed IPs
// for included domains, exclude routes via the default gateway and their
// re-pointing when the gateway changes, the name-to-address caches and app
// discovery, trusted networks.
#include <algorithm>
#include <ranges>
#include <set>

#include "base/log.h"
#include "base/memory.h"
#include "base/quote.h"
#include "crypto/base64.h"
#include "service/hostdns/dns_manager.h"
#include "service/routing/bloom.h"
#include "service/routing/exc_route_store.h"
#include "service/routing/fqdn_cache.h"
#include "service/routing/trusted_nw.h"
#include "service/tunnel/manager.h"
#include "service/tunnel/wgclient.h"

namespace service {
namespace {

using base::quoteList;

std::string keyText(const platform::WgKey& k) {
  return crypto::base64Encode(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

std::string listText(const std::vector<std::string>& v) { return fmt::format("[{}]", fmt::join(v, " ")); }

// Appends the prefixes a peer does not hold yet: the device treats its
// allowed IPs as a set, and the list stays as long as the distinct addresses.
// Returns those appended.
std::vector<platform::IPv4Prefix> appendAllowedIPs(platform::WgPeerConfig& peer,
                                                   const std::vector<platform::IPv4Prefix>& add) {
  // `add` is a burst and the list may hold thousands: one pass over the
  // list, a search in the burst.
  std::vector<platform::IPv4Prefix> wanted = add;
  std::sort(wanted.begin(), wanted.end());
  std::set<platform::IPv4Prefix> have;
  for (const auto& p : peer.allowedIPs)
    if (std::binary_search(wanted.begin(), wanted.end(), p)) have.insert(p);
  std::vector<platform::IPv4Prefix> added;
  for (const auto& p : add)
    if (have.insert(p).second) added.push_back(p);
  peer.allowedIPs.insert(peer.allowedIPs.end(), added.begin(), added.end());
  return added;
}

std::optional<platform::IPv4Prefix> parseCidr(const std::string& text) {
  auto p = platform::IPv4Prefix::parse(text);
  if (!p) return std::nullopt;
  return p->masked();
}

}  // namespace

RoutingNotes routingNotes(const std::vector<AccessTier>& tiers) {
  RoutingNotes n;
  for (const auto& at : tiers) {
    if (!includeOf(at.PublicDomains).empty() || !excludeOf(at.PublicDomains).empty()) n.publicDomains = true;
    if (!excludeOf(at.PublicCIDRs).empty() || !excludeOf(at.PublicDomains).empty()) n.exclusions = true;
  }
  return n;
}

// ---- Included domains: allowed IPs and routes into the tunnel ----

void TunnelManager::evaluateWgConfigAndFqdnCache(State& c, const std::vector<AccessTier>& tiers) {
  c.fqdnIPCache->PruneFqdnCache(tiers);
  lockedUpdateAllowedIPsAndIncDomainRoutes(c, c.fqdnIPCache->GetIncDomainsAndIPList());
  std::vector<std::string> excluded;
  for (const auto& [key, ips] : c.fqdnIPCache->GetExcDomainAndIPList())
    excluded.insert(excluded.end(), ips.begin(), ips.end());
  excludeRoutes_.lockedAddDomainIPs(c.excludeRoutes, *c.hostChanges, c.gw, excluded);
}

void TunnelManager::lockedUpdateAllowedIPsAndIncDomainRoutes(State& c,
                                                              const std::map<std::string, std::vector<std::string>>& ips) {
  if (!c.tunnelConfig) return;
  std::map<std::string, std::vector<std::string>> peerIPs;
  for (const auto& at : items(c.tunnelConfig->AccessTiers)) {
    const auto& includes = includeOf(at.PublicDomains);
    if (includes.empty()) continue;
    std::vector<std::string> list;
    for (const auto& d : includes) {
      auto it = ips.find(d);
      if (it == ips.end()) {
        LOG_INFO("domain:{} has no entry in the cache, so skip", d);
        continue;
      }
      list.insert(list.end(), it->second.begin(), it->second.end());
    }
    peerIPs[at.WireguardPublicKey] = std::move(list);
  }
  LOG_INFO("Computed peer's IP list is map[{}]", fmt::join(peerIPs | std::views::transform([](const auto& kv) {
                                                             return fmt::format("{}:{}", kv.first, listText(kv.second));
                                                           }),
                                                           " "));
  bool changed = false;
  for (auto& peer : c.wireguardConfig.peers) {
    auto key = keyText(peer.publicKey);
    auto it = peerIPs.find(key);
    if (it == peerIPs.end()) {
      LOG_INFO("Skipping peer WG config update, peer public key:{} not found", key);
      continue;
    }
    std::vector<platform::IPv4Prefix> add;
    for (const auto& ip : it->second) {
      auto p = parseCidr(ip + "/32");
      if (!p) {
        LOG_ERROR("Failed to parse the resolved ip:{}, err:ParseAddr(\"{}\"): unable to parse IP, in fqdn cache", ip, ip);
        continue;
      }
      add.push_back(*p);
    }
    appendAllowedIPs(peer, add);
    peer.replaceAllowedIPs = true;
    changed = true;
  }
  if (!changed) {
    LOG_INFO("Allowed IP was not updated");
    return;
  }
  if (auto r = lockedPushDeviceConfig(c, nullptr); !r)
    LOG_ERROR("Failed to configure WireGuard device {}, err: {}", c.deviceName, r.error());
  std::vector<RouteSpec> routes;
  for (const auto& [key, list] : peerIPs) {
    for (const auto& ip : list) {
      LOG_INFO("Add IP route for resolved IP address:{} from fqdn cache", ip);
      routes.push_back(RouteSpec{c.luid, ip + "/32", c.deviceIP});
    }
  }
  for (const auto& bad : c.hostChanges->addRoutes(kScopeDomainRoutes, routes))
    LOG_ERROR("Route add failed, ip: {} err: {}", bad, base::errorf("netip.ParsePrefix(\"{}\"): bad prefix", bad));
}

std::optional<platform::WgPeerConfig> TunnelManager::lockedUpdatePeerAllowedIPs(State& c, const std::string& pubKey,
                                                                               const std::vector<std::string>& cidrs) {
  LOG_INFO("update the allowed ip for the peer with pubkey:{}, CIDRs add:{}", pubKey, quoteList(cidrs));
  for (auto& peer : c.wireguardConfig.peers) {
    if (keyText(peer.publicKey) != pubKey) continue;
    std::vector<platform::IPv4Prefix> add;
    for (const auto& cidr : cidrs) {
      auto p = parseCidr(cidr);
      if (!p) {
        LOG_ERROR("failed to parse the new resolved ip:{}, err:netip.ParsePrefix(\"{}\"): bad prefix", cidr, cidr);
        continue;
      }
      add.push_back(*p);
    }
    platform::WgPeerConfig delta;
    delta.publicKey = peer.publicKey;
    delta.updateOnly = true;
    delta.replaceAllowedIPs = false;
    delta.allowedIPs = appendAllowedIPs(peer, add);
    peer.replaceAllowedIPs = true;
    return delta;
  }
  return std::nullopt;
}

void TunnelManager::lockedUpdatePeerAllowedIPsAndIncDomainRoutes(
    State& c, const std::map<std::string, std::vector<std::string>>& cidrs) {
  LOG_INFO("Include domain routes update event");
  if (!c.tunnelConfig) return;
  std::vector<RouteSpec> routes;
  bool matched = false;
  // Only what is new goes to the device, which adds it to what it holds:
  // a burst costs its own size, not the size of everything learnt so far.
  platform::WgDeviceConfig delta;
  delta.replacePeers = false;
  for (const auto& [domain, list] : cidrs) {
    const AccessTier* tier = nullptr;
    for (const auto& at : items(c.tunnelConfig->AccessTiers)) {
      const auto& inc = includeOf(at.PublicDomains);
      if (std::find(inc.begin(), inc.end(), domain) != inc.end()) tier = &at;  // the last such tier wins
    }
    if (!tier) {
      LOG_ERROR("Skip processing, domain does not match any tunnel configured, domain:{}, add-ips:{}", domain,
                quoteList(list));
      continue;
    }
    matched = true;
    if (auto peer = lockedUpdatePeerAllowedIPs(c, tier->WireguardPublicKey, list); peer && !peer->allowedIPs.empty()) {
      auto same = std::find_if(delta.peers.begin(), delta.peers.end(),
                               [&](const platform::WgPeerConfig& p) { return p.publicKey == peer->publicKey; });
      if (same == delta.peers.end()) delta.peers.push_back(std::move(*peer));
      else same->allowedIPs.insert(same->allowedIPs.end(), peer->allowedIPs.begin(), peer->allowedIPs.end());
    }
    for (const auto& cidr : list) routes.push_back(RouteSpec{c.luid, cidr, c.deviceIP});
  }
  if (!matched) return;
  // One device update for the whole burst; a device that missed an earlier
  // one gets everything.
  if (!delta.peers.empty() || c.wgDeviceBehind)
    if (auto r = lockedPushDeviceConfig(c, &delta); !r)
      LOG_ERROR("failed to configure wireguard device {}, err: {}", c.deviceName, r.error());
  for (const auto& bad : c.hostChanges->addRoutes(kScopeDomainRoutes, routes))
    LOG_ERROR("Route add failed, ip: {} err: {}", bad, base::errorf("netip.ParsePrefix(\"{}\"): bad prefix", bad));
}

base::Status TunnelManager::lockedPushDeviceConfig(State& c, const platform::WgDeviceConfig* update) {
  const bool whole = !update || c.wgDeviceBehind;
  if (whole && update) LOG_INFO("WireGuard device {} missed an update, configure all its peers", c.deviceName);
  auto r = c.wgClient->ConfigureDevice(c.deviceName, whole ? c.wireguardConfig : *update);
  // What the device lacks now is in wireguardConfig already: the next
  // update, or the next answer for a routed name, gives it again.
  c.wgDeviceBehind = !r;
  wgDeviceBehind_.store(c.wgDeviceBehind);
  return r;
}

// The DNS proxy's post handler hands over every relayed answer. Recording
// it needs only the caches' own locks; only new addresses wait for the
// manager's lock, and whichever caller holds it next applies every address
// queued meanwhile with one device update. The answers whose addresses are
// queued wait until they are applied.
LearntQueue::Ticket TunnelManager::queueLearntAddresses(const std::string& name, const std::vector<std::string>& ips) {
  if (tunnelPeersResolving_.load()) {
    LOG_INFO("tunnel peers need to be resolved, skip any fqdn updates, ({}, {})", name, quoteList(ips));
    return {};
  }
  auto base = bConfigSnap_.load();
  if (base && isDnsFilterEnabled(*base)) (void)appDiscoveryCache_->UpdateIncDomainCache(name, ips, true);
  auto tunnel = tunnelSnap_.load();
  if (!tunnel || items(tunnel->AccessTiers).empty()) return {};

  // Known to the cache is not yet applied: while a batch is pending, an
  // answer for a routed domain waits for it too (its addresses may be in it).
  LearntQueue::Addresses learnt;
  if (auto exc = fqdnIPCache_->UpdateExcDomainCache(name, ips); !exc.key.empty()) {
    if (exc.cidrs.empty()) return learnt_.afterPending();
    learnt.exclude = true;
    learnt.domain = std::move(exc.key);
    learnt.cidrs = std::move(exc.cidrs);
  } else {
    auto inc = fqdnIPCache_->UpdateIncDomainCache(name, ips, false);
    if (inc.key.empty()) return {};
    // Known addresses still bring a device that missed an update up to
    // date: the answer is what a client that cannot connect asks again.
    if (inc.cidrs.empty() && !wgDeviceBehind_.load()) return learnt_.afterPending();
    learnt.domain = std::move(inc.key);
    learnt.cidrs = std::move(inc.cidrs);
  }
  return learnt_.push(std::move(learnt));
}

void TunnelManager::ProcessNewFqdnIPList(const std::string& name, const std::vector<std::string>& ips) {
  auto t = queueLearntAddresses(name, ips);
  if (!t.seq) return;
  if (t.drain) return applyLearntAddresses();
  learnt_.wait(t.seq);
}

// On the proxy's I/O thread: everything but the manager's lock. The caller
// keeps the manager alive until the returned work has run.
dns::PostWork TunnelManager::TryProcessNewFqdnIPList(const std::string& name, const std::vector<std::string>& ips) {
  auto t = queueLearntAddresses(name, ips);
  if (!t.seq) return {};
  if (t.drain)
    return [this](dns::Resume resume) {
      applyLearntAddresses();
      resume();
    };
  // Waiting for the caller that drains takes no worker.
  constexpr bool kBlocks = false;
  return dns::PostWork([this, seq = t.seq](dns::Resume resume) { learnt_.resumeWhenApplied(seq, std::move(resume)); },
                       kBlocks);
}

void TunnelManager::applyLearntAddresses() {
  auto locked = common_.lock();
  for (;;) {
    std::vector<LearntQueue::Addresses> batch = learnt_.take();
    if (batch.empty()) return;
    const uint64_t upTo = batch.back().seq;
    // Held answers go even when applying failed: they must not wait forever.
    struct Release {
      LearntQueue& q;
      uint64_t upTo;
      bool draining = true;
      ~Release() {
        if (draining) q.endTurn();
        q.appliedUpTo(upTo);
      }
    } release{learnt_, upTo};
    lockedApplyLearntAddresses(*locked, std::move(batch));
    release.draining = false;
  }
}

void TunnelManager::lockedApplyLearntAddresses(State& c, std::vector<LearntQueue::Addresses> batch) {
  // The device update and the routes are one burst of host bookkeeping.
  auto hold = host_ && host_->ipHelper ? host_->ipHelper->HoldChanges() : nullptr;
  // Without a tunnel the cache keeps them for the next set-up's evaluation.
  if (!c.tunnelConfig) return;
  // Matched against the configuration in force, also when it replaced the
  // one they were learnt under: the cache has them already and reports
  // them only once.
  std::set<std::string> excludeDomains;
  for (const auto& at : items(c.tunnelConfig->AccessTiers))
    for (const auto& d : excludeOf(at.PublicDomains)) excludeDomains.insert(d);
  std::vector<std::string> excluded;
  std::map<std::string, std::vector<std::string>> included;
  for (auto& l : batch) {
    if (l.exclude && !excludeDomains.contains(l.domain)) {
      LOG_INFO("Skip excluded domain:{} not in the tunnel configuration, cidrs:{}", l.domain, quoteList(l.cidrs));
      continue;
    }
    auto& into = l.exclude ? excluded : included[l.domain];
    into.insert(into.end(), l.cidrs.begin(), l.cidrs.end());
  }
  if (!excluded.empty())
    excludeRoutes_.lockedAddLearnt(c.excludeRoutes, *c.hostChanges, c.gw,
                                   c.tunnelConfig && !items(c.tunnelConfig->AccessTiers).empty(), excluded);
  if (!included.empty()) lockedUpdatePeerAllowedIPsAndIncDomainRoutes(c, included);
}

void TunnelManager::lockedStartGWWatcher(State& c) {
  if (!c.nwMgr) {
    LOG_ERROR("gateway change watcher is not available: no runtime");
    return;
  }
  if (auto r = c.nwMgr->StartGWNotificationWatcher(); !r) LOG_ERROR("Failed to start gateway watcher, err:{}", r.error());
}

void TunnelManager::ProcessGWChangeEvent(const GWInfo&) {
  LOG_INFO("[Gateway event]: process gateway change event");
  auto locked = common_.lock();
  State& c = *locked;
  auto gw = routes_.getGWInfo();
  if (!gw) {
    LOG_WARN("[Gateway event]: failed to determine gateway details, err:{}", gw.error());
    return;
  }
  if (gw->ip.empty()) {
    LOG_WARN("[Gateway event]: skipped, gateway is empty");
    return;
  }
  // A takeover left on the new interface by a crash or an earlier network
  // is given back; the one kept for the tunnel's own DNS servers stays.
  if (!isDnsFilterEnabled(c.bConfig))
    c.dnsMgr->FixInvalidDnsTakeover(gw->ifIndex, hasNameServers(c.tunnelConfig.get()) && c.dnsProxy.proxy != nullptr);
  if (!c.gw.ifIndex.empty() && c.gw.ifIndex == gw->ifIndex && c.gw.ip == gw->ip && !c.dnsMgr->GetDnsEventSkipped()) {
    LOG_INFO("[Gateway event]: skip exclude route updation, default route did not change, gw:{}", c.gw);
    return;
  }
  if (auto r = lockedProcessPrimaryDnsChange(c, *gw, "GW event"); !r)
    LOG_ERROR("failure while processing gateway change event {}", r.error());
}

// ---- The caches: background expiry and app discovery ----

void TunnelManager::BgDnsCacheCleanup(base::Signal stop) {
  LOG_INFO("background dns cache cleanup start");
  auto wait = settings_.cacheCleanupEvery;
  for (;;) {
    if (stop.waitFor(wait)) {
      LOG_INFO("background dns cache cleanup exiting");
      return;
    }
    {
      auto c = common_.lock();
      LOG_INFO("background dns cache cleanup triggered");
      if (c->tunnelConfig) {
        LOG_INFO("background dns cache cleanup will run in next 20 minutes, tunnel is active");
        wait = settings_.cacheCleanupTunnelUpWait;
      } else if (c->fqdnIPCache->dnsCacheCleanup(settings_.cacheCleanupBudget)) {
        wait = settings_.cacheCleanupEvery;
      } else {
        LOG_INFO("background dns cache cleanup did not complete, run again in next 5 minutes");
        wait = settings_.cacheCleanupRetry;
      }
    }
    // What aged out goes back to the system, not only to the allocator.
    base::releaseFreeMemory();
    LOG_INFO("background dns cache cleanup will be triggered after:{:.0f} minutes",
             std::chrono::duration<double, std::ratio<60>>(wait).count());
  }
}

std::map<std::string, std::vector<std::string>> TunnelManager::GetAppDiscoveryDomainList() {
  auto list = appDiscoveryCache_->GetIncDomainsAndIPList();
  appDiscoveryCache_->Clear();
  return list;
}

std::map<std::string, std::chrono::system_clock::time_point> TunnelManager::GetAppDiscoveryDomainAccessTimes() {
  std::map<std::string, std::chrono::system_clock::time_point> out;
  for (const auto& [key, ns] : appDiscoveryCache_->GetDomainAccessTimes())
    out.emplace(key, std::chrono::system_clock::time_point(
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns))));
  appDiscoveryCache_->ClearAccessTimes();
  return out;
}

void TunnelManager::SetAppDiscoveryDomainBloomFilter(std::shared_ptr<const BloomFilter> filter) {
  appDiscoveryCache_->SetBloomFilter(std::move(filter));
}

// ---- Trusted networks ----

base::Status TunnelManager::lockedHandleTrustedNWTunnel(State& c, bool gwTrusted) {
  auto saved = savedFiles_.alwaysOn();
  if (!saved) {
    LOG_WARN("{}", saved.error());
    return {};
  }
  if (items(saved->AccessTiers).empty()) {
    LOG_WARN("invalid always on tunnel configuration, {}", *saved);
    return {};
  }
  c.trusted.alwaysOn = std::make_shared<const EndUserServiceTunnelConfig>(*saved);
  switch (TrustedNetworks::action(c.tunnelConfig != nullptr, gwTrusted)) {
    case TrustedNetworks::Action::Skip: LOG_INFO("trusted network configuration was skipped"); break;
    case TrustedNetworks::Action::Connect: (void)lockedSetupTunnels(c, *c.trusted.alwaysOn); break;
    case TrustedNetworks::Action::Disconnect: lockedDeleteTunnels(c); break;
  }
  return {};
}

// ---- Test hooks ----

std::shared_ptr<domainFqdnToIPCacheInfo> TunnelManager::fqdnCacheForTest() const { return fqdnIPCache_; }
void TunnelManager::withLockForTest(const std::function<void()>& fn) {
  auto c = common_.lock();
  fn();
}
size_t TunnelManager::pendingLearntForTest() { return learnt_.pending(); }
bool TunnelManager::gatewayWatcherRunningForTest() const {
  auto c = common_.readLock();
  return c->nwMgr && c->nwMgr->running();
}

}  // namespace service

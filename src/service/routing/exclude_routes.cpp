/*
 * Keeps chosen destinations on the default gateway instead of the tunnel. Routes are made through
 * HostChanges under two scopes: kScopeExcludeRoutes holds the tiers' excluded CIDRs and the
 * excluded domains' addresses, and kScopeDefaultExcRoutes holds DNS servers and block page
 * addresses. Each scope can be undone as a whole, which catches routes that the itemised removals
 * did not name. Domain routes are also written to the store's file, which lockedRemoveRecorded
 * replays to clear what an earlier run left. lockedAddTierCidrs opens that file, so it has to run
 * before domain routes are added if they are to be recorded.
 */
#include "service/routing/exclude_routes.h"

#include "base/log.h"
#include "base/quote.h"
#include "service/routing/exc_route_store.h"
#include "service/routing/fqdn_cache.h"
#include "service/routing/host_changes.h"

namespace service {
namespace {

using base::quoteList;

std::vector<std::string> hostCidrs(const std::vector<std::string>& ips) {
  std::vector<std::string> out;
  out.reserve(ips.size());
  for (const auto& ip : ips) out.push_back(ip + "/32");
  return out;
}

std::string listText(const std::vector<std::string>& v) { return fmt::format("[{}]", fmt::join(v, " ")); }

}  // namespace

// Collects the excluded CIDRs of the tiers into one batch; addRoutes hands back the destinations
// that failed, and these are only logged. The tier CIDRs are not written to the store. It is
// opened here so that later domain routes can be appended, and a failure to open it does not undo
// the routes.
void ExcludeRoutes::lockedAddTierCidrs(Slice& s, HostChanges& hc, const GWInfo& gw,
                                       const std::vector<EnduserFacingAccessTierInfo>& tiers) {
  std::vector<RouteSpec> excluded;
  for (const auto& at : tiers)
    if (at.PublicCIDRs)
      for (const auto& cidr : items(at.PublicCIDRs->Exclude)) excluded.push_back(RouteSpec{gw.luid, cidr, gw.ip});
  for (const auto& bad : hc.addRoutes(kScopeExcludeRoutes, excluded))
    LOG_ERROR("failed to route exclude CIDR {} via the gateway", bad);
  if (auto r = s.store->Init(); !r) LOG_ERROR("{}", r.error());
}

// Removes CIDRs one at a time so that a failure can be logged against its own destination. The
// loop goes on after a failure, and the last one is returned.
base::Status ExcludeRoutes::lockedRemoveTierCidrs(HostChanges& hc,
                                                  const std::vector<EnduserFacingAccessTierInfo>& tiers) {
  base::Status result;
  for (const auto& at : tiers) {
    LOG_INFO("Del Route {}", at.TunnelIPAddress);
    // This also protects the dereference below: items() is empty for an absent list, so *Exclude
    // is reached only when the list exists.
    if (!at.PublicCIDRs || items(at.PublicCIDRs->Exclude).empty()) continue;
    for (const auto& cidr : *at.PublicCIDRs->Exclude) {
      if (auto r = hc.removeRoutes(kScopeExcludeRoutes, {cidr}); !r) {
        LOG_ERROR("Route delete failed for exclude CIDR: {}, err: {}", cidr, r.error());
        result = r;
      }
    }
  }
  return result;
}

// With exclusions set, the store is closed and its file removed only after the undo, so a crash in
// between still leaves the list for the next start. Append then fails until Init runs again.
void ExcludeRoutes::lockedRemoveRest(Slice& s, HostChanges& hc, bool exclusions) {
  // Whatever else was routed via the gateway for this tunnel (addresses the
  // cache has dropped since).
  hc.undo(kScopeExcludeRoutes);
  if (exclusions) s.store->Close();
}

// Takes bare addresses, unlike lockedAddLearnt, which takes CIDR texts and checks the tunnel state
// first.
void ExcludeRoutes::lockedAddDomainIPs(Slice& s, HostChanges& hc, const GWInfo& gw,
                                       const std::vector<std::string>& ips) {
  lockedAddDomainCidrs(s, hc, gw, hostCidrs(ips));
}

// Addresses that arrive while the tunnel is down or the gateway is unknown are dropped here, not
// queued.
void ExcludeRoutes::lockedAddLearnt(Slice& s, HostChanges& hc, const GWInfo& gw, bool tunnelUp,
                                    const std::vector<std::string>& cidrs) {
  if (!tunnelUp) {
    LOG_INFO("Skipping new exclude domain IPs update, Service Tunnel is not connected, cidrs:{}", quoteList(cidrs));
    return;
  }
  if (gw.ip.empty()) {
    LOG_ERROR("Failed to find the Gateway IP, skip external routes configuration, cidrs:{}", quoteList(cidrs));
    return;
  }
  lockedAddDomainCidrs(s, hc, gw, cidrs);
}

// Common path of both callers above. An empty list leaves the file and the routes untouched, and a
// failed Append is logged without holding back the routes.
void ExcludeRoutes::lockedAddDomainCidrs(Slice& s, HostChanges& hc, const GWInfo& gw,
                                         const std::vector<std::string>& cidrs) {
  if (cidrs.empty()) return;
  // The routes themselves use the luid; ifIndex is only required here and printed in the warning
  // below.
  if (gw.ip.empty() || gw.ifIndex.empty()) {
    LOG_ERROR("Failed exclude domain route configuration cidrs:{}, gateway IP is empty", listText(cidrs));
    return;
  }
  // The file first: a crash may leave a line without a route, never a route
  // without its line.
  if (auto r = s.store->Append(cidrs); !r) LOG_ERROR("{}", r.error());
  std::vector<RouteSpec> routes;
  for (const auto& cidr : cidrs) routes.push_back(RouteSpec{gw.luid, cidr, gw.ip});
  for (const auto& bad : hc.addRoutes(kScopeExcludeRoutes, routes))
    LOG_WARN("Exclude domain route add failed for CIDR:{}, gateway:{}, ifIndex:{}", bad, gw.ip, gw.ifIndex);
}

// Removes the routes but not their lines in the store, so the file can list destinations whose
// routes are already gone.
void ExcludeRoutes::lockedRemoveDomainIPs(HostChanges& hc, const std::vector<std::string>& ips) {
  const auto dests = hostCidrs(ips);
  if (dests.empty()) return;
  if (auto r = hc.removeRoutes(kScopeExcludeRoutes, dests); !r)
    LOG_WARN("failed to delete an exclude domain route of {}, err:{}", listText(dests), r.error());
}

// Passes routes_ a callback instead of letting it add the route directly, so that the route is
// made under kScopeDefaultExcRoutes and lockedRemoveDefault can undo it.
void ExcludeRoutes::lockedRouteToDnsServer(HostChanges& hc, const GWInfo& gw, const std::string& server) {
  routes_.configureRouteToDnsServer(server, gw,
                                    [&](platform::Luid luid, const std::string& dest, const std::string& hop) {
                                      return hc.addRoute(kScopeDefaultExcRoutes, luid, dest, hop);
                                    });
}

// Name servers are handled whether or not filtering is on; the block page addresses are routed
// only with dnsFilter. A route that fails does not stop the ones after it.
void ExcludeRoutes::lockedAddDefault(HostChanges& hc, const GWInfo& gw, const DnsConfig& primary, bool dnsFilter) {
  LOG_INFO("Adding default exclude routes");
  if (gw.ip.empty()) {
    LOG_ERROR("Gateway IP was not found, skip adding default exclude routes");
    return;
  }
  for (const auto& ns : items(primary.Nameservers)) lockedRouteToDnsServer(hc, gw, ns);
  if (!dnsFilter) return;
  for (const auto& ip : blockPageIPs_)
    if (auto r = hc.addRoute(kScopeDefaultExcRoutes, gw.luid, ip + "/32", gw.ip); !r)
      LOG_ERROR("Failed to add exclude route for Internet Threat Protection DNS filtering block page ip:{}, err:{}", ip,
                r.error());
}

// The gateway is looked at only for the log line. The undo works from the scope, so it runs even
// when the gateway is unknown.
void ExcludeRoutes::lockedRemoveDefault(HostChanges& hc, const GWInfo& gw) {
  LOG_INFO("delete default exclude routes");
  if (gw.ip.empty()) LOG_INFO("gateway was not set yet, while deleting default exclude routes");
  hc.undo(kScopeDefaultExcRoutes);
}

// Moves existing exclusions to the new gateway in three groups: tier CIDRs, cached domain
// addresses and, with dnsFilter, block page addresses. A null tunnel means not connected, and then
// even the block page routes are left alone. Routes to DNS servers are not touched here;
// lockedFollowDnsServers replaces those.
void ExcludeRoutes::lockedFollowGateway(HostChanges& hc, const GWInfo& gw, const std::string& label,
                                        const EndUserServiceTunnelConfig* tunnel, const domainFqdnToIPCacheInfo& cache,
                                        bool dnsFilter) {
  LOG_INFO("[{}]: process gateway change for exclude routes", label);
  if (!tunnel) {
    LOG_INFO("[{}]: exclude routes updation not required, service tunnel is not connected", label);
    return;
  }
  // Without a new address there is nothing to point at, so the routes stay as they are.
  if (gw.ip.empty()) {
    LOG_INFO("[{}]: event ignored, gateway not set", label);
    return;
  }
  for (const auto& at : items(tunnel->AccessTiers))
    for (const auto& cidr : excludeOf(at.PublicCIDRs))
      if (auto r = hc.repointRoute(kScopeExcludeRoutes, cidr, gw.luid, gw.ip); !r)
        LOG_ERROR("[{}]: exclude CIDR route update failed, CIDR:{}, gateway ip:{}, err:{}", label, cidr, gw.ip,
                  r.error());
  // Domain addresses come from the cache, not from the tunnel configuration. Those it has dropped
  // since are not repointed, but the undo in lockedRemoveRest still covers them.
  for (const auto& ip : cache.GetExcDomainIPList())
    if (auto r = hc.repointRoute(kScopeExcludeRoutes, ip + "/32", gw.luid, gw.ip); !r)
      LOG_ERROR("[{}]: exclude CIDR cache route update failed, ip:{}, gateway ip:{}, err:{}", label, ip, gw.ip,
                r.error());
  if (dnsFilter)
    for (const auto& ip : blockPageIPs_)
      if (auto r = hc.repointRoute(kScopeDefaultExcRoutes, ip + "/32", gw.luid, gw.ip); !r)
        LOG_WARN("[{}]: dns filter block page route update failed, ip:{}, gateway ip:{}, err:{}", label, ip, gw.ip,
                 r.error());
}

base::Status ExcludeRoutes::lockedFollowDnsServers(HostChanges& hc, const GWInfo& gw, const std::string& label,
                                                   const DnsConfig& previous, const DnsConfig& current) {
  std::vector<std::string> old;
  for (const auto& ns : items(previous.Nameservers)) {
    if (!Routes::isRouteForDnsServerRequired(ns)) {
      LOG_INFO("skip route deletion to dns server on loopback interface");
      continue;
    }
    old.push_back(ns + "/32");
  }
  if (auto r = hc.removeRoutes(kScopeDefaultExcRoutes, old); !r)
    LOG_ERROR("[{}]: failed to delete exclude route for primary dns server:{}, err:{}", label, listText(old),
              r.error());
  for (const auto& ns : items(current.Nameservers)) lockedRouteToDnsServer(hc, gw, ns);
  return {};
}

// Runs over the lines of the store's file, which Delete removes afterwards. Its status is dropped
// here because it has already logged the failures, a missing file included.
void ExcludeRoutes::lockedRemoveRecorded(Slice& s, HostChanges& hc) {
  // A damaged record may lack routes the file lists: those go as the row
  // the exclusion made (via the default gateway). An intact record that
  // lacks one means the host had that route before, so it stays.
  std::optional<DefaultRoute> gw;
  // gw stays empty when the record is intact or when no default route is found; in both cases the
  // callback below goes only through the scope.
  if (!hc.intact())
    if (auto d = routes_.defaultRoute()) gw = *d;
  (void)s.store->Delete([&](const std::string& dest) -> base::Status {
    if (hc.hasRoute(kScopeExcludeRoutes, dest) || !gw) return hc.removeRoutes(kScopeExcludeRoutes, {dest});
    auto row = routes_.routeRow(gw->luid, dest, gw->gateway);
    if (!row) return std::unexpected(row.error());
    // A row that is already gone counts as success, so Delete does not report it as a failure.
    if (!routes_.hasRoute(*row)) return {};
    LOG_INFO("removing exclude route {} via {} listed in the exclude route file only", dest, gw->gateway);
    return routes_.deleteRoute(*row);
  });
}

}  // namespace service

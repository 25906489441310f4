#pragma once
// Exclude routes: what the access tiers exclude from the tunnel goes via the
// default gateway. Their excluded CIDRs, the addresses learnt for their
// excluded domains (written to the exclude-route file before they are
// routed, so that a crashed run's routes go at the next start), and the
// default exclusions: the host's DNS servers and, with DNS filtering, the
// filter's block page. All of them follow the gateway when it changes.

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "service/records/config.h"
#include "service/routing/routes.h"

namespace service {

class HostChanges;
class excRouteStore;
class domainFqdnToIPCacheInfo;

class ExcludeRoutes {
 public:
  // Its slice of the manager's state.
  struct Slice {
    std::shared_ptr<excRouteStore> store;
  };

  ExcludeRoutes(Routes routes, std::vector<std::string> blockPageIPs)
      : routes_(std::move(routes)), blockPageIPs_(std::move(blockPageIPs)) {}

  // The tiers' excluded CIDRs at set-up; opens the exclude-route file.
  void lockedAddTierCidrs(Slice& s, HostChanges& hc, const GWInfo& gw,
                          const std::vector<EnduserFacingAccessTierInfo>& tiers);
  base::Status lockedRemoveTierCidrs(HostChanges& hc, const std::vector<EnduserFacingAccessTierInfo>& tiers);
  // What is left at tear-down; `exclusions`: the tunnel had any, so the file
  // is closed (and removed).
  static void lockedRemoveRest(Slice& s, HostChanges& hc, bool exclusions);

  // Addresses of excluded domains: `ips` plain addresses, `cidrs` learnt
  // ones (already prefixes); only with a tunnel up and a gateway known.
  void lockedAddDomainIPs(Slice& s, HostChanges& hc, const GWInfo& gw, const std::vector<std::string>& ips);
  void lockedAddLearnt(Slice& s, HostChanges& hc, const GWInfo& gw, bool tunnelUp,
                       const std::vector<std::string>& cidrs);
  static void lockedRemoveDomainIPs(HostChanges& hc, const std::vector<std::string>& ips);

  // The default exclusions, and exactly those again (also routes to DNS
  // servers the host has dropped since).
  void lockedAddDefault(HostChanges& hc, const GWInfo& gw, const DnsConfig& primary, bool dnsFilter);
  static void lockedRemoveDefault(HostChanges& hc, const GWInfo& gw);

  // Re-points every exclude route at a new gateway `gw`.
  void lockedFollowGateway(HostChanges& hc, const GWInfo& gw, const std::string& label,
                           const EndUserServiceTunnelConfig* tunnel, const domainFqdnToIPCacheInfo& cache,
                           bool dnsFilter);
  // The host's DNS servers changed from `previous` to `current`.
  base::Status lockedFollowDnsServers(HostChanges& hc, const GWInfo& gw, const std::string& label,
                                      const DnsConfig& previous, const DnsConfig& current);

  // At start: every destination the file lists loses the routes recorded
  // for it; with a damaged record, the row the exclusion made.
  void lockedRemoveRecorded(Slice& s, HostChanges& hc);

 private:
  void lockedAddDomainCidrs(Slice& s, HostChanges& hc, const GWInfo& gw, const std::vector<std::string>& cidrs);
  void lockedRouteToDnsServer(HostChanges& hc, const GWInfo& gw, const std::string& server);

  Routes routes_;
  std::vector<std::string> blockPageIPs_;
};

}  // namespace service

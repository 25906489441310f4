// DNS change events and the processing they share with gateway events.
#include <fmt/ranges.h>

#include "base/log.h"
#include "dns/handlers.h"
#include "reachability/cportal.h"
#include "service/hostdns/dns_manager.h"
#include "service/tunnel/manager.h"
#include "service/webfilter/switching.h"

namespace service {

// The configuration carried by the event is not used; the shared processing asks the host DNS
// manager for the current one.
void TunnelManager::ProcessDnsChangeEvent(const DnsConfig&) {
  LOG_INFO("[DNS event]: process dns change event");
  auto locked = common_.lock();
  State& c = *locked;
  auto gw = routes_.getGWInfo();
  if (!gw) {
    // Records that this event was not processed. lockedProcessPrimaryDnsChange clears the mark the
    // next time it runs.
    hostDns_->SetDnsEventSkipped(true);
    LOG_WARN("[DNS event]: failed to determine gateway details, err:{}", gw.error());
    return;
  }
  if (auto r = lockedProcessPrimaryDnsChange(c, *gw, "DNS event"); !r)
    LOG_ERROR("failure while processing dns change event {}", r.error());
}

// Brings gateway, PAC setting, routes, host DNS and the filter's local name servers in line after
// a change, in that order. The caller holds the manager's lock and passes the gateway it found;
// c.gw still holds the previous one on entry. `label` only marks the log lines and errors with the
// kind of event.
base::Status TunnelManager::lockedProcessPrimaryDnsChange(State& c, const GWInfo& gw, const std::string& label) {
  base::Status result;
  // Trusted networks and the saved configuration follow every way out.
  struct Finish {
    TunnelManager& p;
    State& c;
    const std::string& label;
    ~Finish() {
      // Runs when the function returns, still under the caller's lock. By then c.gw has been
      // replaced if the gateway changed, so the trust check is made against the new router.
      if (TrustedNetworks::ruleInForce(c.bConfig)) {
        LOG_INFO("[{}]: configure trusted network service tunnel", label);
        auto trusted = p.trusted_.lockedGatewayTrusted(c.trusted, c.gw);
        base::Status r = trusted ? p.lockedHandleTrustedNWTunnel(c, *trusted) : std::unexpected(trusted.error());
        if (!r) LOG_ERROR("[{}]: Failed to configure Trusted Network with Service Tunnel {}", label, r.error());
      }
      if (auto r = p.lockedSaveConfigToFile(c); !r)
        LOG_ERROR("[{}]: Failed to save DNS configuration to file to reconfigure, err: {} ", label, r.error());
    }
  } finish{*this, c, label};

  hostDns_->SetDnsEventSkipped(false);
  // Copied before VerifyPrimaryDnsUpdate, because the route update below needs the servers from
  // before the change.
  DnsConfig previous = hostDns_->GetPrimaryDnsConfig();
  bool filter = isDnsFilterEnabled(c.bConfig);
  bool retake = hostDns_->VerifyPrimaryDnsUpdate(filter);

  if (c.gw.ifIndex != gw.ifIndex || c.gw.ip != gw.ip) {
    LOG_INFO("[{}]: gateway info changed, previous/new:{} / {}", label, c.gw, gw);
    // The PAC setting belongs to the interface it was made on.
    if (c.gw.ifIndex != gw.ifIndex && c.bConfig.URLFilterCfg) {
      if (isURLFilterEnabled(c.bConfig.URLFilterCfg)) {
        // Needs the old interface index, so it has to come before c.gw is replaced.
        if (auto r = deleteURLForPAC(c, c.gw.ifIndex); !r) {
          LOG_ERROR("[{}]: PAC configuration deletion failed on previous interface:{}, err:{}", label, c.gw.ifIndex,
                    r.error());
          // Kept for the return value only; the routes and DNS still have to follow the new
          // gateway.
          result = r;
        }
      }
      if (auto r = lockedConfigurePAC(c, c.bConfig.URLFilterCfg); !r) LOG_ERROR("[{}]: {}", label, r.error());
    }
    c.gw = gw;
    excludeRoutes_.lockedFollowGateway(*c.hostChanges, c.gw, label, c.tunnelConfig.get(), *c.fqdnIPCache,
                                       isDnsFilterEnabled(c.bConfig));
  }
  // These routes matter only to a tunnel that has access tiers. Both the old and the new servers
  // are passed, so that the routes can move from one to the other.
  if (c.tunnelConfig && !items(c.tunnelConfig->AccessTiers).empty())
    if (auto r = excludeRoutes_.lockedFollowDnsServers(*c.hostChanges, c.gw, label, previous,
                                                       c.dnsMgr->GetPrimaryDnsConfig());
        !r)
      LOG_ERROR("[{}]: {}", label, r.error());

  // The host's DNS is taken over for either of two reasons, the filter or the tunnel's own name
  // servers. With neither there is nothing left to do.
  if (!filter && !hasNameServers(c.tunnelConfig.get())) {
    LOG_INFO("[{}]: Internet Threat Protection DNS Filtering servers are not enabled, skip host DNS take over", label);
    return result;
  }
  if (!c.dnsProxy.proxy) {
    LOG_ERROR("[{}]: Skip primary DNS change event, Err: DNS Proxy is not running", label);
    return result;
  }
  DnsConfig current = hostDns_->GetPrimaryDnsConfig();
  LOG_INFO("[{}]: DNS server info changed, previous=>new:{} ==> {}", label, previous, current);
  if (retake) {
    // An earlier PAC failure is worked into the new error text, as `result` is overwritten here.
    if (auto r = hostDns_->ReconfigureHostDns(); !r)
      result = base::fail(fmt::format("[{}]: {} failed to reconfigure host configuration, err: {} ", label,
                                      result ? "" : result.error().text(), r.error()));
  }
  // What follows concerns filtering alone; a proxy that serves only the tunnel's name servers is
  // finished.
  if (!filter) return result;
  std::vector<std::string> local = withDnsPort(items(current.Nameservers));
  // An empty list is not passed on, so the filter keeps the local servers it has.
  if (!local.empty() && c.dnsProxy.filter) {
    LOG_INFO("[{}]: Update DNS Proxy with the new primary DNS, [{}]", label, fmt::join(local, " "));
    if (auto r = c.dnsProxy.filter->UpdateLocalNameServers(local); !r)
      LOG_ERROR("[{}]: failed to update the DNS filter's local name servers, err:{}", label, r.error());
  }
  if (isURLFilterEnabled(c.bConfig.URLFilterCfg)) {
    if (!c.cPortal) {
      result = base::fail(fmt::format(
          "[{}]: Internet Threat Protection URL filtering was enabled, but local proxy is not initialised", label));
      LOG_ERROR("{}", result.error().text());
      return result;
    }
    // Set before the check begins; set afterwards, it could overwrite what the check had found.
    SetSwgAgentNotReachable(true);
    c.cPortal->Check();
  }
  return result;
}

}  // namespace service

// The tunnel manager's use of the DNS manager: its construction on the
// command runner, and the repair at start of a takeover an earlier run left.
#include "base/log.h"
#include "service/hostdns/dns_manager.h"
#include "service/tunnel/manager.h"

namespace service {

namespace {

class netshDnsCommands : public HostDnsCommands {
 public:
  explicit netshDnsCommands(NetshInterfacePtr netsh) : netsh_(std::move(netsh)) {}
  base::Status AddLocalNRPTRules(const std::vector<std::string>& domains, const std::string& dnsServer) override {
    return netsh_->AddLocalNRPTRules(domains, dnsServer);
  }
  base::Status DelAllNRPTRules() override { return netsh_->DelAllNRPTRules(); }
  base::Status FlushDns() override { return netsh_->FlushDns(); }
  base::Status SetDnsServerByIfIndex(const std::string& ifIndex, const std::vector<std::string>& servers) override {
    return netsh_->SetDnsServerByIfIndex(ifIndex, servers);
  }

 private:
  NetshInterfacePtr netsh_;
};

}  // namespace

DnsManagerDeps hostDnsDeps(platform::HostPtr host, NetshInterfacePtr netsh, DnsEventQueuePtr dnsCh) {
  DnsManagerDeps d;
  d.host = host;
  d.commands = std::make_shared<netshDnsCommands>(netsh);
  d.primaryInterface = [routes = std::make_shared<Routes>(host, netsh)]() -> base::Result<std::string> {
    auto r = routes->defaultRoute();
    if (!r) return std::unexpected(r.error());
    return r->ifIndex;
  };
  d.dnsCh = std::move(dnsCh);
  return d;
}

// A killed service leaves the primary interface pointing at a proxy that no
// longer runs. The record saved before the takeover says what the interface
// had; without one the interface goes back to its DHCP servers.
void TunnelManager::lockedRepairHostDnsAtStart(State& c) {
  // An adapter that outlived the run keeps the DNS settings and rules it had.
  if (host_->ipHelper && !c.deviceName.empty()) {
    if (auto adapters = host_->ipHelper->GetAdapters(platform::GaaFlagIncludeAllInterfaces))
      for (const auto& a : *adapters)
        if (a.friendlyName == c.deviceName) (void)hostDns_->DelDnsConfig(a.luid);
  }
  DnsConfig saved;
  if (auto sc = savedFiles_.load()) saved = sc->common.HostPrimaryDnsConfig;
  std::string ifIndex = saved.IfaceID;
  if (ifIndex.empty()) {
    auto d = routes_.defaultRoute();
    if (!d) {
      LOG_WARN("primary interface not detected, err:{}", d.error());
      return;
    }
    ifIndex = d->ifIndex;
  }
  hostDns_->adoptPrimaryDnsConfig(saved);
  hostDns_->FixInvalidDnsTakeover(ifIndex);
}

}  // namespace service

// The tunnel manager's DNS proxy: started with a tunnel, stopped with it.
#include "base/log.h"
#include "dns/proxy.h"
#include "service/hostdns/dns_callbacks.h"
#include "service/hostdns/dns_manager.h"
#include "service/hostdns/learning_post_dns_handler.h"
#include "service/tunnel/manager.h"

namespace service {

namespace lg = base::log;

// Works from published snapshots without taking the manager's lock, so it can be called from DNS
// handling while a change holds that lock. The two snapshots are loaded one after the other and
// may come from different updates.
DnsView TunnelManager::dnsView() const { return DnsView{tunnelSnap_.load(), bConfigSnap_.load(), hostDns_}; }

// Starts the proxy without filtering: the base configuration is passed as null, so lockedStart
// uses the tunnel's fixed name servers when there are any.
base::Status TunnelManager::lockedStartTunnelDnsProxy(State& c, const EndUserServiceTunnelConfig& cfg) {
  auto self = weak_from_this();
  std::optional<dns::NameResolutionInfo> fixed;
  if (hasNameServers(&cfg)) {
    fixed.emplace();
    fixed->NameServers = withDnsPort(items(cfg.EndUserConfig.NameResolution->NameServers));
  }
  // Passing the address of the local `fixed` is fine, as lockedStart copies the value into the
  // proxy's configuration.
  return dnsProxy_.lockedStart(c.dnsProxy, std::make_shared<ipv6Handler>(self), nullptr,
                               std::make_shared<accessTierNameResolver>(self),
                               std::make_shared<LearningPostDnsHandler>(self), nullptr,
                               c.dnsMgr->GetPrimaryDnsConfig().Nameservers, fixed ? &*fixed : nullptr);
}

// Takes the read lock itself, so it is meant for callers that do not hold the manager's lock.
// Without a tunnel nothing matches; otherwise the first access tier with a matching domain
// decides.
bool TunnelManager::matchFqdnWithTunnelDomains(const std::string& name) {
  auto locked = common_.readLock();
  const State& c = *locked;
  if (!c.tunnelConfig) return false;
  for (const auto& at : items(c.tunnelConfig->AccessTiers)) {
    if (isSubDomain(items(at.Domains), name)) {
      CLOG_AT(dlog(), lg::Level::Info, "URL-Filter: domain:{} matched tunnel private domains", name);
      return true;
    }
    if (isSubDomain(includeDomains(at), name)) {
      CLOG_AT(dlog(), lg::Level::Info, "URL-Filter: domain:{} matched tunnel public include domains", name);
      return true;
    }
  }
  return false;
}

base::Status TunnelManager::startDnsProxyForTest(dns::Ipv6ServicePtr ipv6, dns::PreDnsFilterNameServerProviderPtr bypass,
                                                 dns::ConnectorServicePtr connector, dns::PostDnsHandlerPtr post,
                                                 const BaseConfig* baseCfg, const dns::NameResolutionInfo* fixed) {
  auto c = common_.lock();
  return dnsProxy_.lockedStart(c->dnsProxy, std::move(ipv6), std::move(bypass), std::move(connector), std::move(post),
                               baseCfg, c->dnsMgr->GetPrimaryDnsConfig().Nameservers, fixed);
}

void TunnelManager::stopDnsProxyForTest() {
  // The lock is a temporary that ends with this statement. joinStopped therefore waits without it,
  // and a query still finishing in a handler can take the lock.
  dnsProxy_.lockedStop(common_.lock()->dnsProxy);
  dnsProxy_.joinStopped();
}

}  // namespace service

// The tunnel manager's DNS proxy: started with a tunnel, stopped with it.
#include "base/crash.h"
#include "base/log.h"
#include "dns/proxy.h"
#include "service/hostdns/dns_callbacks.h"
#include "service/hostdns/dns_manager.h"
#include "service/tunnel/provider.h"

namespace service {

namespace lg = base::log;

namespace {

lg::Logger& dlog() {
  auto l = lg::DnsActivity();
  return l ? *l : lg::Global();
}

}  // namespace

DnsView provider::dnsView() const { return DnsView{tunnelSnap_.load(), bConfigSnap_.load(), common.dnsMgr}; }

base::Status provider::lockedStartDnsProxy(dns::Ipv6ServicePtr ipv6, dns::PreDnsFilterNameServerProviderPtr bypass,
                                           dns::ConnectorServicePtr connector, dns::PostDnsHandlerPtr post,
                                           const BaseConfig* baseCfg, const dns::NameResolutionInfo* fixed) {
  lockedStopDnsProxy();
  if (!runtime) return base::fail("DNS proxy: no runtime");
  base::CancelSource cancel;
  common.dnsProxyCancel = cancel;

  dns::DnsProxyConfig pc;
  pc.dlog = dnsActivityLogger_;
  pc.runtime = runtime;
  pc.client = dns::NewProxyUdpClient(runtime);
  pc.tcpClient = dns::NewProxyTcpClient(runtime);
  pc.ctx = cancel.token();
  pc.listenAddress = settings.dnsListenAddress;
  pc.connectorService = std::move(connector);
  pc.ipv6Handler = std::move(ipv6);
  pc.postDnsHandler = std::move(post);
  pc.preDnsFilterNameServerProvider = std::move(bypass);
  pc.retryCounter = dns::DefaultRetryCounter;
  pc.tryOnce = false;
  pc.listenRetryPause = settings.dnsListenRetryPause;

  std::shared_ptr<dns::PreDnsHandler> filter;
  if (baseCfg && isDnsFilterEnabled(*baseCfg)) {
    auto filtering = withDnsPort(items(baseCfg->Nameservers));
    auto local = withDnsPort(items(common.dnsMgr->GetPrimaryDnsConfig().Nameservers));
    LOG_INFO("DNS Proxy nameservers: [{}], [{}]", fmt::join(filtering, " "), fmt::join(local, " "));
    base::Result<std::shared_ptr<dns::PreDnsHandler>> made =
        dnsFilterFactory ? dnsFilterFactory(DnsFilterParams{dnsActivityLogger_, baseCfg->ExternalDeviceID,
                                                            baseCfg->IsDnsfilterEnabled, filtering, local})
                         : base::fail("no DNS filter is available");
    if (!made) {
      LOG_ERROR("DNS filtering handler initialisation error, err:{}", made.error());
      return std::unexpected(made.error());
    }
    filter = *made;
    pc.preDnsHandler = filter;
  } else if (fixed) {
    pc.nameResolution = *fixed;
  }

  auto proxy = std::make_shared<dns::DnsProxy>(std::move(pc));
  if (auto r = proxy->Listen(); !r) {
    LOG_ERROR("DNS Proxy failed to listen: {}", r.error());
    return r;
  }
  common.dnsProxy = proxy;
  if (filter) common.dnsFilterHandler = filter;
  if (auto r = proxy->Start(); !r) return r;
  LOG_INFO("DNS Proxy listening on:{}", settings.dnsListenAddress);
  return {};
}

void provider::lockedStopDnsProxy() {
  if (!common.dnsProxy || !common.dnsProxyCancel) return;
  common.dnsProxyCancel->cancel();
  common.dnsProxy->Stop();
  common.dnsProxy.reset();
  common.dnsProxyCancel.reset();
}

base::Status provider::lockedStartTunnelDnsProxy(const EndUserServiceTunnelConfig& cfg) {
  auto self = weak_from_this();
  std::optional<dns::NameResolutionInfo> fixed;
  if (hasNameServers(&cfg)) {
    fixed.emplace();
    fixed->NameServers = withDnsPort(items(cfg.EndUserConfig.NameResolution->NameServers));
  }
  return lockedStartDnsProxy(std::make_shared<ipv6Handler>(self), nullptr,
                             std::make_shared<accessTierNameResolver>(self), std::make_shared<postDnsHandler>(self),
                             nullptr, fixed ? &*fixed : nullptr);
}

bool provider::matchFqdnWithTunnelDomains(const std::string& name) {
  std::shared_lock lk(common.mu);
  if (!common.tunnelConfig) return false;
  for (const auto& at : items(common.tunnelConfig->AccessTiers)) {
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

}  // namespace service

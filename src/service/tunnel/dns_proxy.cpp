// The tunnel manager's DNS proxy: started with a tunnel, stopped with it.
#include "base/crash.h"
#include "base/log.h"
#include "base/memory.h"
#include "dns/proxy.h"
#include "service/hostdns/dns_callbacks.h"
#include "service/hostdns/dns_manager.h"
#include "service/tunnel/manager.h"

namespace service {

namespace lg = base::log;

DnsView TunnelManager::dnsView() const { return DnsView{tunnelSnap_.load(), bConfigSnap_.load(), hostDns_}; }

base::Status TunnelManager::lockedStartDnsProxy(State& c, dns::Ipv6ServicePtr ipv6,
                                                dns::PreDnsFilterNameServerProviderPtr bypass,
                                                dns::ConnectorServicePtr connector, dns::PostDnsHandlerPtr post,
                                                const BaseConfig* baseCfg, const dns::NameResolutionInfo* fixed) {
  lockedStopDnsProxy(c);
  if (!runtime_) return base::fail("DNS proxy: no runtime");
  base::CancelSource cancel;
  c.dnsProxyCancel = cancel;

  dns::DnsProxyConfig pc;
  pc.dlog = dnsActivityLogger_;
  pc.runtime = runtime_;
  pc.client = dns::NewProxyUdpClient(runtime_);
  pc.tcpClient = dns::NewProxyTcpClient(runtime_);
  pc.ctx = cancel.token();
  pc.listenAddress = settings_.dnsListenAddress;
  pc.connectorService = std::move(connector);
  pc.ipv6Handler = std::move(ipv6);
  pc.postDnsHandler = std::move(post);
  pc.preDnsFilterNameServerProvider = std::move(bypass);
  pc.retryCounter = dns::DefaultRetryCounter;
  pc.tryOnce = false;
  pc.listenRetryPause = settings_.dnsListenRetryPause;

  std::shared_ptr<dns::PreDnsHandler> filter;
  if (baseCfg && isDnsFilterEnabled(*baseCfg)) {
    auto filtering = withDnsPort(items(baseCfg->Nameservers));
    auto local = withDnsPort(items(c.dnsMgr->GetPrimaryDnsConfig().Nameservers));
    LOG_INFO("DNS Proxy nameservers: [{}], [{}]", fmt::join(filtering, " "), fmt::join(local, " "));
    base::Result<std::shared_ptr<dns::PreDnsHandler>> made =
        dnsFilterFactory_ ? dnsFilterFactory_(DnsFilterParams{dnsActivityLogger_, baseCfg->ExternalDeviceID,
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

  // The proxy's queries let go of it on the I/O threads after it stopped;
  // the last one gives back what a burst of learning left free.
  std::shared_ptr<dns::DnsProxy> proxy(new dns::DnsProxy(std::move(pc)), [](dns::DnsProxy* p) {
    delete p;
    base::releaseFreeMemory();
  });
  if (auto r = proxy->Listen(); !r) {
    LOG_ERROR("DNS Proxy failed to listen: {}", r.error());
    return r;
  }
  if (auto r = proxy->Start(); !r) return r;
  c.dnsProxy = proxy;
  if (filter) c.dnsFilterHandler = filter;
  LOG_INFO("DNS Proxy listening on:{}", settings_.dnsListenAddress);
  return {};
}

void TunnelManager::lockedStopDnsProxy(State& c) {
  if (!c.dnsProxy || !c.dnsProxyCancel) return;
  c.dnsProxyCancel->cancel();
  c.dnsProxy->Close();
  {
    std::lock_guard lk(retiredProxies_->mu);
    retiredProxies_->closed.push_back(std::move(c.dnsProxy));
  }
  c.dnsProxy.reset();
  c.dnsProxyCancel.reset();
  runtime_->blocking().post([retired = retiredProxies_] { base::panicCrashFatal([&] { retired->join(false); }); });
}

void TunnelManager::RetiredDnsProxies::join(bool all) {
  std::unique_lock lk(mu);
  while (!closed.empty()) {
    auto p = std::move(closed.back());
    closed.pop_back();
    ++joining;
    lk.unlock();
    p->Stop();
    p.reset();
    lk.lock();
    if (--joining == 0) cv.notify_all();
  }
  if (all) cv.wait(lk, [&] { return joining == 0; });
}

base::Status TunnelManager::lockedStartTunnelDnsProxy(State& c, const EndUserServiceTunnelConfig& cfg) {
  auto self = weak_from_this();
  std::optional<dns::NameResolutionInfo> fixed;
  if (hasNameServers(&cfg)) {
    fixed.emplace();
    fixed->NameServers = withDnsPort(items(cfg.EndUserConfig.NameResolution->NameServers));
  }
  return lockedStartDnsProxy(c, std::make_shared<ipv6Handler>(self), nullptr,
                             std::make_shared<accessTierNameResolver>(self), std::make_shared<postDnsHandler>(self),
                             nullptr, fixed ? &*fixed : nullptr);
}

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
  return lockedStartDnsProxy(*c, std::move(ipv6), std::move(bypass), std::move(connector), std::move(post), baseCfg,
                             fixed);
}

void TunnelManager::stopDnsProxyForTest() {
  lockedStopDnsProxy(*common_.lock());
  retiredProxies_->join(true);
}

}  // namespace service

// The service's DNS proxy: started, stopped, and joined off the manager's lock.
#include "service/tunnel/dns_proxy_slot.h"

#include "base/crash.h"
#include "base/memory.h"
#include "dns/proxy.h"
#include "service/hostdns/dns_manager.h"

namespace service {

DnsProxySlot::DnsProxySlot(net::RuntimePtr runtime, base::log::LoggerPtr dnsActivity, DnsFilterFactory filters,
                           DnsProxySettings settings)
    : runtime_(std::move(runtime)),
      dnsActivity_(std::move(dnsActivity)),
      filters_(std::move(filters)),
      settings_(std::move(settings)) {}

// Replaces any running proxy with a new one. The old proxy is stopped first and is not brought
// back on failure, so after an error the slice has no proxy. The slice gets the new one only once
// both Listen and Start have succeeded.
base::Status DnsProxySlot::lockedStart(Slice& s, dns::Ipv6ServicePtr ipv6,
                                       dns::PreDnsFilterNameServerProviderPtr bypass,
                                       dns::ConnectorServicePtr connector, dns::PostDnsHandlerPtr post,
                                       const BaseConfig* baseCfg, const StringList& localNameServers,
                                       const dns::NameResolutionInfo* fixed) {
  // Old and new proxy use the same listen address, so the old one has to be closed before the new
  // one listens.
  lockedStop(s);
  if (!runtime_) return base::fail("DNS proxy: no runtime");
  base::CancelSource cancel;
  // Kept in the slice because lockedStop needs it to cancel the proxy, whose configuration carries
  // the matching token.
  s.cancel = cancel;

  dns::DnsProxyConfig pc;
  pc.dlog = dnsActivity_;
  pc.runtime = runtime_;
  pc.client = dns::NewProxyUdpClient(runtime_);
  pc.tcpClient = dns::NewProxyTcpClient(runtime_);
  pc.ctx = cancel.token();
  pc.listenAddress = settings_.listenAddress;
  pc.connectorService = std::move(connector);
  pc.ipv6Handler = std::move(ipv6);
  pc.postDnsHandler = std::move(post);
  pc.preDnsFilterNameServerProvider = std::move(bypass);
  pc.retryCounter = dns::DefaultRetryCounter;
  pc.tryOnce = false;
  pc.listenRetryPause = settings_.listenRetryPause;

  std::shared_ptr<dns::PreDnsHandler> filter;
  // Filtering takes precedence: `fixed` is looked at only when there is no base configuration or
  // its filter is off.
  if (baseCfg && isDnsFilterEnabled(*baseCfg)) {
    auto filtering = withDnsPort(items(baseCfg->Nameservers));
    auto local = withDnsPort(items(localNameServers));
    LOG_INFO("DNS Proxy nameservers: [{}], [{}]", fmt::join(filtering, " "), fmt::join(local, " "));
    // A missing factory is turned into an ordinary error, so the start fails rather than running a
    // proxy that does not filter.
    base::Result<std::shared_ptr<dns::PreDnsHandler>> made =
        filters_ ? filters_(DnsFilterParams{dnsActivity_, baseCfg->ExternalDeviceID, baseCfg->IsDnsfilterEnabled,
                                            filtering, local})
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
  s.proxy = proxy;
  if (filter) s.filter = filter;
  LOG_INFO("DNS Proxy listening on:{}", settings_.listenAddress);
  return {};
}

// Does nothing when no proxy is running, so it can be repeated. The proxy is cancelled and closed
// at once, but the wait for it to finish is left to a blocking thread, as the caller holds the
// manager's lock.
void DnsProxySlot::lockedStop(Slice& s) {
  if (!s.proxy || !s.cancel) return;
  s.cancel->cancel();
  s.proxy->Close();
  {
    std::lock_guard lk(retired_->mu);
    retired_->closed.push_back(std::move(s.proxy));
  }
  s.proxy.reset();
  s.cancel.reset();
  // The task captures the retired list rather than `this`, so it does not touch the slot itself.
  runtime_->blocking().post([retired = retired_] { base::panicCrashFatal([&] { retired->join(false); }); });
}

void DnsProxySlot::joinStopped() { retired_->join(true); }

// Finishes closed proxies one at a time; several threads may do so together, each taking its own
// from the list. `joining` counts those taken but not yet finished.
void DnsProxySlot::Retired::join(bool all) {
  std::unique_lock lk(mu);
  while (!closed.empty()) {
    auto p = std::move(closed.back());
    closed.pop_back();
    ++joining;
    // Stop may block, so it runs without the mutex; otherwise lockedStop would wait here while
    // holding the manager's lock.
    lk.unlock();
    p->Stop();
    p.reset();
    lk.lock();
    if (--joining == 0) cv.notify_all();
  }
  // The list can be empty while a background task is still stopping a proxy. With joining at 1,
  // this waits until that task brings it to 0.
  if (all) cv.wait(lk, [&] { return joining == 0; });
}

}  // namespace service

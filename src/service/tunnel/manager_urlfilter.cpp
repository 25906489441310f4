// The tunnel manager's side of URL filtering: switching it with the base
// configuration, the proxy's per-request decision, the access-tier list and
// the exclude-domain updates.
#include <fmt/ranges.h>

#include "base/log.h"
#include "service/hostdns/dns_manager.h"
#include "service/tunnel/manager.h"

namespace service {

namespace {

// `ManagerPreProxyHandler`: asks the manager, which may be gone by then.
class ManagerPreProxyHandler : public urlfilter::PreProxyHandler {
 public:
  explicit ManagerPreProxyHandler(std::weak_ptr<TunnelManager> pr) : pr_(std::move(pr)) {}
  // Called for each proxy decision. The target is chosen when the manager is gone, when a local
  // matcher claims the host, or when GetSwgAgentNotReachable() is true; otherwise the request goes
  // to the chain.
  urlfilter::Action CheckProxyToTarget(const std::string& host) override {
    auto pr = pr_.lock();
    if (!pr) return urlfilter::kActionTarget;
    if (pr->IsFQDNServedByCvlFeatures(host) || pr->GetSwgAgentNotReachable()) return urlfilter::kActionTarget;
    return urlfilter::kActionChain;
  }

 private:
  std::weak_ptr<TunnelManager> pr_;
};

// Gathers the parts of the locked state that urlFilter_ works on. hostChanges is lent as a raw
// pointer and stays owned by the state, so the caller must hold the lock while the slots are in
// use.
URLFilterSlots slots(providerCommon& c) {
  return URLFilterSlots{c.bConfig.URLFilterCfg, c.localProxy, c.cPortal, c.hostChanges.get()};
}

}  // namespace

// The handler gets a weak reference, so a proxy holding it does not keep the manager alive.
std::shared_ptr<urlfilter::PreProxyHandler> TunnelManager::newPreProxyHandler() {
  return std::make_shared<ManagerPreProxyHandler>(weak_from_this());
}

// Must run before bConfig is overwritten with next, since the slots carry the configuration still
// in force.
bool TunnelManager::lockedPrecheckURLFilterConfig(State& c, const BaseConfig& next) {
  return urlFilter_->lockedPrecheckURLFilterConfig(slots(c), next);
}

base::Status TunnelManager::lockedHandleURLFilter(State& c, std::shared_ptr<urlfilter::PreProxyHandler> pre) {
  return urlFilter_->lockedHandleURLFilter(slots(c), std::move(pre));
}

void TunnelManager::lockedCleanupURLFilterConfig(State& c) { urlFilter_->lockedCleanupURLFilterConfig(slots(c)); }

base::Status TunnelManager::lockedConfigurePAC(State& c, const std::optional<URLFilterDetails>& cfg) {
  return urlFilter_->pac(c.hostChanges.get()).lockedConfigurePAC(cfg);
}

base::Status TunnelManager::deleteURLForPAC(State& c, const std::string& ifIndex) {
  return urlFilter_->pac(c.hostChanges.get()).deleteURLForPAC(ifIndex);
}

void TunnelManager::AcFQDNsHandler(const ATAddress& list) {
  std::shared_ptr<ResolveFQDNStore> tracker;
  {
    // The pointer is copied under the read lock and used after its release: the copy keeps the
    // tracker alive, and a long list does not hold up writers.
    auto c = common_.readLock();
    tracker = c->acFQDNs;
  }
  if (tracker) tracker->FQDNHandler(list.ATAddressList);
}

void TunnelManager::URLFilterExcDomainsHandler(const URLFilterExcDomains& domains) {
  std::shared_ptr<LocalProxy> proxy;
  {
    auto c = common_.readLock();
    proxy = c->localProxy;
  }
  // Without a proxy the update is logged and dropped, not kept for a later one. Domains a.com and
  // b.com are logged as ["a.com" "b.com"].
  if (!proxy) {
    std::vector<std::string> all = items(domains.GlobalExcludeDomains);
    for (const auto& d : items(domains.OrgExcludeDomains)) all.push_back(d);
    std::vector<std::string> quoted;
    for (const auto& d : all) quoted.push_back(fmt::format("\"{}\"", d));
    LOG_ERROR("local proxy was not enabled, bypass domain api was called:[{}]", fmt::join(quoted, " "));
    return;
  }
  proxy->UpdateExcDomains(domains);
}

bool TunnelManager::IsFQDNServedByCvlFeatures(const std::string& name) {
  std::shared_ptr<LocalProxy> proxy;
  std::shared_ptr<ResolveFQDNStore> tracker;
  {
    auto c = common_.readLock();
    proxy = c->localProxy;
    tracker = c->acFQDNs;
  }
  // No proxy means false at once, even for a name the search domains would match.
  if (!proxy) {
    LOG_ERROR("local proxy is not enabled, fqdn:{}", name);
    return false;
  }
  // The first match wins, and the matchers run after the read lock is released.
  if (hostDns_ && hostDns_->MatchFQDNWithSearchDomains(name)) return true;
  if (proxy->MatchExcDomains(name)) return true;
  if (matchFqdnWithTunnelDomains(name)) return true;
  return tracker && tracker->MatchFQDNWithResolvedFQDNIPs(name);
}

base::Status TunnelManager::switchURLFilterForTest(const BaseConfig& next) {
  auto c = common_.lock();
  // Compared with the old configuration first, then stored and published, so that the start below
  // already works from the new one.
  const bool start = lockedPrecheckURLFilterConfig(*c, next);
  c->bConfig = next;
  lockedPublishSnapshots(*c);
  if (!start) return {};
  return lockedHandleURLFilter(*c, newPreProxyHandler());
}

std::shared_ptr<LocalProxy> TunnelManager::localProxyForTest() const { return common_.readLock()->localProxy; }

}  // namespace service

/*
 * Keeps the host's primary DNS configuration and answers from it which names belong to the host's
 * own search domains and which servers resolve them. Changes are made to primaryDnsConfig_ under
 * mu_ and then published as a fresh immutable copy; the lookups load that copy and do not take the
 * mutex, which lets the proxy's handlers call them without waiting.
 */
#include "service/hostdns/dns_manager.h"

#include <algorithm>
#include <mutex>

#include "base/log.h"
#include "service/hostdns/dns_callbacks.h"
#include "service/hostdns/watchers.h"

namespace service {

std::vector<std::string> withDnsPort(const std::vector<std::string>& servers) {
  std::vector<std::string> out;
  out.reserve(servers.size());
  for (const auto& s : servers) out.push_back(s + ":53");
  return out;
}

// Publishing from the constructor means there is a snapshot from the start; the readers
// dereference it without a null check.
dnsManager::dnsManager() { lockedPublish(); }

dnsManager::dnsManager(DnsManagerDeps deps) : deps_(std::move(deps)) { lockedPublish(); }

dnsManager::~dnsManager() { Close(); }

dnsManagerPtr newDnsManager(DnsManagerDeps deps) {
  auto m = std::make_shared<dnsManager>(std::move(deps));
  // No adapter yet: only the rules an earlier run left behind.
  (void)m->DelDnsConfig(0);
  return m;
}

void dnsManager::Close() {
  {
    // The lock covers only the watchers and is released before the tasks are joined, as a task
    // waiting for mu_ could otherwise never finish. The destructor calls Close as well, so it runs
    // again after an explicit call.
    Lock lk(mu_);
    if (watcher_) (void)lockedStopNRPTWatcher();
    lockedStopPrimaryDnsWatcher();
  }
  (void)tasks_.stop();
}

// The caller holds mu_, except in the constructors, where no other thread has the object yet.
// Readers still holding the previous copy keep it unchanged.
void dnsManager::lockedPublish() { primarySnap_.store(std::make_shared<const DnsConfig>(primaryDnsConfig_)); }

DnsConfig dnsManager::GetPrimaryDnsConfig() const { return *primarySnap_.load(); }

// Servers and search domains come from one snapshot, so they belong together. An empty list means
// no servers, no search domains or no match.
std::vector<std::string> dnsManager::GetLocalNameServerForFqdn(const std::string& name) const {
  auto snap = primarySnap_.load();
  const auto& cfg = *snap;
  if (items(cfg.Nameservers).empty()) {
    CLOG_AT(dlog(), base::log::Level::Warning, "local primary nameserver details missing, config:{}", cfg);
    return {};
  }
  if (items(cfg.SearchDomains).empty()) {
    CLOG_AT(dlog(), base::log::Level::Debug, "local primary dns search domains are not available");
    return {};
  }
  if (!isSubDomain(items(cfg.SearchDomains), name)) return {};
  CLOG_AT(dlog(), base::log::Level::Info, "matched local domain:[{}] for fqdn:{}",
          fmt::join(items(cfg.SearchDomains), " "), name);
  return withDnsPort(items(cfg.Nameservers));
}

// Looks at the search domains alone, so a name can match here while GetLocalNameServerForFqdn
// returns nothing for lack of servers.
bool dnsManager::MatchFQDNWithSearchDomains(const std::string& name) const {
  auto snap = primarySnap_.load();
  if (!isSubDomain(items(snap->SearchDomains), name)) return false;
  CLOG_AT(dlog(), base::log::Level::Info, "matched local domain for fqdn:{}", name);
  return true;
}

void dnsManager::adoptPrimaryDnsConfig(const DnsConfig& saved) {
  DnsConfig cfg = saved;
  std::vector<std::string> kept;
  for (const auto& s : items(saved.Nameservers)) {
    // The host's DNS is pointed at the proxy, so a saved configuration can name the proxy itself;
    // adopting that address would make it forward queries to itself.
    if (s == kDnsProxyAddress || s == "0.0.0.0") {
      LOG_WARN("invalid dns server ip:{}, skip them", s);
      continue;
    }
    kept.push_back(s);
  }
  // With no usable server left, the current configuration stays in force.
  if (kept.empty()) return;
  cfg.Nameservers = std::move(kept);
  Lock lk(mu_);
  // Readers see the change only once it is published, so both steps share one hold of the lock.
  primaryDnsConfig_ = std::move(cfg);
  lockedPublish();
}

void dnsManager::SetDnsEventSkipped(bool skipped) {
  Lock lk(mu_);
  dnsEventSkipped_ = skipped;
}

bool dnsManager::GetDnsEventSkipped() const {
  std::shared_lock lk(mu_);
  LOG_INFO("get dnsevent {}", dnsEventSkipped_);
  return dnsEventSkipped_;
}

}  // namespace service

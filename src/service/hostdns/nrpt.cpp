// NRPT rules (local and group-policy), the tunnel adapter's DNS settings,
// and the group-policy watcher that moves the rules between the two forms.
#include <chrono>

#include "base/log.h"
#include "base/quote.h"
#include "base/random.h"
#include "base/timetext.h"
#include "service/hostdns/dns_callbacks.h"
#include "service/hostdns/dns_manager.h"
#include "service/hostdns/watchers.h"

namespace service {

namespace {

using platform::Hive;
constexpr const char* kRulePrefix = "CVL_";

// The non-empty names of a list, in rules of at most kMaxNamesPerNrptRule.
std::vector<std::vector<std::string>> chunks(const StringList& list) {
  // The result is empty when the list has no usable names, so callers' loops then add no rule.
  // With a limit of 50, a list of 120 names gives three rules of 50, 50 and 20.
  std::vector<std::vector<std::string>> out;
  for (const auto& d : items(list)) {
    if (d.empty()) continue;
    // A new rule is opened only when a name is at hand to go into it, so no empty rule is
    // produced, even for a list of exactly 50 names.
    if (out.empty() || out.back().size() == kMaxNamesPerNrptRule) out.emplace_back();
    out.back().push_back(d);
  }
  return out;
}

// A random GUID in the version 4 layout, filled from 64-bit draws of system randomness, eight
// bytes at a time with the low byte first. It makes the registry key name of a group-policy rule
// unique.
platform::Guid newGuid() {
  platform::Guid g;
  for (size_t i = 0; i < g.bytes.size(); i += 8) {
    uint64_t v = base::systemBits();
    for (size_t j = 0; j < 8; ++j) g.bytes[i + j] = static_cast<uint8_t>(v >> (8 * j));
  }
  // Keeps the low four bits and forces the high four to the version: 0x9c becomes 0x4c.
  g.bytes[7] = static_cast<uint8_t>((g.bytes[7] & 0x0f) | 0x40);  // version 4 (Data3 is little-endian)
  // The top two bits carry the RFC 4122 variant, binary 10; the other six stay random, so 0xff
  // becomes 0xbf.
  g.bytes[8] = static_cast<uint8_t>((g.bytes[8] & 0x3f) | 0x80);
  return g;
}

const std::vector<std::string>& searchDomains(const EndUserServiceTunnelConfig& cfg) {
  const auto& nr = cfg.EndUserConfig.NameResolution;
  // Static because the function returns a reference: a configuration without name resolution
  // settings must still yield a list that outlives the call.
  static const std::vector<std::string> kNone;
  return nr ? items(nr->DnsSearchDomains) : kNone;
}

// Walks the rules of a configuration tier by tier; `beforeList` runs before
// each public list (even an empty one), `add` for each rule. The first
// failure ends the walk.
template <typename BeforeList, typename Add>
base::Status walkRules(const EndUserServiceTunnelConfig& cfg, BeforeList&& beforeList, Add&& add) {
  // Private names go to the tier's own tunnel address, public ones to the DNS proxy. `beforeList`
  // is not called for the private list, and a tier without public domains goes straight on to the
  // next tier. Rules added before a failure stay in place; nothing here takes them back.
  for (const auto& at : items(cfg.AccessTiers)) {
    for (auto& names : chunks(at.Domains))
      if (auto r = add(NrptRuleKind::Private, names, at.TunnelIPAddress); !r) return r;
    if (!at.PublicDomains) continue;
    for (auto [kind, list] : {std::pair{NrptRuleKind::Include, &at.PublicDomains->Include},
                              std::pair{NrptRuleKind::Exclude, &at.PublicDomains->Exclude}}) {
      beforeList(kind);
      for (auto& names : chunks(*list))
        if (auto r = add(kind, names, std::string(kDnsProxyAddress)); !r) return r;
    }
  }
  return {};
}

}  // namespace

// Uses the same walk as the two functions that write rules, so its list has the same grouping and
// order as what they write. The status is dropped because this `add` cannot fail.
std::vector<TierRule> nrptRulesFor(const EndUserServiceTunnelConfig& cfg) {
  std::vector<TierRule> out;
  (void)walkRules(
      cfg, [](NrptRuleKind) {},
      [&](NrptRuleKind kind, const std::vector<std::string>& names, const std::string& server) -> base::Status {
        out.push_back(TierRule{kind, NrptRule{names, server}});
        return {};
      });
  return out;
}

// Checked before the lock by the public operations that write rules or read the registry. The IP
// helper and group policy may still be absent after success, so their users test for them
// separately.
base::Status dnsManager::ready() const {
  if (!deps_.host || !deps_.commands) return base::fail("the DNS manager has no host to act on");
  if (!deps_.host->registry) return base::fail("the registry is not available on this host");
  return {};
}

base::Status dnsManager::addAllLocalNRPTRules(const EndUserServiceTunnelConfig& cfg) {
  LOG_INFO("add local NRPT rules");
  return walkRules(
      cfg,
      [](NrptRuleKind kind) {
        LOG_INFO("{}", kind == NrptRuleKind::Include ? "add include domain local rules" : "add exclude domain local rules");
      },
      [&](NrptRuleKind, const std::vector<std::string>& names, const std::string& server) -> base::Status {
        auto r = deps_.commands->AddLocalNRPTRules(names, server);
        if (!r) LOG_ERROR("{}", r.error());
        return r;
      });
}

// The caller gets a fixed text naming the kind of list that failed; the registry error behind it
// is in the log lines of addGPNRPTRules.
base::Status dnsManager::addAllGPNRPTRules(const EndUserServiceTunnelConfig& cfg) {
  LOG_INFO("add group policy NRPT rules");
  return walkRules(
      cfg,
      [](NrptRuleKind kind) {
        LOG_INFO("{}", kind == NrptRuleKind::Include ? "add include domain rules" : "add exclude domain rules");
      },
      [&](NrptRuleKind kind, const std::vector<std::string>& names, const std::string& server) -> base::Status {
        if (auto r = addGPNRPTRules(names, server); r) return r;
        const char* text = kind == NrptRuleKind::Private  ? "failed to add group policy NRPT Dns rule"
                           : kind == NrptRuleKind::Include ? "failed to add group policy NRPT Dns rule for include domains"
                                                           : "failed to add group policy NRPT Dns rule for exclude domains";
        LOG_ERROR("{}", text);
        return base::fail(text);
      });
}

// Writes one rule as a key of its own under the policy container. The name is "CVL_" plus a fresh
// GUID, so a call never overwrites an earlier rule, and the prefix is how delAllGPNRPTRules and
// lockedDetectGPConfig tell this service's rules from other people's.
base::Status dnsManager::addGPNRPTRules(const std::vector<std::string>& domains, const std::string& server) {
  auto& reg = deps_.host->registry;
  std::string key = std::string(kDnsPolicyRuleKey) + "\\" + kRulePrefix + newGuid().str();
  if (auto r = reg->CreateKey(Hive::LocalMachine, key); !r) {
    LOG_ERROR("failed to create group policy NRPT key:{}: {}", key, r.error());
    return base::fail(fmt::format("failed to create group policy NRPT key {}: {}", key, r.error()));
  }
  // Set as soon as the key exists, before its values are written, so that a rule which fails half
  // way still counts as a policy change for the next lockedRefresh.
  isGPChanged_ = true;
  std::vector<std::string> names;
  for (const auto& d : domains)
    if (!d.empty()) names.push_back(d[0] == '.' ? d : "." + d);
  const std::pair<const char*, platform::RegValue> values[] = {
      {"Version", uint32_t{2}}, {"Name", names}, {"GenericDNSServers", server}, {"ConfigOptions", uint32_t{8}}};
  for (const auto& [name, v] : values) {
    // The first failing value ends the rule and leaves its key behind. The key has the prefix, so
    // a later delAllGPNRPTRules will find it.
    if (auto r = reg->SetValue(Hive::LocalMachine, key, name, v); !r) {
      LOG_ERROR("failed to configure group policy NRPT values, key:{}, server:{}, domains:{}, err:{}", key, server,
                base::quoteList(domains), r.error());
      return r;
    }
  }
  LOG_INFO("group policy NRPT rules configured, s:{} d:{}", base::quote(server), base::quoteList(domains));
  return {};
}

// Removes the rule keys carrying this service's prefix, then the container if nothing else is left
// in it. A missing container counts as success. A rule that cannot be deleted is logged and passed
// over so the rest still go, which means success does not prove that every rule is gone.
base::Status dnsManager::delAllGPNRPTRules() {
  auto& reg = deps_.host->registry;
  LOG_INFO("deleting  all group policy NRPT configurations");
  auto exists = reg->KeyExists(Hive::LocalMachine, kDnsPolicyRuleKey);
  if (!exists) {
    LOG_ERROR("failed to open rule file:{}: err:{}", kDnsPolicyRuleKey, exists.error());
    return std::unexpected(exists.error());
  }
  if (!*exists) return {};
  auto names = reg->SubKeyNames(Hive::LocalMachine, kDnsPolicyRuleKey);
  if (!names) {
    LOG_ERROR("failed to read the NRPT rules, err:{}", names.error());
    return std::unexpected(names.error());
  }
  for (const auto& n : *names) {
    if (!n.starts_with(kRulePrefix)) continue;
    std::string key = std::string(kDnsPolicyRuleKey) + "\\" + n;
    if (auto r = reg->DeleteKey(Hive::LocalMachine, key); !r) {
      if (!platform::isNotExist(r.error())) LOG_WARN("error deleting NRPT rule key:{} err:{}", key, r.error());
      continue;
    }
    isGPChanged_ = true;
  }
  // The flag can also be left from an earlier change that was not refreshed yet; in that case the
  // container is checked even though this call deleted nothing.
  if (!isGPChanged_) return {};
  auto empty = ruleContainerEmpty();
  if (!empty) return std::unexpected(empty.error());
  // Rules or values belonging to someone else keep the container alive.
  if (!*empty) return {};
  LOG_INFO("attempt to delete the empty base group policy key");
  if (auto r = reg->DeleteKey(Hive::LocalMachine, kDnsPolicyRuleKey); !r) {
    LOG_ERROR("delete group policy base key failed, err:{}", r.error());
    return r;
  }
  return {};
}

// Empty means neither subkeys nor values. A container that does not exist comes back as an error,
// which migratePolicies sorts out with isNotExist.
base::Result<bool> dnsManager::ruleContainerEmpty() {
  auto info = deps_.host->registry->KeyInfo(Hive::LocalMachine, kDnsPolicyRuleKey);
  if (!info) return std::unexpected(info.error());
  LOG_INFO("subkey stat is {{SubKeyCount:{} ValueCount:{}}}", info->subKeyCount, info->valueCount);
  return info->subKeyCount == 0 && info->valueCount == 0;
}

// Makes Windows apply the changed policy keys, and does nothing when none were changed. The caller
// holds the lock. After a failed refresh isGPChanged_ stays set, so the next call tries again.
void dnsManager::lockedRefresh() {
  if (!isGPChanged_) return;
  LOG_INFO("refresh group policy");
  // Raised before the refresh is asked for, because its notification may reach the watcher's task
  // before RefreshPolicy returns. onGPChange uses up the flag and ignores that one notification as
  // the service's own.
  isGPRefreshPending_ = true;
  auto start = std::chrono::steady_clock::now();
  auto r = deps_.host->groupPolicy ? deps_.host->groupPolicy->RefreshPolicy(true)
                                   : base::fail("group policy is not available on this host");
  if (!r) {
    // No notification follows a refresh that did not happen: the next one
    // is someone else's.
    isGPRefreshPending_ = false;
    LOG_ERROR("failed to refresh policy for NRPT group policy rules, err:{}", r.error());
    return;
  }
  auto took = std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  LOG_INFO("policy refresh completed in {}", base::durationText(took));
  isGPChanged_ = false;
}

base::Status dnsManager::setAdapterDns(platform::Luid luid, const std::vector<std::string>& servers,
                                       const std::vector<std::string>& search) {
  auto& ip = deps_.host->ipHelper;
  if (!ip) return base::fail("the IP helper is not available on this host");
  auto guid = ip->LuidToGuid(luid);
  if (!guid) return std::unexpected(guid.error());
  return ip->SetInterfaceDnsSettings(*guid, servers, search);
}

base::Status dnsManager::SetDnsConfig(const EndUserServiceTunnelConfig& cfg, platform::Luid luid) {
  if (auto r = ready(); !r) return r;
  Lock lk(mu_);
  const auto& search = searchDomains(cfg);
  if (useNRPT_) {
    // Stored before the rules are written, so a later migration can write them in the other form
    // even if this attempt fails.
    nrptConfig_ = std::make_shared<const EndUserServiceTunnelConfig>(cfg);
    auto r = writeAsGP_ ? addAllGPNRPTRules(cfg) : addAllLocalNRPTRules(cfg);
    if (!r) {
      LOG_INFO("failed to set dns configuration, err:{}", r.error());
      return r;
    }
    if (!search.empty()) {
      // The server list is empty on purpose: in this mode the NRPT rules choose the servers, and
      // the adapter contributes only the search domains.
      if (auto s = setAdapterDns(luid, {}, search); !s) {
        LOG_ERROR("failed to configure corvel proxy dns server on wireguard interface");
        return s;
      }
    }
    // Asks for a refresh whenever the rules are in group-policy form, even if the configuration
    // produced none. Local rules need no policy refresh.
    isGPChanged_ = writeAsGP_;
    lockedRefresh();
  } else {
    std::vector<std::string> servers = {kDnsProxyAddress};
    if (!search.empty())
      LOG_INFO("set dns servers:[{}], search domains:{}", kDnsProxyAddress, base::quoteList(search));
    else
      LOG_INFO("set dns servers:[{}]", kDnsProxyAddress);
    if (auto s = setAdapterDns(luid, servers, search); !s) {
      LOG_ERROR("failed to configure corvel proxy dns server on wireguard interface");
      return s;
    }
  }
  return deps_.commands->FlushDns();
}

// Each step runs even if the one before failed. Failures to remove rules are only logged; the
// returned status is that of the adapter's settings, and success when the LUID is zero.
base::Status dnsManager::DelDnsConfig(platform::Luid luid) {
  if (auto r = ready(); !r) return r;
  Lock lk(mu_);
  LOG_INFO("delete DNS configuration, luid:{}", luid);
  // Forgotten first, so a migration after this point removes rules without writing this
  // configuration's back.
  nrptConfig_.reset();
  if (auto r = deps_.commands->DelAllNRPTRules(); !r) LOG_ERROR("failed to cleanup local NRPT rules, err:{}", r.error());
  if (auto r = delAllGPNRPTRules(); !r) LOG_ERROR("failed to delete group policy NRPT rules, err:{}", r.error());
  lockedRefresh();
  base::Status result;
  if (luid != 0) {
    result = setAdapterDns(luid, {}, {});
    if (!result) LOG_ERROR("failed to flush corvel proxy dns server on wireguard interface");
  }
  (void)deps_.commands->FlushDns();
  return result;
}

base::Status dnsManager::StartNRPTWatcher() {
  if (auto r = ready(); !r) return r;
  Lock lk(mu_);
  LOG_INFO("start NRPT watcher");
  // Has to come before useNRPT_ is set, because stopping clears it.
  if (watcher_) (void)lockedStopNRPTWatcher();
  useNRPT_ = true;
  isGPRefreshPending_ = false;
  // The callback holds only a weak reference, so the watcher does not keep the manager alive; a
  // notification that arrives after the manager is gone does nothing.
  std::weak_ptr<dnsManager> self = weak_from_this();
  auto w = gpNotificationWatcher::create(deps_.host->groupPolicy, tasks_, [self](gpNotificationWatcher* w) {
    if (auto m = self.lock()) m->onGPChange(w);
  });
  if (!w) {
    LOG_ERROR("group policy notification watch initialization failed, err:{}", w.error());
    return std::unexpected(w.error());
  }
  LOG_INFO("watcher initialization done");
  watcher_ = *w;
  // Runs once at the start, since policies already present cause no notification. It must follow
  // the assignment of watcher_: without a watcher, detection sets the mode but migrates nothing.
  lockedDetectGPConfig();
  return {};
}

base::Status dnsManager::StopNRPTWatcher() {
  Lock lk(mu_);
  return lockedStopNRPTWatcher();
}

base::Status dnsManager::lockedStopNRPTWatcher() {
  LOG_INFO("stop NRPT watcher");
  // Leaves NRPT mode even when no watcher is running, so the next SetDnsConfig points the adapter
  // at the proxy instead of writing rules.
  useNRPT_ = false;
  if (!watcher_) return {};
  // A handler waiting for the lock sees the watcher stopping and gives up,
  // so waiting for its task here cannot deadlock.
  auto r = watcher_->Close();
  watcher_.reset();
  tasks_.reap();
  return r;
}

void dnsManager::onGPChange(gpNotificationWatcher* w) {
  // Counts the notification as handled on every way out, including the early returns.
  struct Handled {
    std::atomic<uint64_t>& n;
    ~Handled() { ++n; }
  } handled{gpHandled_};
  // Reads and clears the flag in one step, so one refresh by this service hides one notification
  // and the next is examined.
  if (isGPRefreshPending_.exchange(false)) return;
  LOG_INFO("system group policies refreshed, detect for GP configuration changes");
  Lock lk(mu_, std::defer_lock);
  // Waits in slices of 20 ms rather than blocking, because the thread holding the lock may be the
  // one closing this watcher.
  while (!lk.try_lock_for(std::chrono::milliseconds(20)))
    if (w->stopping()) return;
  // The watcher may have been stopped or replaced while this task waited for the lock; only the
  // current one may act.
  if (watcher_.get() != w) return;
  lockedDetectGPConfig();
}

// Decides which form the rules must take: group policy as soon as someone else has DNS client
// policies, local otherwise. A value directly under the base key, or a rule key without this
// service's prefix, counts as someone else's. The service's own "CVL_" keys do not, or its own
// rules would hold it in group-policy form. An early return leaves the mode as it was.
void dnsManager::lockedDetectGPConfig() {
  ++gpDetections_;
  auto& reg = deps_.host->registry;
  LOG_INFO("check for group policy configurations called");
  LOG_INFO("open registry key for group policy configurations");
  auto exists = reg->KeyExists(Hive::LocalMachine, kDnsPolicyBaseKey);
  if (!exists) {
    LOG_ERROR("failed to open group policy key:{} with error:{}", kDnsPolicyBaseKey, exists.error());
    return;
  }
  if (!*exists) return;
  auto info = reg->KeyInfo(Hive::LocalMachine, kDnsPolicyBaseKey);
  if (!info) {
    LOG_ERROR("failed to stat group policy key {} with error:{}", kDnsPolicyBaseKey, info.error());
    return;
  }
  LOG_INFO("group policy dns configuration registry key stat:{{SubKeyCount:{} ValueCount:{}}} ", info->subKeyCount,
           info->valueCount);
  bool others = false;
  if (info->valueCount > 0) {
    others = true;
  } else if (info->subKeyCount > 0) {
    auto container = reg->KeyExists(Hive::LocalMachine, kDnsPolicyRuleKey);
    if (!container) {
      LOG_ERROR("Failed to open group policy key {} with error: {}\n", kDnsPolicyRuleKey, container.error());
      return;
    }
    if (*container) {
      auto names = reg->SubKeyNames(Hive::LocalMachine, kDnsPolicyRuleKey);
      if (!names) {
        LOG_ERROR("Failed to list subkeys under {} with error: {}\n", kDnsPolicyRuleKey, names.error());
        return;
      }
      for (const auto& n : *names)
        if (!n.starts_with(kRulePrefix)) others = true;
    }
    LOG_INFO("detect for group policy configuration done, does other group policies exist? {}", others);
  }
  bool was = writeAsGP_;
  writeAsGP_ = others;
  LOG_INFO("NRPT policies as group policy configuration:{}, was:{}", others, was);
  // Rules are moved only when the mode flips, so repeated notifications with the same finding
  // rewrite nothing.
  if (watcher_ && was != others) migratePolicies(others);
}

// Moves the rules to the other form by deleting the old ones and writing the stored configuration
// again. A failed deletion is logged and does not stop the writing. With no stored configuration
// only the deletion takes place.
void dnsManager::migratePolicies(bool toGP) {
  LOG_INFO("migrating NRPT policies, write to group policy:{}", toGP);
  auto cfg = nrptConfig_;
  // Refreshes group policy and flushes the DNS cache on every way out. Being a destructor, it runs
  // after the assignments to isGPChanged_ below, which lockedRefresh depends on.
  struct Finally {
    dnsManager& m;
    ~Finally() {
      m.lockedRefresh();
      (void)m.deps_.commands->FlushDns();
    }
  } finally{*this};
  if (toGP) {
    if (auto r = deps_.commands->DelAllNRPTRules(); !r) LOG_WARN("failed to delete all local NRPT rules while policy move");
    if (cfg)
      if (auto r = addAllGPNRPTRules(*cfg); !r) LOG_ERROR("failed to add all group policy NRPT rules while policy move");
    isGPChanged_ = true;
    return;
  }
  if (auto r = delAllGPNRPTRules(); !r) LOG_WARN("failed to delete all group policy NRPT rules, while policy move");
  if (cfg)
    if (auto r = addAllLocalNRPTRules(*cfg); !r) LOG_ERROR("failed to add all local NRPT rules while policy move");
  isGPChanged_ = true;
  // delAllGPNRPTRules may already have removed the container, so a missing key is the ordinary
  // outcome here and is logged as information only.
  auto empty = ruleContainerEmpty();
  if (!empty) {
    if (platform::isNotExist(empty.error()))
      LOG_INFO("empty base group policy NRPT key, err:{}", empty.error());
    else
      LOG_ERROR("failed to check for base group policy key, err:{}", empty.error());
    return;
  }
  if (!*empty) {
    LOG_WARN("policy config subkey should have been empty");
    return;
  }
  LOG_INFO("attempt to delete the empty base group policy key");
  if (auto r = deps_.host->registry->DeleteKey(Hive::LocalMachine, kDnsPolicyRuleKey); !r)
    LOG_ERROR("delete group policy key failed, err:{}", r.error());
}

bool dnsManager::useNRPT() const {
  std::shared_lock lk(mu_);
  return useNRPT_;
}

bool dnsManager::writeAsGP() const {
  std::shared_lock lk(mu_);
  return writeAsGP_;
}

}  // namespace service

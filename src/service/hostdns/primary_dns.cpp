// The primary interface's own DNS configuration, its takeover by the DNS
// proxy and the give-back, and the watcher on the interface's registry key.
#include <algorithm>
#include <charconv>
#include <set>

#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "service/hostdns/dns_callbacks.h"
#include "service/hostdns/dns_manager.h"
#include "service/hostdns/watchers.h"

namespace service {

namespace {

using platform::Hive;

// Brings both registry text forms to one string. A multi-string is joined with blanks, which
// splitRegList can take apart again; a value of another type, such as a number, reads as empty.
std::string regText(const platform::RegValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* l = std::get_if<std::vector<std::string>>(&v)) return fmt::format("{}", fmt::join(*l, " "));
  return {};
}

// Whether the key exists but holds no value of that name (as opposed to a
// reading that failed).
bool valueMissing(const std::shared_ptr<platform::Registry>& reg, const std::string& key, const std::string& name) {
  auto names = reg->ValueNames(Hive::LocalMachine, key);
  // If the names cannot be listed, absence is not proven, so the caller treats its failed read as
  // a real error.
  if (!names) return false;
  return std::none_of(names->begin(), names->end(), [&](const std::string& n) { return base::iequals(n, name); });
}

std::vector<std::string> without(const std::vector<std::string>& list, const std::string& gone) {
  std::vector<std::string> out;
  for (const auto& s : list)
    if (s != gone) out.push_back(s);
  return out;
}

}  // namespace

std::vector<std::string> splitRegList(const std::string& value) {
  std::vector<std::string> out;
  char sep = value.find(',') != std::string::npos ? ',' : ' ';
  size_t start = 0;
  for (;;) {
    auto pos = value.find(sep, start);
    auto item = value.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
    // Repeated or trailing separators leave empty pieces, which are dropped; an empty value
    // therefore gives an empty list.
    if (!item.empty()) out.push_back(item);
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  return out;
}

// Turns an interface index into its registry key in three steps: index to LUID, LUID to GUID, GUID
// appended to the interfaces path. Empty text fails here, so callers with no recorded interface
// get an error and not the bare parent key.
base::Result<std::string> dnsManager::interfaceKey(const std::string& ifIndex) {
  uint32_t idx = 0;
  auto [p, ec] = std::from_chars(ifIndex.data(), ifIndex.data() + ifIndex.size(), idx);
  // The whole text must be a number that fits 32 bits: "12" passes, while "12x", "-1" and
  // "4294967296" are refused.
  if (ifIndex.empty() || ec != std::errc() || p != ifIndex.data() + ifIndex.size())
    return base::fail(fmt::format("invalid interface index {}", ifIndex));
  auto& ip = deps_.host->ipHelper;
  if (!ip) return base::fail("the IP helper is not available on this host");
  auto luid = ip->IndexToLuid(idx);
  if (!luid) return std::unexpected(luid.error());
  auto guid = ip->LuidToGuid(*luid);
  if (!guid) return std::unexpected(guid.error());
  return std::string(kInterfacesKey) + guid->str();
}

// Looks the default route up anew on each call, so the index in the result may differ from the
// recorded one. lockedEvaluatePrimaryDnsConfig relies on that to notice a change of interface.
base::Result<WinsIfaceDnsConfig> dnsManager::GetDns() {
  auto idx = deps_.primaryInterface ? deps_.primaryInterface() : base::fail("no default route lookup");
  if (!idx) return base::fail(fmt::format("primary interface not detected, err:{}", idx.error()));
  return getIfaceDnsCfg(*idx);
}

// Reads one interface's static servers, DHCP servers and search domains. An interface key or
// NameServer value that cannot be read fails the whole call, because guessing "no static servers"
// would change how the takeover is judged. Missing search lists and a missing DHCP domain are only
// logged.
base::Result<WinsIfaceDnsConfig> dnsManager::getIfaceDnsCfg(const std::string& ifIndex) {
  auto& reg = deps_.host->registry;
  WinsIfaceDnsConfig rec;
  rec.ifindex = ifIndex;
  auto key = interfaceKey(ifIndex);
  if (!key) {
    LOG_ERROR("failed to find primary dns configs, invalid primary interface index:{}, err:{}", ifIndex, key.error());
    return std::unexpected(key.error());
  }
  std::vector<std::string> global;
  if (auto v = reg->GetValue(Hive::LocalMachine, kTcpipParametersKey, "SearchList"); !v) {
    LOG_INFO("failed to get network level search list, {}", v.error());
  } else if (auto text = regText(*v); !text.empty()) {
    global = splitRegList(text);
    LOG_INFO("network level search list configuration:{}", base::quoteList(global));
  }
  LOG_INFO("iface reg key path is {}", *key);
  auto open = reg->KeyExists(Hive::LocalMachine, *key);
  if (!open || !*open) {
    auto err = open ? base::Error("The system cannot find the file specified.") : open.error();
    LOG_ERROR("failed to open interface:{} configuration registry, err:{}", ifIndex, err);
    return std::unexpected(err);
  }
  auto ns = reg->GetValue(Hive::LocalMachine, *key, "NameServer");
  if (!ns) {
    LOG_ERROR("failed to get interface :{} static dns configuration from registry, err:{}", ifIndex, ns.error());
    return std::unexpected(ns.error());
  }
  LOG_INFO("Nameservers: {} configured on the interface: {}", regText(*ns), ifIndex);
  rec.nameservers = splitRegList(regText(*ns));
  // An interface that never had a DHCP lease has no such value: no DHCP
  // servers, not a failed reading.
  auto dhcp = reg->GetValue(Hive::LocalMachine, *key, "DhcpNameServer");
  // Only a value that is really absent passes as "no DHCP servers"; another failure is returned,
  // so an unreadable list is not recorded as an empty one.
  if (!dhcp && !valueMissing(reg, *key, "DhcpNameServer")) {
    LOG_WARN("failed to get primary interface:{} dns configuration from registry, err:{}", ifIndex, dhcp.error());
    return std::unexpected(dhcp.error());
  }
  if (dhcp)
    rec.dhcpNameservers = splitRegList(regText(*dhcp));
  else
    LOG_INFO("primary interface:{} has no dhcp dns configuration", ifIndex);
  // The set merges the machine-wide search list with the interface's DHCP domain and DHCP search
  // list, removing exact duplicates. The result is in sorted order, not in the order of the
  // registry.
  std::set<std::string> domains(global.begin(), global.end());
  auto domain = reg->GetValue(Hive::LocalMachine, *key, "DhcpDomain");
  if (!domain)
    LOG_INFO("primary interface, dhcp domain configuration not configured err:{}", domain.error());
  else if (auto d = regText(*domain); !d.empty())
    domains.insert(d);
  auto search = reg->GetValue(Hive::LocalMachine, *key, "DhcpDomainSearchList");
  if (!search)
    LOG_INFO("primary interface, dhcp search list configuration not configured err:{}", search.error());
  else
    for (auto& d : splitRegList(regText(*search))) domains.insert(d);
  rec.dhcpDomains.assign(domains.begin(), domains.end());
  LOG_INFO("interface dns configuration {{nameservers:[{}] searchDomains:[] dhcpNameservers:[{}] dhcpDomains:[{}] "
           "ifindex:{}}}",
           fmt::join(rec.nameservers, " "), fmt::join(rec.dhcpNameservers, " "), fmt::join(rec.dhcpDomains, " "),
           rec.ifindex);
  return rec;
}

// A change of primary interface gives the old one back whatever the DNS
// filter's state: the takeover in force there may be the tunnel's.
base::Result<bool> dnsManager::lockedEvaluatePrimaryDnsConfig(bool /*filterEnabled*/) {
  auto read = GetDns();
  if (!read) {
    LOG_WARN("failed to evaluate primary dns config:{}", read.error());
    return std::unexpected(read.error());
  }
  for (auto* list : {&read->nameservers, &read->dhcpNameservers}) {
    if (std::find(list->begin(), list->end(), "0.0.0.0") == list->end()) continue;
    LOG_INFO("skip invalid dns server ip:{}", "0.0.0.0");
    *list = without(*list, "0.0.0.0");
  }
  LOG_INFO("primary interface dns configuration from system:{{nameservers:[{}] dhcpNameservers:[{}] dhcpDomains:[{}] "
           "ifindex:{}}}",
           fmt::join(read->nameservers, " "), fmt::join(read->dhcpNameservers, " "),
           fmt::join(read->dhcpDomains, " "), read->ifindex);
  // No interface is recorded at first and again after a give-back. The one just read is adopted
  // and published before its watcher starts.
  if (primaryDnsConfig_.IfaceID.empty()) {
    primaryDnsConfig_.IfaceID = read->ifindex;
    lockedPublish();
    lockedStartPrimaryDnsWatcher(primaryDnsConfig_);
  } else if (primaryDnsConfig_.IfaceID != read->ifindex) {
    LOG_INFO("primary interface has changed, curr:{}, new:{}", primaryDnsConfig_.IfaceID, read->ifindex);
    // The old interface gets its own servers back whenever the takeover is
    // in force there, whoever asked for it; the record describes that
    // interface only, so the new one starts afresh.
    if (auto [taken, err] = lockedIsHostDnsTaken(primaryDnsConfig_.IfaceID); err && taken) lockedResetDnsserver("");
    // lockedResetDnsserver clears the record only if it ran, so it is cleared here for the case
    // without a takeover. Otherwise the old interface's servers would be carried over to the new
    // one.
    primaryDnsConfig_ = DnsConfig{};
    lockedStopPrimaryDnsWatcher();
    primaryDnsConfig_.IfaceID = read->ifindex;
    lockedPublish();
    lockedStartPrimaryDnsWatcher(primaryDnsConfig_);
  }
  return lockedUpdatePrimaryDnsConfig(*read);
}

// Updates the record from a fresh reading and returns whether the takeover must be applied again.
// No static servers: the record follows DHCP, true. Only the proxy: the takeover is still in
// place, false. Anything else: the user's own static servers are recorded, true. The proxy's
// address is never copied from the static list, since the proxy would then be sent to itself.
bool dnsManager::lockedUpdatePrimaryDnsConfig(const WinsIfaceDnsConfig& read) {
  DnsConfig next = primaryDnsConfig_;
  LOG_INFO("interface configuration from the registry:{{nameservers:[{}] dhcpNameservers:[{}]}}, current primary "
           "interface configuration:{}",
           fmt::join(read.nameservers, " "), fmt::join(read.dhcpNameservers, " "), primaryDnsConfig_);
  bool none = read.nameservers.empty();
  bool onlyOurs = read.nameservers == std::vector<std::string>{kDnsProxyAddress};
  bool retake = true;
  auto fromDhcp = [&] {
    next.Nameservers = read.dhcpNameservers;
    next.SearchDomains = read.dhcpDomains;
  };
  auto fromStatic = [&] {
    next.Nameservers = without(read.nameservers, kDnsProxyAddress);
    next.SearchDomains = read.searchDomains;
  };
  if (primaryDnsConfig_.Static) {
    if (none) {
      next.Static = false;
      fromDhcp();
      LOG_INFO("corvel dns server configuration reverted, primary dnsserver configuration updated to dynamic "
               "configuration");
    } else if (onlyOurs) {
      LOG_INFO("did primary dns server change? current static dns server configuration:[{}]",
               fmt::join(read.nameservers, " "));
      // The registry shows only the proxy, so the user's static servers cannot be read from it.
      // The recorded ones are kept untouched, as they are what the give-back will restore.
      retake = false;
    } else {
      fromStatic();
      LOG_INFO("static primary dns server configuration change detected");
    }
  } else {
    if (none) {
      fromDhcp();
      LOG_INFO("corvel dns server configuration reverted/not configured, {}", next);
    } else if (onlyOurs) {
      // The takeover hides nothing here: DHCP servers sit in a value of their own, so a new lease
      // is picked up while the proxy stays in place.
      fromDhcp();
      LOG_INFO("dynamically allocated primary dns server changed");
      retake = false;
    } else {
      next.Static = true;
      fromStatic();
      LOG_INFO("static primary dns server configuration detected, change to static dns server");
    }
  }
  // Published straight after the change and still under the lock, so readers of the snapshot get
  // the new configuration as a whole.
  primaryDnsConfig_ = std::move(next);
  lockedPublish();
  LOG_INFO("updated primary dns configuration {}", primaryDnsConfig_);
  return retake;
}

base::Status dnsManager::InitHostDnsDetails(const DnsConfig& saved, bool filterEnabled) {
  if (auto r = ready(); !r) return r;
  adoptPrimaryDnsConfig(saved);
  Lock lk(mu_);
  auto r = lockedEvaluatePrimaryDnsConfig(filterEnabled);
  if (!r) return std::unexpected(r.error());
  return {};
}

// A failed evaluation comes back as false: with the system's state unknown, the takeover is not
// applied again.
bool dnsManager::VerifyPrimaryDnsUpdate(bool filterEnabled) {
  if (!ready()) return false;
  Lock lk(mu_);
  return lockedEvaluatePrimaryDnsConfig(filterEnabled).value_or(false);
}

base::Status dnsManager::ReconfigureHostDns() {
  if (auto r = ready(); !r) return r;
  Lock lk(mu_);
  LOG_INFO("reconfigure host dns");
  base::Status result;
  const std::vector<std::string> ours = {kDnsProxyAddress};
  // Writes the proxy as the sole static server, which is the state lockedUpdatePrimaryDnsConfig
  // later recognises as the takeover still standing.
  if (auto r = deps_.commands->SetDnsServerByIfIndex(primaryDnsConfig_.IfaceID, ours); !r) {
    result = base::fail(fmt::format("set dns configuration failed on:{}, config:{{Nameservers:[{}]}}, err:{}",
                                    primaryDnsConfig_.IfaceID, kDnsProxyAddress, r.error()));
    LOG_ERROR("error while host dns take over, err:{}", result.error());
  }
  if (!primaryDnsWatcher_) lockedStartPrimaryDnsWatcher(primaryDnsConfig_);
  return result;
}

void dnsManager::ResetHostDns() {
  if (!ready()) return;
  Lock lk(mu_);
  // The watcher is stopped before the servers are given back, because the give-back changes the
  // interface key it follows. The order matters for the record too: lockedResetDnsserver clears
  // it.
  lockedStopPrimaryDnsWatcher();
  lockedResetDnsserver("");
}

void dnsManager::FixInvalidDnsTakeover(const std::string& ifIndex, bool takeoverWanted) {
  if (!ready()) return;
  Lock lk(mu_);
  if (takeoverWanted && !primaryDnsConfig_.IfaceID.empty() && ifIndex == primaryDnsConfig_.IfaceID) {
    LOG_INFO("host dns takeover on interface:{} is in use, nothing to repair", ifIndex);
    return;
  }
  auto [taken, err] = lockedIsHostDnsTaken(ifIndex);
  // The status has to be tested first, since a failed check also reports "taken". Nothing is reset
  // on an interface whose state could not be read.
  if (!err) {
    LOG_ERROR("{}", err.error());
    return;
  }
  if (taken) lockedResetDnsserver(ifIndex);
}

// Gives an interface its servers back; an empty index means the recorded one. Static servers are
// written back from the record, while a dynamic interface just has its static setting cleared.
// Only a reset of the recorded interface consumes the record, and it does so even when the writing
// failed.
void dnsManager::lockedResetDnsserver(const std::string& ifIndex) {
  std::string idx = ifIndex.empty() ? primaryDnsConfig_.IfaceID : ifIndex;
  base::Status r;
  if (idx != primaryDnsConfig_.IfaceID) {
    // The record was read from another interface and is never applied to
    // this one: what this one had before the takeover is not known, so it
    // goes back to the servers DHCP gives it.
    LOG_INFO("reset host dns server of interface:{}, the recorded configuration belongs to interface:{}", idx,
             primaryDnsConfig_.IfaceID);
    r = ResetDnsByIface(idx);
    if (!r) {
      LOG_ERROR("failed to reset dns server configuration of interface:{}, err:{}", idx, r.error());
      resetAllInterfacesToDHCP();
    }
    if (auto [taken, err] = lockedIsHostDnsTaken(idx); !err) LOG_ERROR("{}", err.error());
    // The record still describes its own interface.
    return;
  }
  if (primaryDnsConfig_.Static) {
    LOG_INFO("reset host static dns server {}", primaryDnsConfig_);
    // Without an index there is nothing to address, so this fails at once and falls through to the
    // sweep over all adapters below. The dynamic branch reaches the same point because
    // interfaceKey refuses empty text.
    r = idx.empty() ? base::fail("interface index is not initialised yet")
                    : deps_.commands->SetDnsServerByIfIndex(idx, items(primaryDnsConfig_.Nameservers));
    if (!r)
      LOG_ERROR("failed to reset to static primary dns server configuration of interface: {}, {}, err:{}", idx,
                primaryDnsConfig_, r.error());
  } else {
    LOG_INFO("reset host dynamic dns server {}", primaryDnsConfig_);
    r = ResetDnsByIface(idx);
    if (!r)
      LOG_ERROR("failed to reset to dynamic primary dns server configuration of interface:{}, {}, err:{}", idx,
                primaryDnsConfig_, r.error());
  }
  // The host is never left pointing at a proxy that may no longer run.
  if (!r) resetAllInterfacesToDHCP();
  // Checks the outcome for the log only: lockedIsHostDnsTaken warns if the proxy is still the
  // first server, and no further attempt is made.
  if (auto [taken, err] = lockedIsHostDnsTaken(idx); !err) LOG_ERROR("{}", err.error());
  primaryDnsConfig_ = DnsConfig{};
  lockedPublish();
}

// Clears the interface's static servers and search list by setting both empty, which lets the
// servers from DHCP apply again.
base::Status dnsManager::ResetDnsByIface(const std::string& ifIndex) {
  LOG_INFO("flush dns on interface, ifIndex: {}", ifIndex);
  auto key = interfaceKey(ifIndex);
  if (!key) return std::unexpected(key.error());
  // interfaceKey returns the fixed path followed by the GUID text, so cutting off the path leaves
  // the GUID.
  auto guid = platform::Guid::parse(key->substr(std::string(kInterfacesKey).size()));
  auto r = deps_.host->ipHelper->SetInterfaceDnsSettings(*guid, {}, {});
  if (!r) LOG_ERROR("flush dns failed {}", r.error());
  return r;
}

// The fallback when a direct reset failed. It works from the adapters' live settings instead of
// the record, so it helps even when the recorded index is empty or no longer valid. One adapter's
// failure does not stop the others.
void dnsManager::resetAllInterfacesToDHCP() {
  auto& ip = deps_.host->ipHelper;
  auto adapters = ip ? ip->GetAdapters(platform::GaaFlagIncludeAllInterfaces)
                     : base::fail("the IP helper is not available on this host");
  if (!adapters) {
    LOG_ERROR("failed to get adapters to reset DNS configurations, err:{}", adapters.error());
    return;
  }
  for (const auto& a : *adapters) {
    if (!(a.flags & platform::AdapterFlagIpv4Enabled)) continue;
    // Only interfaces left pointing at the proxy: another interface's own
    // (static) servers are not this service's to replace.
    if (a.dnsServers.empty() || a.dnsServers.front().str() != kDnsProxyAddress) continue;
    if (auto r = ip->SetInterfaceDnsSettings(a.guid, {}, {}); !r)
      LOG_ERROR("Error resetting DNS configurations for interface:{}, err:{}", a.friendlyName, r.error());
    else
      LOG_INFO("DNS configurations for interface {} reset to DHCP-assigned servers successfully", a.friendlyName);
  }
}

// Tells whether the proxy is the interface's first static server. Every failure returns true
// together with an error, so callers must look at the status before the flag. An empty server list
// is a normal "not taken".
std::pair<bool, base::Status> dnsManager::lockedIsHostDnsTaken(const std::string& ifIndex) {
  if (ifIndex.empty()) return {true, base::fail("interface index is not initialised yet")};
  auto key = interfaceKey(ifIndex);
  if (!key) return {true, base::fail(fmt::format("failed to fetch GUID for interface index:{}, err:{}", ifIndex, key.error()))};
  LOG_INFO("iface reg key path is {}", *key);
  auto& reg = deps_.host->registry;
  auto open = reg->KeyExists(Hive::LocalMachine, *key);
  if (!open || !*open) {
    auto err = open ? base::Error("The system cannot find the file specified.") : open.error();
    return {true, base::fail(fmt::format("failed to open interface:{} configuration registry, err:{}", ifIndex, err))};
  }
  auto ns = reg->GetValue(Hive::LocalMachine, *key, "NameServer");
  if (!ns)
    return {true, base::fail(fmt::format("failed to get interface :{} static dns configuration from registry, err:{}",
                                         ifIndex, ns.error()))};
  auto servers = splitRegList(regText(*ns));
  if (servers.empty()) {
    LOG_INFO("no dns servers configured on interface:{}, nothing to do", ifIndex);
    return {false, {}};
  }
  if (servers[0] == kDnsProxyAddress) {
    LOG_WARN("dnsservers: {} to be flushed from the interface:{}", regText(*ns), ifIndex);
    return {true, {}};
  }
  LOG_INFO("interface static dns servers:{} seems to be set", regText(*ns));
  return {false, {}};
}

void dnsManager::StartPrimaryDnsWatcher(const DnsConfig& cfg) {
  if (!ready()) return;
  Lock lk(mu_);
  // A running watcher is left alone even if it follows another interface; replacing one is done by
  // calling lockedStartPrimaryDnsWatcher directly.
  if (!primaryDnsWatcher_) lockedStartPrimaryDnsWatcher(cfg);
}

void dnsManager::StopPrimaryDnsWatcher() {
  Lock lk(mu_);
  lockedStopPrimaryDnsWatcher();
}

bool dnsManager::primaryDnsWatcherRunningForTest() const {
  std::shared_lock lk(mu_);
  return primaryDnsWatcher_ != nullptr;
}

// A task of its own, named so that its log lines say where they come from.
void dnsManager::runPrimaryDnsWatcher(const std::weak_ptr<dnsManager>& self,
                                      const std::shared_ptr<dnsRegKeyWatcher>& watcher, const DnsConfig& cfg,
                                      const std::shared_ptr<base::BoundedQueue<DnsConfig>>& ch,
                                      std::chrono::milliseconds pause, base::Signal stop) {
  LOG_INFO("start primary dns watcher, {}, w:{{key:{}}}", cfg, watcher->keyPath());
  watcher->run(ch, pause, stop);
  LOG_INFO("primary dns watcher exit, {} w:{{key:{}}}", cfg, watcher->keyPath());
  // Runs on the watcher's own task, and only if the manager still exists. onPrimaryWatcherExit
  // takes the lock, so it waits for an operation in progress.
  if (auto m = self.lock()) m->onPrimaryWatcherExit(watcher);
}

// Starts a watcher on the key of the interface named in `cfg`; the caller holds the lock. Failures
// are only logged and leave no new watcher recorded.
void dnsManager::lockedStartPrimaryDnsWatcher(const DnsConfig& cfg) {
  LOG_INFO("start primary dns watcher, {}", cfg);
  auto key = interfaceKey(cfg.IfaceID);
  if (!key) {
    LOG_ERROR("cannot start the dns watcher, invalid primary interface details:{}, err:{}", cfg, key.error());
    LOG_ERROR("failed to create watcher for dns notification, err:{}", key.error());
    return;
  }
  // One watcher at a time: one on another interface is replaced.
  if (primaryDnsWatcher_) {
    // Registry paths ignore case, so keys differing only in case are the same one and the running
    // watcher is kept.
    if (base::iequals(primaryDnsWatcher_->keyPath(), *key)) return;
    lockedStopPrimaryDnsWatcher();
  }
  auto w = dnsRegKeyWatcher::create(deps_.host->registry, *key);
  if (!w) {
    LOG_ERROR("failed to create watcher for dns notification, err:{}", w.error());
    return;
  }
  tasks_.reap();
  std::weak_ptr<dnsManager> self = weak_from_this();
  auto watcher = *w;
  // The task owns copies of the watcher, the queue pointer and the pause but only a weak reference
  // to the manager, so it can finish after the manager has dropped the watcher.
  auto r = tasks_.spawn("primary dns watcher", [self, watcher, cfg, ch = deps_.dnsCh,
                                                 pause = deps_.settings.primaryWatchPause](base::Signal stop) {
    runPrimaryDnsWatcher(self, watcher, cfg, ch, pause, std::move(stop));
  });
  if (!r) {
    watcher->stop();
    LOG_ERROR("failed to create watcher for dns notification, err:{}", r.error());
    return;
  }
  // Recorded only once the task was spawned. The lock is still held, so even a task that ends at
  // once cannot reach onPrimaryWatcherExit before this assignment.
  primaryDnsWatcher_ = watcher;
}

void dnsManager::lockedStopPrimaryDnsWatcher() {
  LOG_INFO("stop the primary dns watcher");
  if (!primaryDnsWatcher_) return;
  // Signals the watcher and lets go of it without waiting for the task, which needs this same lock
  // on its way out and would deadlock with a wait here.
  primaryDnsWatcher_->stop();
  LOG_INFO("watcher close done");
  primaryDnsWatcher_.reset();
}

void dnsManager::onPrimaryWatcherExit(const std::shared_ptr<dnsRegKeyWatcher>& w) {
  Lock lk(mu_);
  // Clears the slot only if it still holds the watcher that ended, so the next start creates a new
  // one. After a deliberate stop or a replacement the slot is empty or holds a newer watcher,
  // which must not be dropped.
  if (primaryDnsWatcher_ == w) {
    primaryDnsWatcher_.reset();
    return;
  }
  if (primaryDnsWatcher_)
    LOG_WARN("primary dns watcher mismatch old:{}, new:{}", w->keyPath(), primaryDnsWatcher_->keyPath());
}

}  // namespace service

#pragma once
// URL filtering switched with the base configuration: whether the URL-filter
// proxy runs, starting and stopping it together with the captive-portal
// checker and the PAC setting. The tunnel manager owns the state (its
// `URLFilterCfg`, `localProxy`, `cPortal`) and lends it here, under its
// lock, as `URLFilterSlots`.
//
// How the base configuration switches (with the manager's lock held):
//   bool restart = sw.lockedPrecheckURLFilterConfig(slots(old), next);
//   <store `next` as the configuration in force>
//   if (restart) sw.lockedHandleURLFilter(slots(new), newPreProxyHandler);

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "net/runtime.h"
#include "platform/host.h"
#include "reachability/cportal.h"
#include "service/records/config.h"
#include "service/routing/host_changes.h"
#include "service/routing/netsh.h"
#include "service/webfilter/pac.h"
#include "tracker/fqdn_tracker.h"
#include "urlfilter/local_proxy.h"

namespace service {

inline constexpr const char* kExcDomainsPath = "/ProgramData/Corvel/corvelwgs/urlfilter_excdomains";
inline constexpr const char* kDefaultLocalListenAddress = "127.0.0.1:8080";

// URL filtering counts as enabled: configured, switched on, with a PAC URL.
bool isURLFilterEnabled(const std::optional<URLFilterDetails>& cfg);

// The manager's fields that switching reads and writes.
struct URLFilterSlots {
  std::optional<URLFilterDetails>& cfg;  // the configuration in force
  urlfilter::LocalProxyPtr& localProxy;
  reachability::CPortalPtr& cPortal;
  // The host change record the PAC setting goes through; none: not recorded.
  HostChanges* hostChanges = nullptr;
};

// The captive-portal checker's callbacks, forwarded to the manager's flags.
class cPortalHandler : public reachability::CPStatusHandler {
 public:
  cPortalHandler(std::function<void(bool)> setCPortalStatus, std::function<void(bool)> setSwgAgentNotReachable)
      : setCPortalStatus_(std::move(setCPortalStatus)), setSwgAgentNotReachable_(std::move(setSwgAgentNotReachable)) {}
  void CPStatusCB(bool v) override { setCPortalStatus_(v); }
  void SWGNotReachable(bool v) override { setSwgAgentNotReachable_(v); }

 private:
  std::function<void(bool)> setCPortalStatus_, setSwgAgentNotReachable_;
};

struct URLFilterSettings {
  urlfilter::LocalProxySettings proxy;
  reachability::CPortalSettings cportal;
};

struct URLFilterDeps {
  platform::HostPtr host;
  NetshInterfacePtr netsh;
  net::RuntimePtr runtime;
  base::log::LoggerPtr localProxyLogger;
  tracker::ResolveFQDNStorePtr acFQDNs;
  // The device's reporting token: the agent's bearer token.
  std::function<base::Result<std::string>()> reportingToken;
  reachability::CPStatusHandlerPtr cpHandler;
  URLFilterSettings settings;
};

class urlFilterSwitch {
 public:
  explicit urlFilterSwitch(URLFilterDeps deps);

  // True when URL filtering is to be (re)started for `next`; cleans up
  // what runs unless it stays as it is.
  bool lockedPrecheckURLFilterConfig(URLFilterSlots s, const BaseConfig& next);
  // Starts the proxy, the checker and the PAC setting for `s.cfg`.
  base::Status lockedHandleURLFilter(URLFilterSlots s, urlfilter::PreProxyHandlerPtr pre);
  void lockedCleanupURLFilterConfig(URLFilterSlots s);

  // The PAC operations with the method switch in force.
  PacConfig pac(HostChanges* record) const { return PacConfig::fromGlobals(deps_.host, deps_.netsh, record); }
  const URLFilterDeps& deps() const { return deps_; }

 private:
  URLFilterDeps deps_;
};

}  // namespace service

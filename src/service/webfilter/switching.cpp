/*
 * Starts and stops URL filtering as one unit made of the local proxy, the captive-portal checker
 * and the PAC setting. The precheck compares the next configuration with the one in force, cleans
 * up if they differ, and tells the caller whether to start again. The caller must store the new
 * configuration in between, because the start reads it from the slots. The slots refer to the
 * caller's own fields, so what is filled in or reset here is what the next precheck sees.
 */
#include "service/webfilter/switching.h"
#include "reachability/captive_portal_checker.h"
#include "urlfilter/file_exclude_domain_store.h"
#include "urlfilter/local_proxy_server.h"

#include "base/log.h"
#include "platform/paths.h"

namespace service {

bool isURLFilterEnabled(const std::optional<URLFilterDetails>& cfg) {
  return cfg && cfg->IsURLFilterEnabled && !cfg->URLForPAC.empty();
}

urlFilterSwitch::urlFilterSwitch(URLFilterDeps deps) : deps_(std::move(deps)) {}

bool urlFilterSwitch::lockedPrecheckURLFilterConfig(URLFilterSlots s, const BaseConfig& next) {
  if (isURLFilterEnabled(s.cfg)) {
    // The address in force may be the default filled in at start.
    std::optional<URLFilterDetails> wanted = next.URLFilterCfg;
    if (wanted && wanted->LocalListenAddress.empty()) wanted->LocalListenAddress = kDefaultLocalListenAddress;
    // Equal settings are not enough: with no proxy in the slot, as after a failed start, the start
    // is tried again.
    if (wanted && *wanted == *s.cfg && s.localProxy) {
      LOG_INFO("received same URL filter configuration, nothing to do");
      return false;
    }
    lockedCleanupURLFilterConfig(s);
  }
  if (isURLFilterEnabled(next.URLFilterCfg)) return true;
  LOG_INFO("URL configuration was not enabled, skip processing");
  return false;
}

void urlFilterSwitch::lockedCleanupURLFilterConfig(URLFilterSlots s) {
  if (!s.cfg || !s.cfg->IsURLFilterEnabled) {
    LOG_INFO("URL configuration was not enabled, skip cleanup");
    return;
  }
  LOG_INFO("disable PAC URL configuration");
  // The PAC setting was put in last and is taken out first, while the proxy still runs. Errors are
  // logged and the remaining parts are still stopped; a proxy whose Stop fails keeps its slot.
  if (auto r = pac(s.hostChanges).deleteURLForPAC(""); !r)
    LOG_ERROR("failed to disable PAC URL configuration, err:{}", r.error().text());
  if (s.localProxy) {
    LOG_INFO("stop local proxy");
    if (auto r = s.localProxy->Stop(); !r)
      LOG_ERROR("failed to stop local proxy, err:{}", r.error().text());
    else
      s.localProxy.reset();
  }
  if (s.cPortal) {
    s.cPortal->Stop();
    s.cPortal.reset();
  }
}

base::Status urlFilterSwitch::lockedHandleURLFilter(URLFilterSlots s, urlfilter::PreProxyHandlerPtr pre) {
  if (!s.cfg) {
    LOG_INFO("URL filter not configured");
    return {};
  }
  if (!s.cfg->IsURLFilterEnabled) {
    LOG_INFO("URL filtering configuration is not enabled");
    return {};
  }
  LOG_INFO("configure URL filtering, {}", fieldsText(*s.cfg));
  if (s.cfg->FwdAgentAddress.empty()) {
    LOG_ERROR("failed to start local proxy, err: swg agent forward address is not set");
    return base::fail("failed to start local proxy, err: swg agent forward address is not set");
  }
  if (s.cfg->LocalListenAddress.empty()) s.cfg->LocalListenAddress = kDefaultLocalListenAddress;
  if (deps_.acFQDNs) {
    // A failed restore is logged and the start goes on, unlike a missing token, which ends it
    // before the proxy is built.
    if (auto r = deps_.acFQDNs->RestoreFQDNsFromFile(); !r)
      LOG_ERROR("failed to restore access-tier FQDNs from file, err:{}", r.error().text());
  }
  base::Result<std::string> token = deps_.reportingToken ? deps_.reportingToken() : base::fail("no reporting token source");
  if (!token) return std::unexpected(base::wrapf(token.error(), "failed to get reporting token, err:{}", token.error().text()));

  const std::string excPath = deps_.host->paths ? deps_.host->paths->resolve(kExcDomainsPath) : kExcDomainsPath;
  urlfilter::LocalProxyConfig pc;
  pc.listenAddress = s.cfg->LocalListenAddress;
  pc.fwdProxyAddress = s.cfg->FwdAgentAddress;
  pc.counter = std::make_shared<urlfilter::Counter>(0);
  pc.preHandler = std::move(pre);
  pc.token = std::move(*token);
  pc.lplog = deps_.localProxyLogger;
  pc.excludeDomains = std::make_shared<urlfilter::FileExcludeDomainStore>(deps_.localProxyLogger, excPath);
  pc.runtime = deps_.runtime;
  pc.settings = deps_.settings.proxy;
  auto proxy = std::make_shared<urlfilter::LocalProxyServer>(std::move(pc));
  // A proxy that does not listen is not recorded: the same configuration
  // sent again tries again.
  if (auto r = proxy->Run(); !r) {
    LOG_ERROR("failed to start local proxy, err:{}", r.error().text());
    return std::unexpected(base::wrapf(r.error(), "failed to start local proxy, err:{}", r.error().text()));
  }
  s.localProxy = std::move(proxy);

  auto cp = std::make_shared<reachability::CaptivePortalChecker>(
      deps_.localProxyLogger, deps_.cpHandler, s.cfg->FwdAgentAddress, deps_.runtime, deps_.settings.cportal);
  s.cPortal = cp;
  cp->Run();
  // PAC comes last, once the proxy listens. If it fails, the error is returned with the proxy and
  // the checker left in their slots, where lockedCleanupURLFilterConfig can stop them.
  return pac(s.hostChanges).lockedConfigurePAC(s.cfg);
}

}  // namespace service

// The base configuration: DNS filtering, URL filtering, NRPT mode and
// trusted networks switched as the desktop application asks, and restored
// from the saved file at start.
#include <filesystem>

#include <fmt/ranges.h>

#include "base/crash.h"
#include "base/log.h"
#include "dns/proxy.h"
#include "service/hostdns/dns_callbacks.h"
#include "service/hostdns/dns_manager.h"
#include "service/hostdns/learning_post_dns_handler.h"
#include "service/tunnel/manager.h"
#include "service/webfilter/switching.h"

namespace service {

namespace {

// Covers only what the DNS filter is built from. A change to URL filtering, NRPT mode or trusted
// networks alone does not make the filter restart.
bool sameDnsFilterSettings(const BaseConfig& a, const BaseConfig& b) {
  return a.IsDnsfilterEnabled == b.IsDnsfilterEnabled && a.ExternalDeviceID == b.ExternalDeviceID &&
         items(a.Nameservers) == items(b.Nameservers);
}

}  // namespace

// Holds the manager's lock for the whole change, so no other holder of the lock sees a
// half-applied configuration.
JsonErrResponse TunnelManager::HandleBaseConfig(const BaseConfig& cfg) {
  JsonErrResponse result;
  auto locked = common_.lock();
  // A fault is logged and the lock released; the caller must not read it as
  // success.
  if (!base::panicCrash([&] { result = lockedHandleBaseConfig(*locked, cfg); }))
    result = errResp(ErrCodeOperationFailed, "internal error while applying the base configuration");
  return result;
}

// Compares the new configuration with the one in force, tears down what no longer fits, stores the
// new one and then starts what it asks for. A failure in DNS or URL filtering ends the work before
// the trusted network rule; NRPT watcher failures are only logged.
JsonErrResponse TunnelManager::lockedHandleBaseConfig(State& c, const BaseConfig& cfg) {
  LOG_INFO("Handle base configure {}", cfg);
  // Both prechecks compare `cfg` with the old c.bConfig, so they have to run before it is
  // overwritten below.
  bool startURLFilter = lockedPrecheckURLFilterConfig(c, cfg);
  bool cleanedUp = false;
  bool startDnsFilter = lockedPrecheckDnsFilterConfig(c, cfg, &cleanedUp);
  // The DNS filter's clean-up also stops URL filtering, which the URL
  // precheck may have found unchanged.
  if (cleanedUp && isURLFilterEnabled(cfg.URLFilterCfg)) startURLFilter = true;
  // Without trusted routers the always-on tunnel is dropped from memory by lockedUpdate, and its
  // saved copy has to go too.
  if (!TrustedNetworks::lockedUpdate(c.trusted, cfg)) savedFiles_.deleteAlwaysOn();

  // Read before the assignment; afterwards the old and new modes could no longer be told apart.
  const bool nrptBefore = c.bConfig.NRPTConfig;
  c.bConfig = cfg;
  // dnsView() reads the published snapshots, not c.bConfig, so each change of the configuration
  // needs this call.
  lockedPublishSnapshots(c);

  JsonErrResponse result;
  std::optional<base::Error> failure;
  // Every way out saves the configuration now in force, also after a failure.
  struct Completion {
    TunnelManager& p;
    State& c;
    JsonErrResponse& result;
    std::optional<base::Error>& failure;
    ~Completion() {
      if (auto r = p.lockedSaveConfigToFile(c); !r)
        LOG_ERROR("Failed to save base configuration to file, err: {} ", r.error());
      if (failure) result = errResp(ErrCodeOperationFailed, failure->text());
    }
  } completion{*this, c, result, failure};

  if (nrptBefore == cfg.NRPTConfig) {
    LOG_INFO("No change in NRPT config mode, NRPT:{}", cfg.NRPTConfig);
  } else if (cfg.NRPTConfig) {
    if (auto r = hostDns_->StartNRPTWatcher(); !r) LOG_ERROR("Failed to start NRPT watcher, err:{}", r.error());
  } else {
    if (auto r = hostDns_->StopNRPTWatcher(); !r) LOG_ERROR("Failed to stop NRPT watcher, err:{}", r.error());
  }

  if (startDnsFilter) {
    // The host's DNS details are set up before the proxy starts, because the proxy is handed the
    // primary name servers as its local ones.
    base::Status r = hostDns_->InitHostDnsDetails(DnsConfig{}, isDnsFilterEnabled(c.bConfig));
    if (r) r = handleDnsFilterConfigChange(c, cfg);
    if (!r) {
      LOG_ERROR("Internet Threat Protection DNS Filtering configuration failed, err:{}", r.error());
      failure = r.error();
      return result;
    }
  }

  if (startURLFilter) {
    if (auto r = lockedHandleURLFilter(c, newPreProxyHandler()); !r) {
      LOG_ERROR("PAC configuration failed, err:{}", r.error());
      failure = r.error();
      return result;
    }
  }

  if (TrustedNetworks::ruleInForce(c.bConfig)) {
    // c.gw is passed by reference and is filled in here if the gateway was not yet known.
    auto trusted = trusted_.lockedGatewayTrusted(c.trusted, c.gw);
    if (!trusted) {
      LOG_INFO("Detected Trusted Network, skip tunnel configuration");
      result = errResp(ErrCodeTrustedNetworkDetected, "Detected Trusted Network, skip tunnel configuration");
      return result;
    }
    if (auto r = lockedHandleTrustedNWTunnel(c, *trusted); !r)
      LOG_ERROR("Failed to configure Trusted Network with Service Tunnel {}", r.error());
  } else {
    LOG_INFO("Trusted Network Service Tunnel not configured");
  }
  return result;
}

// Enabled in the configuration is not enough: the proxy must also exist, so a filter that failed
// to start is reported as not configured.
BaseConfigStatusResponse TunnelManager::HandleBaseConfigStatus() {
  auto c = common_.readLock();
  BaseConfigStatusResponse r;
  r.ITPConfigured = isDnsFilterEnabled(c->bConfig) && c->dnsProxy.proxy != nullptr;
  return r;
}

// Tells whether the DNS filter has to be started for `next`, and clears away the old one if it no
// longer fits. Unchanged settings with a live proxy give false; unchanged settings without a proxy
// are treated as a change, so that sending them again retries the start. Going from enabled to
// disabled cleans up and returns false. `cleanedUp` may be null and is written only when a
// clean-up took place.
bool TunnelManager::lockedPrecheckDnsFilterConfig(State& c, const BaseConfig& next, bool* cleanedUp) {
  if (isDnsFilterEnabled(c.bConfig)) {
    if (sameDnsFilterSettings(c.bConfig, next) && c.dnsProxy.proxy) {
      LOG_INFO("received same dns filter configuration, nothing to do");
      return false;
    }
    // Must come before the fields are cleared: lockedCleanupDnsFilterConfig returns at once when
    // c.bConfig says the filter is off, and the proxy would keep running.
    lockedCleanupBaseConfig(c);
    if (cleanedUp) *cleanedUp = true;
    c.bConfig.IsDnsfilterEnabled = false;
    c.bConfig.ExternalDeviceID.clear();
    c.bConfig.Nameservers = StringList{};
    lockedPublishSnapshots(c);
    const std::string path = savedFiles_.configPath();
    LOG_INFO("try to delete config file {}", path);
    std::error_code ec;
    // The error_code overload does not throw, and a file that is not there is no error.
    if (std::filesystem::remove(path, ec); ec) LOG_ERROR("failed to delete config file, err:{}", ec.message());
  }
  if (isDnsFilterEnabled(next)) return true;
  LOG_INFO("dns filter is not enabled, skip processing");
  return false;
}

// The proxy is started before the host's DNS is reconfigured, so a failed start returns without
// sending the host's queries to a proxy that is not there.
base::Status TunnelManager::handleDnsFilterConfigChange(State& c, const BaseConfig&) {
  if (hasNameServers(c.tunnelConfig.get())) {
    LOG_ERROR("Invalid configuration, remove DNS server configs before enabling dns filter");
    return {};
  }
  if (auto r = lockedStartFilteringDnsProxy(c); !r)
    return base::fail(fmt::format("Failed to start DNS Proxy, err:{}", r.error()));
  lockedStartGWWatcher(c);
  if (auto r = hostDns_->ReconfigureHostDns(); !r)
    return base::fail(fmt::format(
        "Failed to take over host configuration to enforce Internet Threat Protection DNS filtering, err: {} ",
        r.error()));
  return {};
}

// Passing &c.bConfig and no fixed name servers selects the filtering branch of
// DnsProxySlot::lockedStart. Because that reads c.bConfig, the new configuration must already be
// stored.
base::Status TunnelManager::lockedStartFilteringDnsProxy(State& c) {
  // The handlers get a weak reference, since the manager's own state holds the proxy and a strong
  // one would keep both alive.
  auto self = weak_from_this();
  return dnsProxy_.lockedStart(
      c.dnsProxy, std::make_shared<ipv6Handler>(self), std::make_shared<preDnsFilterNameServerHandler>(self),
      std::make_shared<accessTierNameResolver>(self), std::make_shared<LearningPostDnsHandler>(self), &c.bConfig,
      c.dnsMgr->GetPrimaryDnsConfig().Nameservers, nullptr);
}

void TunnelManager::lockedCleanupDnsFilterConfig(State& c) {
  if (!isDnsFilterEnabled(c.bConfig)) return;
  LOG_INFO("Stopping DNS Proxy and resetting the host");
  dnsProxy_.lockedStop(c.dnsProxy);
  // lockedStop leaves the slice's filter in place, so it is released here.
  c.dnsProxy.filter.reset();
  hostDns_->ResetHostDns();
}

// Goes beyond DNS filtering: URL filtering and the tunnels are taken down as well, so the caller
// has to start again whatever should survive.
void TunnelManager::lockedCleanupBaseConfig(State& c) {
  lockedCleanupDnsFilterConfig(c);
  lockedCleanupURLFilterConfig(c);
  lockedDeleteTunnels(c);
}

// Fails only when the saved file cannot be loaded. Later failures are logged and the call still
// succeeds, so one broken part does not keep the service from starting with the rest.
base::Status TunnelManager::RestoreBaseConfigFromFile() {
  auto locked = common_.lock();
  State& c = *locked;
  auto sc = savedFiles_.load();
  if (!sc) return base::fail(fmt::format("not able to retrieve configurations from file, {}: err", sc.error()));

  // The tunnel itself comes back only when the desktop application sends it
  // again, or through the always-on rule below.
  c.bConfig = sc->common.BConfig;
  c.webTunnel.config = sc->common.WebTunnel;
  c.pings.interval = sc->common.ContinuousPingInterval;
  lockedPublishSnapshots(c);

  lockedStartGWWatcher(c);
  if (const auto& t = c.bConfig.TrustedNetworksConfig; t && !items(t->MacAddresses).empty()) {
    LOG_INFO("Trusted Network configuration, {}", fmt::join(items(t->MacAddresses), " "));
    // Needed before the trusted network check at the end, since an empty router set makes every
    // gateway untrusted.
    TrustedNetworks::lockedSetRouters(c.trusted, items(t->MacAddresses));
  }
  if (c.bConfig.NRPTConfig) {
    LOG_INFO("Routing configuration by NRPT is enabled, start NRPT watcher");
    if (auto r = hostDns_->StartNRPTWatcher(); !r) LOG_ERROR("Failed to start NRPT watcher, err:{}", r.error());
  }

  const bool filter = isDnsFilterEnabled(c.bConfig);
  // Here the saved primary DNS configuration is the starting point, where a new base configuration
  // passes an empty one.
  if (auto r = hostDns_->InitHostDnsDetails(sc->common.HostPrimaryDnsConfig, filter); !r)
    LOG_ERROR("Failed to evaluate the primary DNS configuration, err:{}", r.error());
  LOG_INFO("DNS details {}", hostDns_->GetPrimaryDnsConfig());
  // Saved only after InitHostDnsDetails has evaluated the primary DNS, so that the file holds the
  // outcome.
  if (auto r = lockedSaveConfigToFile(c); !r)
    LOG_ERROR("Failed to save primary DNS configuration to file, err: {} ", r.error());

  if (filter) {
    LOG_INFO("Internet Threat Protection DNS Filtering is enabled");
    if (auto r = lockedStartFilteringDnsProxy(c); !r) {
      LOG_ERROR("Failed to start DNS Proxy, err:{}", r.error());
      // Leaves before ReconfigureHostDns, as the host must not be pointed at a proxy that is not
      // running.
      return {};
    }
    if (auto r = hostDns_->ReconfigureHostDns(); !r)
      LOG_ERROR("Failed to enforce Internet Threat Protection DNS filtering configuration from file, err:{}",
                r.error());
    // URL filtering is restored only along with DNS filtering, and only when a PAC URL was saved.
    if (isURLFilterEnabled(c.bConfig.URLFilterCfg) && !c.bConfig.URLFilterCfg->URLForPAC.empty()) {
      if (auto r = lockedHandleURLFilter(c, newPreProxyHandler()); !r)
        LOG_ERROR("Restore Internet Threat Protection URL Filtering config from file failed, err:{}", r.error());
    }
  } else {
    // Uses the interface of the primary DNS configuration, so InitHostDnsDetails has to have run.
    hostDns_->FixInvalidDnsTakeover(hostDns_->GetPrimaryDnsConfig().IfaceID);
  }

  if (TrustedNetworks::ruleInForce(c.bConfig)) {
    auto trusted = trusted_.lockedGatewayTrusted(c.trusted, c.gw);
    if (!trusted) {
      LOG_ERROR("Failed while checking for Trusted Network initializing Service tunnel {}", trusted.error());
    } else if (auto r = lockedHandleTrustedNWTunnel(c, *trusted); !r) {
      LOG_ERROR("Failed while checking for Trusted Network initializing Service tunnel {}", r.error());
    }
  } else {
    LOG_INFO("Trusted Network Service Tunnel is not configured");
  }
  return {};
}

}  // namespace service

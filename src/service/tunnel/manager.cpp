/*
 * Builds the tunnel manager and carries it from adapter creation through changes of its switches
 * to clean-up and close. Mutable state sits behind `common_`; the locked* methods work on the
 * State of a caller that already holds that lock. Queries that must not wait for the lock read
 * published snapshots or atomic flags instead, so a change of the base or tunnel configuration has
 * to be published again before they see it. Switch changes are written to the saved configuration,
 * which a later start uses to repair the host's DNS.
 */
#include "service/tunnel/manager.h"
#include "tracker/file_resolve_fqdn_store.h"

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "base/crash.h"

#include "base/logfiles.h"
#include "base/timetext.h"
#include "dns/filter/filter.h"
#include "base/log_writers.h"
#include "service/tunnel/adapter_guid.h"
#include "service/tunnel/service_settings.h"
#include "service/hostdns/dns_manager.h"
#include "service/routing/exc_route_store.h"
#include "service/routing/fqdn_cache.h"
#include "service/tunnel/wgclient.h"

namespace service {

// Without a runtime there is no factory, and the proxy slot is handed an empty function. Otherwise
// the filter's settings are copied out once, here, so later changes to `settings` do not reach it.
DnsFilterFactory realDnsFilterFactory(net::RuntimePtr runtime, const ManagerSettings& settings) {
  if (!runtime) return nullptr;
  dns::filter::FilterSettings fs;
  fs.healthName = settings.dnsFilter.healthName;
  fs.probeAnswer = settings.dnsFilter.probeAnswer;
  fs.tlsServerName = settings.dnsFilter.tlsServerName;
  fs.caFile = settings.dnsFilter.caFile;
  fs.dotPort = settings.dnsFilter.dotPort;
  fs.connectivityCheckURL = settings.urlFilter.cportal.connectivityCheckURL;
  fs.firstProbe = settings.dnsFilter.firstProbe;
  fs.connectedReprobe = settings.dnsFilter.connectedReprobe;
  fs.failedReprobe = settings.dnsFilter.failedReprobe;
  fs.afterSignal = settings.dnsFilter.afterSignal;
  // Holds its own copies of the runtime pointer and the settings, so it stays usable after the
  // arguments of the outer call are gone.
  return [runtime, fs](const DnsFilterParams& p) -> base::Result<std::shared_ptr<PreDnsHandler>> {
    auto f = dns::filter::NewDNSFilterHandler(p.dlog, p.deviceID, p.enabled, p.nameServers, p.localNameServers,
                                              runtime, fs);
    if (!f) return std::unexpected(f.error());
    return std::shared_ptr<PreDnsHandler>(*f);
  };
}

// Takes `deps` apart piece by piece. Once the host, runtime and settings have been moved out, the
// later initialisers must use the members, not `deps`. A host without paths gets empty file names
// for its saved files.
TunnelManager::TunnelManager(ManagerDeps deps)
    : host_(std::move(deps.host)),
      runtime_(std::move(deps.runtime)),
      netsh_(deps.commands ? std::move(deps.commands) : NetshNew(host_)),
      routes_(host_, netsh_),
      settings_(std::move(deps.settings)),
      dnsActivityLogger_(std::move(deps.dnsActivityLogger)),
      hostDns_(deps.hostDns ? std::move(deps.hostDns) : std::make_shared<dnsManager>(hostDnsDeps(host_, netsh_))),
      dnsProxy_(runtime_, dnsActivityLogger_,
                deps.dnsFilterFactory ? std::move(deps.dnsFilterFactory) : realDnsFilterFactory(runtime_, settings_),
                DnsProxySettings{settings_.dnsListenAddress, settings_.dnsListenRetryPause}),
      excludeRoutes_(routes_, settings_.dnsFilterBlockPageIPs),
      trusted_(host_, routes_, settings_.gatewayEchoWait),
      savedFiles_(host_->paths ? host_->paths->resolve(kConfigFilePath) : "",
                  host_->paths ? host_->paths->resolve(kAlwaysOnFilePath) : ""),
      pings_(host_->pinger, runtime_,
             PingSettings{settings_.pingCount, settings_.pingInterval, settings_.pingTimeout,
                          settings_.continuousPingJitterMax, settings_.continuousPingLogEvery,
                          settings_.continuousPingRetryPause, settings_.continuousPingRandom}),
      webTunnel_(runtime_, host_->paths.get(), settings_.webTunnel),
      fqdnIPCache_(std::make_shared<domainFqdnToIPCacheInfo>(dnsActivityLogger_, settings_.cacheClock)),
      appDiscoveryCache_(std::make_shared<domainFqdnToIPCacheInfo>(dnsActivityLogger_, settings_.cacheClock)) {
  auto c = common_.lock();
  c->fqdnIPCache = fqdnIPCache_;
  c->appDiscoveryCache = appDiscoveryCache_;
  c->excludeRoutes.store =
      std::make_shared<excRouteStore>(host_->paths ? host_->paths->resolve(kExcRouteStorePath) : "");
  // The timer comes from the settings if they supply one, else from the runtime. With neither,
  // `nwMgr` stays null and there is no gateway watcher, which is why CleanupConfigs() tests it.
  DebounceTimerPtr gwTimer = settings_.gwTimer ? settings_.gwTimer() : runtime_ ? runtimeDebounceTimer(runtime_) : nullptr;
  if (gwTimer)
    c->nwMgr = std::make_shared<nwManager>(host_, deps.gwEvents ? deps.gwEvents : std::make_shared<GWEventQueue>(1),
                                           settings_.gwClock, gwTimer, settings_.gwDebounce);
  c->deviceName = std::move(deps.deviceName);
  c->wireguardConfig.replacePeers = true;
  c->dnsMgr = hostDns_;
  c->hostChanges =
      std::make_unique<HostChanges>(host_, netsh_, host_->paths ? host_->paths->resolve(kHostChangesPath) : "");
  c->localProxyLogger = deps.localProxyLogger;
  c->acFQDNs = std::make_shared<tracker::FileResolveFQDNStore>(
      deps.localProxyLogger, host_->resolver, host_->paths ? host_->paths->resolve(kAcFQDNsPath) : kAcFQDNsPath);
  URLFilterDeps uf;
  uf.host = host_;
  uf.netsh = netsh_;
  uf.runtime = runtime_;
  uf.localProxyLogger = deps.localProxyLogger;
  // The same store as in the state, so the URL filter and the tunnel code see one set of names.
  uf.acFQDNs = c->acFQDNs;
  // The default reads the token from the host's files at each call, not once here. It captures the
  // host pointer rather than `this`.
  uf.reportingToken = deps.reportingToken ? std::move(deps.reportingToken) : [host = host_]() -> base::Result<std::string> {
    if (!host->paths) return base::fail("no paths on this host");
    return getReportingToken(*host->paths);
  };
  // The checker outlives no manager: it only writes the manager's flags.
  uf.cpHandler = std::make_shared<cPortalHandler>([this](bool v) { SetCPortalStatus(v); },
                                                  [this](bool v) { SetSwgAgentNotReachable(v); });
  // A copy: the service addresses added below go to the URL filter only and leave `settings_` as
  // it is.
  uf.settings = settings_.urlFilter;
  // The URL-filter proxy never forwards to the service's own listeners.
  uf.settings.proxy.serviceAddresses.push_back(settings_.dnsListenAddress);
  if (settings_.apiPort != 0)
    uf.settings.proxy.serviceAddresses.push_back(fmt::format("127.0.0.1:{}", settings_.apiPort));
  urlFilter_ = std::make_unique<urlFilterSwitch>(std::move(uf));
  c->wgClient = deps.wgClient ? std::move(deps.wgClient)
                              : std::make_shared<WgClient>(std::vector<platform::WgDeviceBackendPtr>{
                                    driverBackend(host_->wgDriver), host_->wgUserspace});
  // An empty configuration to begin with, because IsDnsFilterEnabled() dereferences this snapshot
  // without a test. The tunnel snapshot may be null, and its readers check for that.
  bConfigSnap_ = std::make_shared<const BaseConfig>();
}

// Fills in the dependencies the caller left out, then constructs the manager. A log that can't be
// opened ends the call before any manager exists. The host must have paths unless both loggers are
// supplied, since the default log files are resolved through them.
base::Result<TunnelManagerPtr> NewTunnelManager(ManagerDeps deps, DnsEventQueuePtr dnsCh, GWEventQueuePtr gwCh) {
  auto paths = deps.host->paths;
  if (!deps.dnsActivityLogger) {
    auto [dnsLog, dnsErr] = base::log::initLogger(paths->resolve(kDnsActivityLogPath));
    if (!dnsErr) return std::unexpected(dnsErr.error());
    deps.dnsActivityLogger = dnsLog;
  }
  if (!deps.localProxyLogger) {
    auto [proxyLog, proxyErr] = base::log::initLogger(paths->resolve(kLocalProxyLogPath));
    if (!proxyErr) return std::unexpected(proxyErr.error());
    deps.localProxyLogger = proxyLog;
  }
  base::log::SetDnsActivity(deps.dnsActivityLogger);
  // Set before the DNS manager is made, so that it and the tunnel manager share one command
  // runner. `dnsCh` is used only when the caller brought no DNS manager of its own.
  if (!deps.commands) deps.commands = NetshNew(deps.host);
  // Removes what an earlier run left of its NRPT rules.
  if (!deps.hostDns) deps.hostDns = newDnsManager(hostDnsDeps(deps.host, deps.commands, dnsCh));
  // The gateway watcher feeds the gateway queue.
  if (!deps.gwEvents) deps.gwEvents = std::move(gwCh);
  return std::make_shared<TunnelManager>(std::move(deps));
}

// Layers the settings: built-in defaults, then the API port and the environment's listen address,
// then the settings file. Trouble with the file is logged and does not stop the start; a failure
// to build the manager does.
base::Result<ProviderPtr> NewProvider(const std::string& deviceName, DnsEventQueuePtr dnsCh, GWEventQueuePtr gwCh,
                                      platform::HostPtr host, net::RuntimePtr runtime, uint16_t apiPort,
                                      NetshInterfacePtr commands) {
  ManagerDeps deps;
  deps.host = std::move(host);
  deps.runtime = std::move(runtime);
  deps.commands = std::move(commands);
  deps.deviceName = deviceName;
  deps.settings.apiPort = apiPort;
  // A variable that is set but empty counts as unset and leaves the default address.
  if (const char* addr = std::getenv("CORVEL_DNS_PROXY_ADDRESS"); addr && *addr) deps.settings.dnsListenAddress = addr;
  if (deps.host->paths) {
    const std::string file = deps.host->paths->resolve(kServiceSettingsPath);
    auto doc = readSettingsFile(file);
    // Three outcomes: an unreadable file is logged, an absent document is passed over silently,
    // and a document that was read is applied.
    if (!doc)
      LOG_ERROR("Service settings refused: {}; the defaults apply", doc.error());
    else if (*doc)
      if (auto r = applyServiceSettings(**doc, deps.settings); !r)
        LOG_ERROR("Service settings in {} refused: {}; the defaults apply", file, r.error());
  }
  auto m = NewTunnelManager(std::move(deps), std::move(dnsCh), std::move(gwCh));
  if (!m) return std::unexpected(m.error());
  return ProviderPtr(*m);
}

// Call it under the lock after changing `bConfig` or `tunnelConfig`; until then the lock-free
// readers answer from the old values. The base configuration is copied, while the tunnel's is
// shared, as it is immutable. The two stores are separate, so a reader that loads both may see one
// new and one old.
void TunnelManager::lockedPublishSnapshots(State& c) {
  bConfigSnap_.store(std::make_shared<const BaseConfig>(c.bConfig));
  tunnelSnap_.store(c.tunnelConfig);
}

// Returns only the WireGuard client's status; stopping the proxy has no result to report.
base::Status TunnelManager::Close() {
  base::Status st;
  {
    auto c = common_.lock();
    // A manager closed without the clean-up (a failed start) may still run
    // a proxy; it must end while the runtime can finish its tasks.
    dnsProxy_.lockedStop(c->dnsProxy);
    if (c->wgClient) st = c->wgClient->Close();
  }
  // Outside the lock's scope on purpose: a query still waiting for the manager's lock could never
  // finish if the join were made while holding it.
  dnsProxy_.joinStopped();
  return st;
}

// Holds the manager's lock for the whole creation, pauses between attempts included. The device
// name is recorded only on success.
base::Result<platform::WgAdapterPtr> TunnelManager::CreateWg(const std::string& name) {
  auto c = common_.lock();
  LOG_INFO("Creating WireGuard device");
  auto adapter = lockedCreateWg(*c, name);
  if (!adapter) {
    LOG_ERROR("Failed to create {}: {}", name, adapter.error());
    return adapter;
  }
  c->deviceName = name;
  return adapter;
}

// Creates the adapter, sets its MTU, drops privileges, opens the device log, then brings the
// adapter up and checks it. A failed privilege drop or version query is only logged; the other
// failures end the call.
base::Result<platform::WgAdapterPtr> TunnelManager::lockedCreateWg(State& c, const std::string& name) {
  auto guid = corvelGUID(name);
  if (!guid) return std::unexpected(guid.error());
  if (!host_->wgDriver) return base::fail("no WireGuard driver on this host");

  // This error is what the caller gets if the configured number of attempts is 0, as the loop then
  // never runs.
  base::Result<platform::WgAdapterPtr> created = base::fail("no attempt made");
  for (int attempt = 0; attempt < settings_.adapterCreateAttempts; ++attempt) {
    // The pause comes before a repeat, not after a failure, so three attempts sleep at most twice
    // and the last failure returns without delay.
    if (attempt > 0) {
      std::this_thread::sleep_for(settings_.adapterCreateRetryDelay);
      timespec up{};
      ::clock_gettime(CLOCK_BOOTTIME, &up);
      auto sinceBoot = std::chrono::seconds(up.tv_sec) + std::chrono::nanoseconds(up.tv_nsec);
      auto now = std::time(nullptr);
      std::tm local{};
      ::localtime_r(&now, &local);
      char stamp[32];
      std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
      fmt::print(stderr, "{} Retrying adapter creation after failure because system just booted (T+{}): {}\n", stamp,
                 base::durationText(sinceBoot), created.error());
    }
    created = host_->wgDriver->CreateAdapter(name, "WireGuard", *guid);
    if (created) break;
  }
  if (!created) {
    auto err = base::wrapf(created.error(), "Error creating adapter: {}", created.error());
    LOG_ERROR("Tunnel interface creation failed, device {}, err {}", name, err);
    return std::unexpected(err);
  }
  auto adapter = *created;
  if (!host_->ipHelper) return base::fail("no IP helper on this host");
  // Read, change, write back: only the MTU differs, and the row's other fields return as they were
  // read.
  auto row = host_->ipHelper->GetInterfaceRow(adapter->luid());
  if (!row) {
    LOG_ERROR("Failed to get IP interface for device {}, err {}", name, row.error());
    return std::unexpected(row.error());
  }
  row->nlMtu = kTunnelMTU;
  if (auto r = host_->ipHelper->SetInterfaceRow(*row); !r) {
    LOG_ERROR("Failed to set MTU for device {}, err {}", name, r.error());
    return std::unexpected(r.error());
  }
  c.luid = adapter->luid();

  // The version is packed into one number, major in the upper and minor in the lower 16 bits:
  // 0x0000000A prints as 0.10.
  if (auto v = host_->wgDriver->RunningDriverVersion(); !v)
    LOG_WARN("Unable to determine WireGuardNT version: {}", v.error());
  else
    LOG_INFO("Using WireGuardNT/{}.{}", *v >> 16, *v & 0xffff);

  if (host_->privileges) {
    // Comes after the adapter is created and its MTU set. From here on only the privilege to load
    // drivers is meant to remain.
    if (auto r = host_->privileges->DropAllExcept("SeLoadDriverPrivilege"); !r)
      LOG_WARN("Error while dropping privileges");
  }

  // Opened before the adapter goes up, so that a failure to start it is also written to the
  // device's own log. A device "wg0" logs to "wg0.log" in the data directory.
  auto sink = base::log::initDeviceLogFile(host_->paths->resolve(std::string(kDataDir) + "/" + name + ".log"));
  if (!sink) {
    LOG_ERROR("Could not initialize log file for device:{}", name);
    return std::unexpected(sink.error());
  }
  base::log::LineLogger info(*sink, "INFO: ", name);
  base::log::LineLogger error(*sink, "ERROR: ", name);

  if (auto r = adapter->SetState(platform::WgAdapterState::Up); !r) {
    error.Printf(__FILE__, __LINE__, "Failed to start WG adapter");
    return std::unexpected(r.error());
  }
  info.Printf(__FILE__, __LINE__, "Device up done, now checking adapter state");
  // A successful SetState() is not taken as proof: the state is read back and anything but Up is
  // an error.
  auto state = adapter->GetState();
  if (!state) {
    error.Printf(__FILE__, __LINE__, "Failed to check WG adapter state: {}", state.error());
    return std::unexpected(state.error());
  }
  if (*state != platform::WgAdapterState::Up) {
    auto err = base::errorf("Unexpected WG adapter state: {}", static_cast<int>(*state));
    error.Printf(__FILE__, __LINE__, "{}", err);
    return std::unexpected(err);
  }
  info.Printf(__FILE__, __LINE__, "WG adapter state: {}", static_cast<int>(*state));
  return adapter;
}

// Runs under one lock from start to end, so no set-up can slip in between the steps. The watchers
// are stopped first, then the configurations are undone, and the recorded host changes come last
// as a sweep for what remains.
void TunnelManager::CleanupConfigs() {
  auto c = common_.lock();
  if (c->nwMgr) (void)c->nwMgr->StopGWNotificationWatcher();
  (void)hostDns_->StopNRPTWatcher();
  hostDns_->StopPrimaryDnsWatcher();
  LOG_INFO("Cleanup base config");
  // The host gets its own DNS back: a proxy that no longer runs must not
  // stay its resolver. The saved configuration is kept, so the next start
  // takes over again.
  lockedCleanupDnsFilterConfig(*c);
  lockedCleanupURLFilterConfig(*c);
  lockedDeleteTunnels(*c);
  // Whatever else the service still has on the host.
  c->hostChanges->undo();
  LOG_INFO("Cleanup base config done");
}

// Returns a copy, so the caller needs no lock afterwards. Without a tunnel it is a
// default-constructed configuration, not an error.
EndUserServiceTunnelConfig TunnelManager::GetServiceTunnelConfig() {
  auto c = common_.readLock();
  return c->tunnelConfig ? *c->tunnelConfig : EndUserServiceTunnelConfig{};
}

// Reads the published snapshot, not the state: the desktop application
// polls this while set-ups and host events hold the lock for seconds.
TunnelStatusResponse TunnelManager::HandleTunnelStatus() {
  // The local pointer keeps this snapshot alive even if a set-up publishes another one meanwhile.
  auto tunnel = tunnelSnap_.load();
  TunnelStatusResponse r;
  if (tunnel) {
    r.Status = "Configured";
    r.ServiceTunnelID = tunnel->ServiceTunnelID;
  } else {
    r.Status = "NotConfigured";
  }
  return r;
}

ContinuousPingConfig TunnelManager::GetContinuousPing() {
  auto c = common_.lock();
  // The asked interval, which may be non-zero while no ping runs because there is no tunnel.
  return ContinuousPingConfig{c->pings.interval};
}

// Takes the new interval, saves it, then restarts the pings with it. A failed save is logged only:
// the interval still applies to this run. 0 switches the pings off.
JsonErrResponse TunnelManager::SetContinuousPing(const ContinuousPingConfig& cfg) {
  auto c = common_.lock();
  // Repeating the current value must not restart pings that are already running.
  if (cfg.Interval == c->pings.interval) {
    LOG_INFO("no change in continuous ping interval, {}", cfg.Interval);
    return {};
  }
  c->pings.interval = cfg.Interval;
  if (auto r = lockedSaveConfigToFile(*c); !r)
    LOG_ERROR("failed to save the config to file, ping interval:{}, err:{}", cfg.Interval, r.error());
  // Stopped here and not left to lockedStart(), which isn't called for 0 and returns before its
  // own stop when there is no tunnel.
  TunnelPings::lockedStop(c->pings);
  if (cfg.Interval != 0) pings_.lockedStart(c->pings, c->tunnelConfig.get());
  return {};
}

// Without a tunnel the switch is just stored and saved; with one, the tunnel is torn down and set
// up again. The lock is held throughout, so others never see the state between the two.
JsonErrResponse TunnelManager::HandleWebTunnel(const WebTunnelConfig* cfg) {
  auto locked = common_.lock();
  State& c = *locked;
  if (!cfg) {
    LOG_ERROR("configuration is nil, failed to update web tunnel");
    return errResp(ErrCodeInvalidRequest, "configuration is nil, failed to update web tunnel");
  }
  // Only the switch is compared, so a request that repeats it costs no rebuild of the tunnel.
  if (cfg->Enable == c.webTunnel.config.Enable) {
    LOG_INFO("no change in web tunnel configuration {}", *cfg);
    return {};
  }
  // Switching on a tunnel in force without an organisation name would tear
  // it down for a set-up bound to fail: refused, nothing changes.
  if (cfg->Enable && c.tunnelConfig && c.bConfig.OrgName.empty()) {
    LOG_ERROR("{}", kWebTunnelMissingOrgName);
    return errResp(ErrCodeOperationFailed, kWebTunnelMissingOrgName);
  }
  c.webTunnel.config = *cfg;
  if (!c.tunnelConfig) {
    LOG_INFO("webtunnel config changed:{}, tunnel not connected, so return", *cfg);
    // Saved now: the switch must survive a restart before any tunnel.
    if (auto r = lockedSaveConfigToFile(c); !r)
      LOG_ERROR("Failed to save web tunnel configuration to file, err: {} ", r.error());
    return {};
  }
  // Rebuilt with the new switch; the new set-up's outcome is its own.
  auto inForce = c.tunnelConfig;
  // `inForce` shares ownership of the configuration, so the set-up can still read it after the
  // state has let go of its own pointer.
  lockedDeleteTunnels(c);
  (void)lockedSetupTunnels(c, *inForce);
  return {};
}

// Writes a complete record from the current state each time, so callers change the state first and
// save afterwards. Without a tunnel the record holds an empty tunnel configuration.
base::Status TunnelManager::lockedSaveConfigToFile(State& c) {
  storedConfig sc;
  sc.common.BConfig = c.bConfig;
  sc.common.DeviceName = c.deviceName;
  if (c.tunnelConfig) sc.common.EndUserServiceTunnelConfig = *c.tunnelConfig;
  // The host's own DNS settings, which lockedRepairHostDnsAtStart() reads back if the service was
  // killed during a takeover.
  if (c.dnsMgr) sc.common.HostPrimaryDnsConfig = c.dnsMgr->GetPrimaryDnsConfig();
  sc.common.WebTunnel = c.webTunnel.config;
  sc.common.ContinuousPingInterval = c.pings.interval;
  return savedFiles_.save(sc);
}

platform::Luid TunnelManager::GetWgDeviceLUID() {
  auto c = common_.readLock();
  return c->luid;
}

bool TunnelManager::IsDnsFilterEnabled() { return isDnsFilterEnabled(*bConfigSnap_.load()); }

// Name resolution and its server list are both optional; a missing tunnel, a missing part or an
// empty list all give false.
bool TunnelManager::IsDnsServerConfigured() {
  auto t = tunnelSnap_.load();
  return t && t->EndUserConfig.NameResolution && t->EndUserConfig.NameResolution->NameServers &&
         !t->EndUserConfig.NameResolution->NameServers->empty();
}

// These flags are atomics outside `common_`, so the portal checker's callbacks can set them
// without waiting for a set-up that holds the lock.
bool TunnelManager::GetSwgAgentNotReachable() { return swgAgentNotReachable_.load(); }
void TunnelManager::SetSwgAgentNotReachable(bool v) { swgAgentNotReachable_.store(v); }
void TunnelManager::SetCPortalStatus(bool v) { cPortalStatus_.store(v); }

// Puts the configuration in force in memory only: nothing is set up on the host or saved. Routers
// are replaced only if the configuration has a trusted-networks part.
void TunnelManager::adoptBaseConfigForTest(const BaseConfig& cfg) {
  auto c = common_.lock();
  c->bConfig = cfg;
  if (cfg.TrustedNetworksConfig)
    TrustedNetworks::lockedSetRouters(c->trusted, items(cfg.TrustedNetworksConfig->MacAddresses));
  lockedPublishSnapshots(*c);
}

void TunnelManager::adoptTunnelConfigForTest(const EndUserServiceTunnelConfig& cfg) {
  auto c = common_.lock();
  // A new object, not an edit of the old one, which snapshot readers may still hold.
  c->tunnelConfig = std::make_shared<const EndUserServiceTunnelConfig>(cfg);
  lockedPublishSnapshots(*c);
}

std::shared_ptr<DnsProxy> TunnelManager::dnsProxyForTest() const { return common_.readLock()->dnsProxy.proxy; }
std::shared_ptr<PreDnsHandler> TunnelManager::dnsFilterHandlerForTest() const {
  return common_.readLock()->dnsProxy.filter;
}
// Tells whether a ping group is held, not whether replies arrive: a tunnel without tiers also
// gives true after a start.
bool TunnelManager::continuousPingRunningForTest() const { return common_.readLock()->pings.running != nullptr; }

}  // namespace service

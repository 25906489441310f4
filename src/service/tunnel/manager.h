#pragma once
// The tunnel manager: the one object that owns the service's configuration
// and everything it set up on the host. Callers reach it through the roles
// of roles.h.
//
// Locking: one read-write lock guards all state but three atomic flags, and
// the state (`providerCommon`) is reachable only through it. Configuring
// operations hold it exclusively for their whole run; status reads take it
// shared. Operations named `locked...` take the state by reference, so only
// a holder of the lock can call them; the lock is not re-entrant. Other
// objects' locks are always taken after it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

#include "base/error.h"
#include "base/lock_guarded.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/signal.h"
#include "base/task_group.h"
#include "net/runtime.h"
#include "platform/host.h"
#include "service/hostdns/dns_callbacks.h"
#include "service/hostdns/dns_manager.h"
#include "service/records/config.h"
#include "service/routing/exclude_routes.h"
#include "service/routing/gw_watch.h"
#include "service/routing/host_changes.h"
#include "service/routing/learnt_queue.h"
#include "service/routing/netsh.h"
#include "service/routing/routes.h"
#include "service/routing/trusted_nw.h"
#include "service/tunnel/dns_proxy_slot.h"
#include "service/tunnel/endpoints.h"
#include "service/tunnel/health.h"
#include "service/tunnel/roles.h"
#include "service/tunnel/saved_files.h"
#include "service/tunnel/web_tunnel.h"
#include "service/webfilter/switching.h"
#include "service/webtunnel/webtunnel.h"

namespace service {

using dns::DnsProxy;
using dns::PreDnsHandler;

class WgClient;
class dnsManager;
class domainFqdnToIPCacheInfo;
class nwManager;
class excRouteStore;
using LocalProxy = urlfilter::LocalProxy;
using CPortal = reachability::CPortal;
using ResolveFQDNStore = tracker::ResolveFQDNStore;

using DnsEventQueue = base::BoundedQueue<DnsConfig>;
using GWEventQueue = base::BoundedQueue<GWInfo>;
using DnsEventQueuePtr = std::shared_ptr<DnsEventQueue>;
using GWEventQueuePtr = std::shared_ptr<GWEventQueue>;

// The manager's state. Reachable only through the manager's lock.
struct providerCommon {
  BaseConfig bConfig;
  std::shared_ptr<WgClient> wgClient;
  std::string deviceName;
  std::shared_ptr<const EndUserServiceTunnelConfig> tunnelConfig;
  // What the WireGuard device was last told to hold.
  platform::WgDeviceConfig wireguardConfig;
  // A device update failed: the device lacks some of wireguardConfig, so
  // the next update gives it the whole configuration.
  bool wgDeviceBehind = false;
  // Every address, route and interface setting the service made on the
  // host, as it made them (also in the record file).
  std::unique_ptr<HostChanges> hostChanges;
  DnsProxySlot::Slice dnsProxy;
  std::shared_ptr<dnsManager> dnsMgr;
  std::shared_ptr<domainFqdnToIPCacheInfo> fqdnIPCache;
  std::shared_ptr<domainFqdnToIPCacheInfo> appDiscoveryCache;
  std::shared_ptr<nwManager> nwMgr;
  GWInfo gw;
  ExcludeRoutes::Slice excludeRoutes;
  std::shared_ptr<LocalProxy> localProxy;
  base::log::LoggerPtr localProxyLogger;
  std::shared_ptr<CPortal> cPortal;
  std::shared_ptr<ResolveFQDNStore> acFQDNs;
  TrustedNetworks::Slice trusted;
  TunnelPings::Slice pings;
  WebTunnelBridges::Slice webTunnel;
  // This device's tunnel address and the adapter's LUID.
  std::string deviceIP;
  platform::Luid luid = 0;
};

// Files of the manager, as Windows paths (resolved through the host's paths).
inline constexpr const char* kDnsActivityLogPath = "/ProgramData/Corvel/corvelwgs/dnsactivity.log";
inline constexpr const char* kLocalProxyLogPath = "/ProgramData/Corvel/corvelwgs/localproxy.log";
inline constexpr const char* kReportingTokenPath = "/ProgramData/Corvel/tokens.json";
inline constexpr const char* kHardwareIdPath = "/ProgramData/Corvel/hardware-id";
inline constexpr const char* kAcFQDNsPath = "/ProgramData/Corvel/corvelwgs/ac_fqdns";
inline constexpr const char* kDataDir = "C:/ProgramData/Corvel/corvelwgs";
// MTU of the tunnel interface, and the most a configuration may ask for.
inline constexpr uint32_t kTunnelMTU = 1380;

struct ManagerSettings;
// The filter towards the DNS-filtering service, on `runtime`.
DnsFilterFactory realDnsFilterFactory(net::RuntimePtr runtime, const ManagerSettings& settings);

// Resolves every tier's "cname" in parallel (IPv4) on `pool` and waits at
// most `deadline`. The table, and the last resolution failure when the
// table is empty.
std::pair<EndpointTable, base::Status> deriveSTunnelEndPoints(const std::shared_ptr<platform::Resolver>& resolver,
                                                              const std::vector<AccessTier>& tiers,
                                                              std::chrono::milliseconds deadline,
                                                              net::BlockingPool& pool);
// The device configuration of a tunnel, built afresh: the device's key and
// one peer per tier with a resolved endpoint, replacing every other peer.
base::Result<platform::WgDeviceConfig> tunnelDeviceConfig(const platform::WgKey& privateKey,
                                                          const EndUserServiceTunnelConfig& cfg,
                                                          const EndpointTable& endpoints);
// One WireGuard peer per tier with a resolved endpoint, added to `wg`.
base::Status addAllAccessTiersToConfig(platform::WgDeviceConfig& wg, const EndUserServiceTunnelConfig& cfg,
                                       const EndpointTable& endpoints);
base::Status addAccessTierToConfig(platform::WgDeviceConfig& wg, const std::optional<platform::WgEndpoint>& endpoint,
                                   const AccessTier& tier);

// The device's reporting token from the desktop application's files
// (hardware-id key, encrypted tokens.json). A plain-text token file is
// deleted and refused.
base::Result<std::string> getReportingToken(const platform::Paths& paths);

// Where the DNS-filtering service is checked and how its DNS over TLS is
// trusted (the filtering name servers come with the base configuration).
struct DnsFilterServiceSettings {
  std::string healthName = "health.dnsfilter.corvel.io.";
  std::string probeAnswer = "127.0.0.2";
  std::string tlsServerName = "dnsfilter.corvel.io";
  std::string caFile;  // PEM roots; empty: the system's
  // The filter's probe periods; tests shorten them.
  std::chrono::milliseconds firstProbe{6000}, connectedReprobe{60000}, failedReprobe{6000}, afterSignal{1000};
  int dotPort = 853;
};

// Timing and addresses of the manager; tests shorten them.
struct ManagerSettings {
  int adapterCreateAttempts = 15;
  std::chrono::milliseconds adapterCreateRetryDelay{1000};
  std::chrono::milliseconds endpointResolveDeadline{6000};
  int pingCount = 12;
  std::chrono::milliseconds pingInterval{1000};
  std::chrono::milliseconds pingTimeout{12000};
  // Continuous pings: random wait before each request, one log line per period.
  std::chrono::milliseconds continuousPingJitterMax{2000};
  std::chrono::seconds continuousPingLogEvery{120};
  std::chrono::milliseconds continuousPingRetryPause{1000};
  base::RandomSource continuousPingRandom;
  // The DNS proxy's address (CORVEL_DNS_PROXY_ADDRESS); tests use port 0.
  std::string dnsListenAddress = "127.0.0.5:53";
  // The control API's port on 127.0.0.1 (0: not known here).
  uint16_t apiPort = 0;
  std::chrono::milliseconds dnsListenRetryPause{1000};
  // The web tunnel's bridges; its files default to the service's
  // login-key/cert/cacert.pem under the host's data root.
  webtunnel::WebTunnelSettings webTunnel;
  // The DNS-filtering service's block page (`dnsFilterBlockPageIPs`),
  // routed via the default gateway while DNS filtering is on.
  std::vector<std::string> dnsFilterBlockPageIPs = {"198.51.100.10", "198.51.100.11", "198.51.100.12",
                                                    "198.51.100.13", "198.51.100.14", "198.51.100.15",
                                                    "198.51.100.16", "198.51.100.17"};
  // The background clean-up of the tunnel-domain cache: its period, the
  // wait while a tunnel is up, the wait after an unfinished pass, and how
  // long one pass may hold the manager's lock.
  std::chrono::milliseconds cacheCleanupEvery{std::chrono::minutes(60)};
  std::chrono::milliseconds cacheCleanupTunnelUpWait{std::chrono::minutes(20)};
  std::chrono::milliseconds cacheCleanupRetry{std::chrono::minutes(5)};
  std::chrono::milliseconds cacheCleanupBudget{std::chrono::seconds(3)};
  // The name-to-address caches' clock.
  std::function<std::chrono::system_clock::time_point()> cacheClock = std::chrono::system_clock::now;
  // The gateway watcher's debouncer: timings, clock and timer (none: a
  // timer on the runtime).
  GWDebounceSettings gwDebounce;
  SteadyClock gwClock = std::chrono::steady_clock::now;
  std::function<DebounceTimerPtr()> gwTimer;
  // How long the echo that makes the gateway show in the ARP table may take.
  std::chrono::milliseconds gatewayEchoWait{500};
  // The URL-filter proxy and its reachability checks; the captive-portal
  // checks' connectivity-check URL is also the DNS filter's.
  URLFilterSettings urlFilter;
  DnsFilterServiceSettings dnsFilter;
};

// What a tunnel's tiers ask of routing beyond their own CIDRs.
struct RoutingNotes {
  bool publicDomains = false;  // included or excluded domains
  bool exclusions = false;     // excluded CIDRs or domains
};
RoutingNotes routingNotes(const std::vector<AccessTier>& tiers);

// A debounce timer on the runtime's I/O threads.
DebounceTimerPtr runtimeDebounceTimer(const net::RuntimePtr& rt);

// What the manager is built from. Unset members get their defaults: a new
// command runner, a WireGuard client on the
// host's backends, a new DNS manager, the filter towards the DNS-filtering
// service, no extra logs.
struct ManagerDeps {
  platform::HostPtr host;
  // The program's runtime; the DNS proxy runs on it (none: it cannot start).
  net::RuntimePtr runtime;
  std::string deviceName;
  NetshInterfacePtr commands;
  std::shared_ptr<WgClient> wgClient;
  std::shared_ptr<dnsManager> hostDns;
  DnsFilterFactory dnsFilterFactory;
  base::log::LoggerPtr dnsActivityLogger;
  base::log::LoggerPtr localProxyLogger;
  // The gateway event queue the gateway watcher feeds (none: a private one).
  GWEventQueuePtr gwEvents;
  // The agent's bearer token (none: the desktop application's token files).
  std::function<base::Result<std::string>()> reportingToken;
  ManagerSettings settings;
};

class TunnelManager : public Provider, public std::enable_shared_from_this<TunnelManager> {
 public:
  using State = providerCommon;
  explicit TunnelManager(ManagerDeps deps);

  // TunnelControl
  JsonErrResponse SetupTunnels(const EndUserServiceTunnelConfig& cfg) override;
  void DeleteTunnels() override;
  EndUserServiceTunnelConfig GetServiceTunnelConfig() override;
  TunnelStatusResponse HandleTunnelStatus() override;
  ContinuousPingConfig GetContinuousPing() override;
  JsonErrResponse SetContinuousPing(const ContinuousPingConfig& cfg) override;
  JsonErrResponse HandleBaseConfig(const BaseConfig& cfg) override;
  BaseConfigStatusResponse HandleBaseConfigStatus() override;
  JsonErrResponse HandleWebTunnel(const WebTunnelConfig* cfg) override;
  // HostEvents
  void ProcessDnsChangeEvent(const DnsConfig& ev) override;
  void ProcessGWChangeEvent(const GWInfo& ev) override;
  void BgDnsCacheCleanup(base::Signal stop) override;
  // DnsProxyCallbacks
  DnsView dnsView() const override;
  void ProcessNewFqdnIPList(const std::string& name, const std::vector<std::string>& ips) override;
  dns::PostWork TryProcessNewFqdnIPList(const std::string& name, const std::vector<std::string>& ips) override;
  bool IsDnsFilterEnabled() override;
  bool IsDnsServerConfigured() override;
  bool IsFQDNServedByCvlFeatures(const std::string& name) override;
  // FeatureCallbacks
  void AcFQDNsHandler(const ATAddress& list) override;
  void URLFilterExcDomainsHandler(const URLFilterExcDomains& domains) override;
  void SetAppDiscoveryDomainBloomFilter(std::shared_ptr<const BloomFilter> filter) override;
  std::map<std::string, std::chrono::system_clock::time_point> GetAppDiscoveryDomainAccessTimes() override;
  std::map<std::string, std::vector<std::string>> GetAppDiscoveryDomainList() override;
  void SetCPortalStatus(bool v) override;
  bool GetSwgAgentNotReachable() override;
  void SetSwgAgentNotReachable(bool v) override;
  bool matchFqdnWithTunnelDomains(const std::string& name) override;
  // ServiceLifecycle
  base::Result<platform::WgAdapterPtr> CreateWg(const std::string& name) override;
  platform::Luid GetWgDeviceLUID() override;
  void CleanupConfigs() override;
  void DelTunnelsByConfig(const EndUserServiceTunnelConfig& cfg) override;
  void DelFromExcRouteStore() override;
  base::Status RestoreBaseConfigFromFile() override;
  base::Status Close() override;

  // True while access-tier endpoints are being resolved.
  bool tunnelPeersResolving() const { return tunnelPeersResolving_.load(); }
  bool cPortalStatus() const { return cPortalStatus_.load(); }
  const ManagerSettings& settings() const { return settings_; }
  void setMTU(int64_t wanted);

  // ---- Test hooks, kept until the tests reach the components or the real
  // operations.
  std::string configFilePath() const { return savedFiles_.configPath(); }
  std::string alwaysOnFilePath() const { return savedFiles_.alwaysOnPath(); }
  // Pings every tier in parallel and returns when all are done.
  void PingAllAccessTiers(const std::vector<AccessTier>& tiers) { pings_.pingAll(tiers); }
  void adoptBaseConfigForTest(const BaseConfig& cfg);
  void adoptTunnelConfigForTest(const EndUserServiceTunnelConfig& cfg);
  std::shared_ptr<DnsProxy> dnsProxyForTest() const;
  std::shared_ptr<PreDnsHandler> dnsFilterHandlerForTest() const;
  bool continuousPingRunningForTest() const;
  // Starts the proxy with these handlers under the lock, as a tunnel or a
  // base configuration would.
  base::Status startDnsProxyForTest(std::shared_ptr<dns::Ipv6Service> ipv6,
                                    std::shared_ptr<dns::PreDnsFilterNameServerProvider> bypass,
                                    std::shared_ptr<dns::ConnectorService> connector,
                                    std::shared_ptr<dns::PostDnsHandler> post, const BaseConfig* baseCfg,
                                    const dns::NameResolutionInfo* fixed);
  void stopDnsProxyForTest();
  // The tunnel-domain cache.
  std::shared_ptr<domainFqdnToIPCacheInfo> fqdnCacheForTest() const;
  // Runs `fn` holding the manager's lock exclusively.
  void withLockForTest(const std::function<void()>& fn);
  // Runs `fn` under the manager's lock, then DeleteTunnels' work under the
  // same hold.
  void deleteTunnelsAfterForTest(const std::function<void()>& fn);
  // Learnt addresses waiting for the manager's lock.
  size_t pendingLearntForTest();
  bool gatewayWatcherRunningForTest() const;

  // URL filtering switched as a base configuration `next` would switch it
  // (precheck, store, start), without the rest of the base configuration.
  base::Status switchURLFilterForTest(const BaseConfig& next);
  std::shared_ptr<LocalProxy> localProxyForTest() const;
  // ---- End of the test hooks.

  // URL-filter switching (manager_urlfilter.cpp): the base configuration
  // calls the precheck before it stores the new configuration and the start
  // after it, when the precheck said true; clean-up removes it all.
  bool lockedPrecheckURLFilterConfig(State& c, const BaseConfig& next);
  base::Status lockedHandleURLFilter(State& c, std::shared_ptr<urlfilter::PreProxyHandler> pre);
  void lockedCleanupURLFilterConfig(State& c);
  // A new pre-handler for the proxy, answering from this manager.
  std::shared_ptr<urlfilter::PreProxyHandler> newPreProxyHandler();
  // The PAC setting (gateway interface changes re-apply it).
  base::Status lockedConfigurePAC(State& c, const std::optional<URLFilterDetails>& cfg);
  base::Status deleteURLForPAC(State& c, const std::string& ifIndex);

 private:
  // Domain routes and allowed IPs, exclude routes and the gateway, trusted
  // networks (manager_routing.cpp).
  void evaluateWgConfigAndFqdnCache(State& c, const std::vector<AccessTier>& tiers);
  void lockedUpdateAllowedIPsAndIncDomainRoutes(State& c, const std::map<std::string, std::vector<std::string>>& ips);
  // New CIDRs of included domains, by matched domain: appended to the
  // peers' allowed IPs with one device update, then routed into the tunnel.
  void lockedUpdatePeerAllowedIPsAndIncDomainRoutes(State& c,
                                                    const std::map<std::string, std::vector<std::string>>& cidrs);
  // Appends to the peer's allowed IPs without pushing them. When a peer
  // matched: the update that gives the device the newly appended ones.
  std::optional<platform::WgPeerConfig> lockedUpdatePeerAllowedIPs(State& c, const std::string& pubKey,
                                                                   const std::vector<std::string>& cidrs);
  base::Status lockedProcessPrimaryDnsChange(State& c, const GWInfo& gw, const std::string& label);
  void lockedStartGWWatcher(State& c);
  // Brings the always-on tunnel up or down as the gateway says.
  base::Status lockedHandleTrustedNWTunnel(State& c, bool gwTrusted);
  // Learnt addresses travel from the DNS proxy's workers to whichever of
  // them holds the manager's lock next, so that a burst is applied at once.
  LearntQueue::Ticket queueLearntAddresses(const std::string& name, const std::vector<std::string>& ips);
  // Applies the queue until it is empty (the drainer's part).
  void applyLearntAddresses();
  void lockedApplyLearntAddresses(State& c, std::vector<LearntQueue::Addresses> batch);
  // Gives the device `update` (none: the whole wireguardConfig, as it also
  // gets while it is behind) and notes whether it now holds wireguardConfig.
  base::Status lockedPushDeviceConfig(State& c, const platform::WgDeviceConfig* update);

 private:
  base::Result<platform::WgAdapterPtr> lockedCreateWg(State& c, const std::string& name);
  // Adapter and peers. Everything that can refuse a tunnel configuration
  // (key, device address, endpoints, peers) is decided by
  // lockedPlanDevice before the host is changed; setClient then gives the
  // adapter its address.
  // With the web tunnel on it also reserves the bridges' ports.
  base::Result<platform::WgDeviceConfig> lockedPlanDevice(State& c, const EndUserServiceTunnelConfig& cfg,
                                                          WebTunnelReservation& webTunnel);
  base::Status setClient(State& c, const EndUserClientConfig& client);
  void lockedSetMTU(State& c, int64_t wanted);
  std::pair<EndpointTable, base::Status> lockedDeriveEndpoints(const std::vector<AccessTier>& tiers);

  // Set-up and tear-down.
  base::Status validateTunnelConfig(const State& c, EndUserServiceTunnelConfig* cfg);
  JsonErrResponse lockedSetupTunnels(State& c, const EndUserServiceTunnelConfig& cfg);
  void lockedDeleteTunnels(State& c);
  // DeleteTunnels' work: also forgets the always-on tunnel.
  void lockedDeleteTunnelsAsAsked(State& c);
  base::Status lockedDelAllAccessTierConfigs(State& c);
  JsonErrResponse addAllTunnelNWConfigs(State& c, const EndUserServiceTunnelConfig& cfg);
  base::Status lockedDelAllTunnelNWConfigs(State& c);
  // The saved configuration, gathered from the slices that hold it.
  base::Status lockedSaveConfigToFile(State& c);

  // Lock-free readers (the DNS proxy's tasks) see these copies, published
  // by the configuring operations whenever they change the originals.
  void lockedPublishSnapshots(State& c);

  // The proxy of a tunnel without DNS filtering: the tunnel's own DNS
  // servers, if it lists any, are the fixed servers.
  base::Status lockedStartTunnelDnsProxy(State& c, const EndUserServiceTunnelConfig& cfg);

  // The base configuration (base_config.cpp). The DNS-filter precheck runs
  // before the new configuration is stored and may clean up the whole base
  // configuration (`cleanedUp` then says so); the change is applied after.
  JsonErrResponse lockedHandleBaseConfig(State& c, const BaseConfig& cfg);
  bool lockedPrecheckDnsFilterConfig(State& c, const BaseConfig& next, bool* cleanedUp);
  base::Status handleDnsFilterConfigChange(State& c, const BaseConfig& next);
  base::Status lockedStartFilteringDnsProxy(State& c);
  void lockedCleanupDnsFilterConfig(State& c);
  void lockedCleanupBaseConfig(State& c);

  // Gives back a takeover an earlier run left (host_dns.cpp).
  void lockedRepairHostDnsAtStart(State& c);

  platform::HostPtr host_;
  net::RuntimePtr runtime_;
  NetshInterfacePtr netsh_;
  Routes routes_;
  ManagerSettings settings_;
  base::log::LoggerPtr dnsActivityLogger_;
  std::shared_ptr<dnsManager> hostDns_;
  std::unique_ptr<urlFilterSwitch> urlFilter_;
  DnsProxySlot dnsProxy_;
  ExcludeRoutes excludeRoutes_;
  TrustedNetworks trusted_;
  SavedFiles savedFiles_;
  TunnelPings pings_;
  WebTunnelBridges webTunnel_;

  std::atomic<bool> tunnelPeersResolving_{false};
  std::atomic<bool> cPortalStatus_{false};
  std::atomic<bool> swgAgentNotReachable_{false};
  // The state's wgDeviceBehind, for the learning path's lock-free look.
  std::atomic<bool> wgDeviceBehind_{false};
  // The two caches, also in the state; they lock themselves, and their
  // lock-free users (the DNS proxy's workers, app discovery) reach them here.
  std::shared_ptr<domainFqdnToIPCacheInfo> fqdnIPCache_;
  std::shared_ptr<domainFqdnToIPCacheInfo> appDiscoveryCache_;
  LearntQueue learnt_;
  base::SharedLockGuarded<providerCommon> common_;
  // Snapshots for lock-free readers.
  std::atomic<std::shared_ptr<const BaseConfig>> bConfigSnap_;
  std::atomic<std::shared_ptr<const EndUserServiceTunnelConfig>> tunnelSnap_;
};
using TunnelManagerPtr = std::shared_ptr<TunnelManager>;

// What the DNS manager is built from: the host, the command runner (NRPT
// rules, DNS cache, static DNS servers), the default route's interface and
// the DNS event queue.
DnsManagerDeps hostDnsDeps(platform::HostPtr host, NetshInterfacePtr netsh, DnsEventQueuePtr dnsCh = nullptr);

// Builds the manager for the adapter `deviceName` with its two event
// queues: opens its logs, then the rest as ManagerDeps' defaults say.
// `apiPort`: the control API's port on 127.0.0.1 (0: none); `commands`: the
// program's command runner (none: a new one).
base::Result<ProviderPtr> NewProvider(const std::string& deviceName, DnsEventQueuePtr dnsCh, GWEventQueuePtr gwCh,
                                      platform::HostPtr host, net::RuntimePtr runtime, uint16_t apiPort = 0,
                                      NetshInterfacePtr commands = nullptr);
// The same with dependencies given (tests, and the start-up clean-up).
base::Result<TunnelManagerPtr> NewTunnelManager(ManagerDeps deps, DnsEventQueuePtr dnsCh, GWEventQueuePtr gwCh);

}  // namespace service

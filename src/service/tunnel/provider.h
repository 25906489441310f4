#pragma once
// The tunnel manager: the one object that owns the service's configuration
// and everything it set up on the host. Callers reach it through `Provider`.
//
// Locking: one read-write lock guards all state but three atomic flags.
// Configuring operations hold it exclusively for their whole run; status
// reads take it shared. Operations named `locked...` expect the caller to
// hold it exclusively and never take it; it is not re-entrant. Other
// objects' locks are always taken after it.

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <sys/types.h>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/signal.h"
#include "net/runtime.h"
#include "platform/host.h"
#include "service/hostdns/dns_callbacks.h"
#include "service/records/config.h"
#include "service/routing/netsh.h"
#include "service/routing/routes.h"

namespace dns {
class DnsProxy;
class PreDnsHandler;
class Ipv6Service;
class ConnectorService;
class PostDnsHandler;
class PreDnsFilterNameServerProvider;
struct NameResolutionInfo;
}  // namespace dns

namespace service {

using dns::DnsProxy;
using dns::PreDnsHandler;

// Built by the subsystems that own them.
struct ATAddress;
struct URLFilterExcDomains;
class BloomFilter;
class WgClient;
class dnsManager;
class domainFqdnToIPCacheInfo;
class nwManager;
class excRouteStore;
class LocalProxy;
class CPortal;
class ResolveFQDNStore;

using DnsEventQueue = base::BoundedQueue<DnsConfig>;
using GWEventQueue = base::BoundedQueue<GWInfo>;
using DnsEventQueuePtr = std::shared_ptr<DnsEventQueue>;
using GWEventQueuePtr = std::shared_ptr<GWEventQueue>;

class Provider {
 public:
  virtual ~Provider() = default;

  // No manager lock (the tracker locks itself).
  virtual void AcFQDNsHandler(const ATAddress& list) = 0;
  // Exclusive, for each clean-up pass; returns when `stop` closes.
  virtual void BgDnsCacheCleanup(base::Signal stop) = 0;
  virtual void CleanupConfigs() = 0;                                                 // exclusive
  virtual base::Status Close() = 0;                                                  // shared
  virtual base::Result<platform::WgAdapterPtr> CreateWg(const std::string& name) = 0;  // exclusive
  virtual void DelFromExcRouteStore() = 0;                                           // exclusive
  virtual void DelTunnelsByConfig(const EndUserServiceTunnelConfig& cfg) = 0;        // exclusive
  virtual void DeleteTunnels() = 0;                                                  // exclusive
  // No manager lock (the cache locks itself); both clear what they return.
  virtual std::map<std::string, std::chrono::system_clock::time_point> GetAppDiscoveryDomainAccessTimes() = 0;
  virtual std::map<std::string, std::vector<std::string>> GetAppDiscoveryDomainList() = 0;
  virtual ContinuousPingConfig GetContinuousPing() = 0;                 // exclusive
  virtual EndUserServiceTunnelConfig GetServiceTunnelConfig() = 0;      // shared
  virtual bool GetSwgAgentNotReachable() = 0;                           // atomic
  virtual platform::Luid GetWgDeviceLUID() = 0;                         // shared
  virtual JsonErrResponse HandleBaseConfig(const BaseConfig& cfg) = 0;  // exclusive
  virtual BaseConfigStatusResponse HandleBaseConfigStatus() = 0;        // shared
  virtual TunnelStatusResponse HandleTunnelStatus() = 0;                // shared
  virtual JsonErrResponse HandleWebTunnel(const WebTunnelConfig& cfg) = 0;  // exclusive
  virtual bool IsDnsFilterEnabled() = 0;                                    // no lock
  virtual bool IsDnsServerConfigured() = 0;                                 // no lock
  virtual bool IsFQDNServedByCvlFeatures(const std::string& name) = 0;      // shared, inside
  virtual void ProcessDnsChangeEvent(const DnsConfig& ev) = 0;              // exclusive
  virtual void ProcessGWChangeEvent(const GWInfo& ev) = 0;                  // exclusive
  virtual void ProcessNewFqdnIPList(const std::string& name, const std::vector<std::string>& ips) = 0;  // exclusive
  virtual base::Status RestoreBaseConfigFromFile() = 0;                           // exclusive
  virtual void SetAppDiscoveryDomainBloomFilter(std::shared_ptr<const BloomFilter> filter) = 0;  // no lock
  virtual void SetCPortalStatus(bool v) = 0;                                      // atomic
  virtual JsonErrResponse SetContinuousPing(const ContinuousPingConfig& cfg) = 0;  // exclusive
  virtual void SetSwgAgentNotReachable(bool v) = 0;                                // atomic
  virtual JsonErrResponse SetupTunnels(const EndUserServiceTunnelConfig& cfg) = 0;  // exclusive
  virtual void URLFilterExcDomainsHandler(const URLFilterExcDomains& domains) = 0;  // no manager lock
};
using ProviderPtr = std::shared_ptr<Provider>;

// The manager's shared state. Every field but the atomics is read and
// written only with `mu` held (shared for reads, exclusive for writes).
struct providerCommon {
  std::atomic<bool> tunnelPeersResolving{false};
  std::atomic<bool> cPortalStatus{false};
  std::atomic<bool> swgAgentNotReachable{false};
  mutable std::shared_mutex mu;

  BaseConfig bConfig;
  std::shared_ptr<WgClient> wgClient;
  std::string deviceName;
  std::shared_ptr<const EndUserServiceTunnelConfig> tunnelConfig;
  std::shared_ptr<const EndUserServiceTunnelConfig> savedAlwaysONTunnelConfig;
  platform::WgDeviceConfig wireguardConfig;
  std::shared_ptr<DnsProxy> dnsProxy;
  std::optional<base::CancelSource> dnsProxyCancel;
  std::shared_ptr<PreDnsHandler> dnsFilterHandler;
  std::shared_ptr<dnsManager> dnsMgr;
  std::shared_ptr<domainFqdnToIPCacheInfo> fqdnIPCache;
  std::shared_ptr<domainFqdnToIPCacheInfo> appDiscoveryCache;
  std::shared_ptr<nwManager> nwMgr;
  GWInfo gw;
  std::shared_ptr<excRouteStore> excRStore;
  std::shared_ptr<LocalProxy> localProxy;
  base::log::LoggerPtr localProxyLogger;
  std::shared_ptr<CPortal> cPortal;
  std::shared_ptr<ResolveFQDNStore> acFQDNs;
  std::set<std::string> trustedRoutersHWAddrMap;
  uint8_t continuousPingInterval = 0;
  std::optional<base::CancelSource> continuousPingCancel;
  WebTunnelConfig webTunnel;
  std::optional<base::Signal> webTunnelDoneCh;
};

// Files of the manager, as Windows paths (resolved through the host's paths).
inline constexpr const char* kDnsActivityLogPath = "/ProgramData/Corvel/corvelwgs/dnsactivity.log";
inline constexpr const char* kLocalProxyLogPath = "/ProgramData/Corvel/corvelwgs/localproxy.log";
inline constexpr const char* kAcFQDNsPath = "/ProgramData/Corvel/corvelwgs/ac_fqdns";
inline constexpr const char* kConfigFilePath = "/ProgramData/Corvel/corvelwgs/cwgsconfig";
inline constexpr const char* kAlwaysOnFilePath = "/ProgramData/Corvel/corvelwgs/alwayson_tunnel_config";
// The saved files hold the WireGuard private key: owner only.
inline constexpr mode_t cFileMode = 0600;
inline constexpr const char* kDataDir = "C:/ProgramData/Corvel/corvelwgs";
// MTU of the tunnel interface, and the most a configuration may ask for.
inline constexpr uint32_t kTunnelMTU = 1380;

using AccessTier = EnduserFacingAccessTierInfo;
// Resolved access-tier endpoints by "cname".
using EndpointTable = std::map<std::string, platform::WgEndpoint>;

struct ServiceTunnelHealth {
  std::string serviceTunnelID;
  std::string health;  // "Healthy", "PartiallyHealthy", "Unhealthy"
  std::vector<EndUserAcTunnelStatus> tiers;
};

// What the DNS filter is made from when the proxy starts filtering.
struct DnsFilterParams {
  base::log::LoggerPtr dlog;
  std::string deviceID;
  bool enabled = false;
  std::vector<std::string> nameServers;       // "ip:53"
  std::vector<std::string> localNameServers;  // "ip:53"
};
using DnsFilterFactory = std::function<base::Result<std::shared_ptr<PreDnsHandler>>(const DnsFilterParams&)>;

class provider : public Provider, public DnsProxyCallbacks, public std::enable_shared_from_this<provider> {
 public:
  // `netsh` defaults to the process-wide command runner, or a new one.
  provider(platform::HostPtr host, std::string deviceName, NetshInterfacePtr netsh = nullptr);

  void AcFQDNsHandler(const ATAddress& list) override;
  void BgDnsCacheCleanup(base::Signal stop) override;
  void CleanupConfigs() override;
  base::Status Close() override;
  base::Result<platform::WgAdapterPtr> CreateWg(const std::string& name) override;
  void DelFromExcRouteStore() override;
  void DelTunnelsByConfig(const EndUserServiceTunnelConfig& cfg) override;
  void DeleteTunnels() override;
  std::map<std::string, std::chrono::system_clock::time_point> GetAppDiscoveryDomainAccessTimes() override;
  std::map<std::string, std::vector<std::string>> GetAppDiscoveryDomainList() override;
  ContinuousPingConfig GetContinuousPing() override;
  EndUserServiceTunnelConfig GetServiceTunnelConfig() override;
  bool GetSwgAgentNotReachable() override;
  platform::Luid GetWgDeviceLUID() override;
  JsonErrResponse HandleBaseConfig(const BaseConfig& cfg) override;
  BaseConfigStatusResponse HandleBaseConfigStatus() override;
  TunnelStatusResponse HandleTunnelStatus() override;
  JsonErrResponse HandleWebTunnel(const WebTunnelConfig& cfg) override;
  bool IsDnsFilterEnabled() override;
  bool IsDnsServerConfigured() override;
  bool IsFQDNServedByCvlFeatures(const std::string& name) override;
  void ProcessDnsChangeEvent(const DnsConfig& ev) override;
  void ProcessGWChangeEvent(const GWInfo& ev) override;
  void ProcessNewFqdnIPList(const std::string& name, const std::vector<std::string>& ips) override;
  base::Status RestoreBaseConfigFromFile() override;
  void SetAppDiscoveryDomainBloomFilter(std::shared_ptr<const BloomFilter> filter) override;
  void SetCPortalStatus(bool v) override;
  JsonErrResponse SetContinuousPing(const ContinuousPingConfig& cfg) override;
  void SetSwgAgentNotReachable(bool v) override;
  JsonErrResponse SetupTunnels(const EndUserServiceTunnelConfig& cfg) override;
  void URLFilterExcDomainsHandler(const URLFilterExcDomains& domains) override;

  // Adapter and peers; the caller holds the lock exclusively.
  base::Status setClient(const EndUserClientConfig& client);
  void setMTU(int64_t wanted);
  base::Status UpdateClientConfig();
  // The table, and the last resolution failure when the table is empty.
  std::pair<EndpointTable, base::Status> deriveSTunnelEndPoints(const std::vector<AccessTier>& tiers);
  base::Status addAllAccessTiersToConfig(const EndUserServiceTunnelConfig& cfg, const EndpointTable& endpoints);
  base::Status addAccessTierToConfig(const std::optional<platform::WgEndpoint>& endpoint, const AccessTier& tier);

  // Status, health and pings.
  base::Result<std::vector<EndUserAcTunnelStatus>> getAllTunnelStatus();
  base::Result<ServiceTunnelHealth> lockedGetServiceTunnelHealthStatus();
  // Pings every tier in `tiers` (a copy taken under the lock) in parallel,
  // then puts true into `done`.
  void PingAllAccessTiers(std::vector<AccessTier> tiers, std::shared_ptr<base::BoundedQueue<bool>> done);
  void PingAccessTier(const AccessTier& tier);
  void lockedStartContinuousPing();
  void lockedStopContinuousPing();
  // Set-up and tear-down; the caller holds the lock exclusively.
  base::Status validateTunnelConfig(EndUserServiceTunnelConfig* cfg);
  JsonErrResponse lockedSetupTunnels(const EndUserServiceTunnelConfig& cfg);
  void lockedDeleteTunnels();
  base::Status lockedDelAllAccessTierConfigs();
  JsonErrResponse addAllTunnelNWConfigs(const EndUserServiceTunnelConfig& cfg);
  base::Status lockedDelAllTunnelNWConfigs();
  bool alwaysOnRuleInForce() const;

  // Saved configuration and always-on files.
  base::Status lockedSaveConfigToFile();
  base::Result<storedConfig> retrieveConfigFromFile();
  base::Status storeAlwaysONTunnelConfig(const EndUserServiceTunnelConfig* cfg);
  base::Result<EndUserServiceTunnelConfig> getAlwaysONTunnelConfig();
  void deleteAlwaysONTunnelConfig();
  std::string configFilePath() const;
  std::string alwaysOnFilePath() const;

  // Lock-free readers (the DNS proxy's tasks) see these copies, published
  // by the configuring operations whenever they change the originals.
  void lockedPublishSnapshots();
  DnsView dnsView() const override;

  // The DNS proxy; the caller holds the lock exclusively. With a base
  // configuration whose filtering is on, the proxy filters (the bypass
  // provider applies); otherwise `fixed` are its last-resort servers.
  base::Status lockedStartDnsProxy(std::shared_ptr<dns::Ipv6Service> ipv6,
                                   std::shared_ptr<dns::PreDnsFilterNameServerProvider> bypass,
                                   std::shared_ptr<dns::ConnectorService> connector,
                                   std::shared_ptr<dns::PostDnsHandler> post, const BaseConfig* baseCfg,
                                   const dns::NameResolutionInfo* fixed);
  void lockedStopDnsProxy();
  // The proxy of a tunnel without DNS filtering: the tunnel's own DNS
  // servers, if it lists any, are the fixed servers.
  base::Status lockedStartTunnelDnsProxy(const EndUserServiceTunnelConfig& cfg);
  // Shared lock.
  bool matchFqdnWithTunnelDomains(const std::string& name);
  // Makes the DNS filter; set by the DNS filter's owner. Unset, a filtering
  // start fails.
  DnsFilterFactory dnsFilterFactory;

  providerCommon common;
  // The program's runtime; the DNS proxy runs on it (none: it cannot start).
  net::RuntimePtr runtime;
  std::string deviceIP;
  platform::Luid luid = 0;

  // Settings of this object (tests shorten them).
  struct Settings {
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
    // The DNS proxy's address (CORVEL_DNS_PROXY_ADDRESS); tests use free ports.
    std::string dnsListenAddress = "127.0.0.5:53";
    std::chrono::milliseconds dnsListenRetryPause{1000};
  } settings;

  NetshInterfacePtr netsh() const { return netsh_; }
  Routes& routes() { return routes_; }

 private:
  base::Result<platform::WgAdapterPtr> lockedCreateWg(const std::string& name);

  platform::HostPtr host_;
  NetshInterfacePtr netsh_;
  Routes routes_;
  base::log::LoggerPtr dnsActivityLogger_;
  // Snapshots for lock-free readers.
  std::atomic<std::shared_ptr<const BaseConfig>> bConfigSnap_;
  std::atomic<std::shared_ptr<const EndUserServiceTunnelConfig>> tunnelSnap_;

  friend base::Result<ProviderPtr> NewProvider(const std::string&, DnsEventQueuePtr, GWEventQueuePtr,
                                               platform::HostPtr, net::RuntimePtr);
};

// Builds the manager for the adapter `deviceName` with its two event queues.
base::Result<ProviderPtr> NewProvider(const std::string& deviceName, DnsEventQueuePtr dnsCh, GWEventQueuePtr gwCh,
                                      platform::HostPtr host, net::RuntimePtr runtime);

}  // namespace service

#pragma once
// The tunnel manager as its callers see it: one small interface per role,
// so that each caller (and each test double) sees only what it uses. The
// manager implements them all; `Provider` is all of them together.
//
// Lock column: the manager's lock each operation takes. "exclusive"
// operations hold it for their whole run (seconds: name resolution, pings,
// commands), so callers on I/O threads must hand them to the blocking pool.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/signal.h"
#include "platform/types.h"
#include "platform/wireguard.h"
#include "service/hostdns/dns_callbacks.h"
#include "service/records/config.h"
#include "service/records/feature_records.h"

namespace service {

// Built by the subsystem that owns it.
class BloomFilter;

// The control API's view.
class TunnelControl {
 public:
  virtual ~TunnelControl() = default;
  virtual JsonErrResponse SetupTunnels(const EndUserServiceTunnelConfig& cfg) = 0;  // exclusive
  virtual void DeleteTunnels() = 0;                                                 // exclusive
  virtual EndUserServiceTunnelConfig GetServiceTunnelConfig() = 0;                  // shared
  virtual TunnelStatusResponse HandleTunnelStatus() = 0;                            // none (snapshot)
  virtual ContinuousPingConfig GetContinuousPing() = 0;                             // exclusive
  virtual JsonErrResponse SetContinuousPing(const ContinuousPingConfig& cfg) = 0;   // exclusive
  virtual JsonErrResponse HandleBaseConfig(const BaseConfig& cfg) = 0;              // exclusive
  virtual BaseConfigStatusResponse HandleBaseConfigStatus() = 0;                    // shared
  // Null: the request carried no configuration (JSON null).
  virtual JsonErrResponse HandleWebTunnel(const WebTunnelConfig* cfg) = 0;          // exclusive
};
using TunnelControlPtr = std::shared_ptr<TunnelControl>;

// The event pumps' view: changes of the host's DNS and default gateway.
class HostEvents {
 public:
  virtual ~HostEvents() = default;
  virtual void ProcessDnsChangeEvent(const DnsConfig& ev) = 0;  // exclusive
  virtual void ProcessGWChangeEvent(const GWInfo& ev) = 0;      // exclusive
  // Exclusive, for each clean-up pass; returns when `stop` closes.
  virtual void BgDnsCacheCleanup(base::Signal stop) = 0;
};
using HostEventsPtr = std::shared_ptr<HostEvents>;

// The view of the URL filter, the access-tier name tracker and the
// reachability checks. None takes the manager's lock unless noted.
class FeatureCallbacks {
 public:
  virtual ~FeatureCallbacks() = default;
  virtual void AcFQDNsHandler(const ATAddress& list) = 0;  // the tracker locks itself
  virtual void URLFilterExcDomainsHandler(const URLFilterExcDomains& domains) = 0;
  // The app-discovery cache locks itself; both getters clear what they return.
  virtual void SetAppDiscoveryDomainBloomFilter(std::shared_ptr<const BloomFilter> filter) = 0;
  virtual std::map<std::string, std::chrono::system_clock::time_point> GetAppDiscoveryDomainAccessTimes() = 0;
  virtual std::map<std::string, std::vector<std::string>> GetAppDiscoveryDomainList() = 0;
  virtual void SetCPortalStatus(bool v) = 0;  // atomic
  virtual bool GetSwgAgentNotReachable() = 0;  // atomic
  virtual void SetSwgAgentNotReachable(bool v) = 0;  // atomic
  // Whether a tunnel's private or include domains cover `name`; shared.
  virtual bool matchFqdnWithTunnelDomains(const std::string& name) = 0;
};
using FeatureCallbacksPtr = std::shared_ptr<FeatureCallbacks>;

// The service program's view: the adapter and the manager's life.
class ServiceLifecycle {
 public:
  virtual ~ServiceLifecycle() = default;
  virtual base::Result<platform::WgAdapterPtr> CreateWg(const std::string& name) = 0;  // exclusive
  virtual platform::Luid GetWgDeviceLUID() = 0;                                        // shared
  virtual void CleanupConfigs() = 0;                                                   // exclusive
  virtual void DelTunnelsByConfig(const EndUserServiceTunnelConfig& cfg) = 0;          // exclusive
  // Undoes every host change an earlier run recorded (start-up clean-up).
  virtual void DelFromExcRouteStore() = 0;                                             // exclusive
  virtual base::Status RestoreBaseConfigFromFile() = 0;                                // exclusive
  virtual base::Status Close() = 0;                                                    // exclusive
};
using ServiceLifecyclePtr = std::shared_ptr<ServiceLifecycle>;

// Every operation of the tunnel manager.
class Provider : public TunnelControl,
                 public HostEvents,
                 public DnsProxyCallbacks,
                 public FeatureCallbacks,
                 public ServiceLifecycle {};
using ProviderPtr = std::shared_ptr<Provider>;

}  // namespace service

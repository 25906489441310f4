/*
 * Builds the tunnel manager, creates and starts its WireGuard adapter, and answers the simple
 * status questions. `NewProvider` must come first, since it supplies the WireGuard client and the
 * loggers that the constructor leaves unset; `CreateWg` then takes the lock and leaves the driver,
 * MTU, log file and state steps to `lockedCreateWg`. Status calls read `common` under its lock,
 * except for the DNS questions, which use snapshots, and the atomic flags. The snapshots change
 * only when a configuring operation calls `lockedPublishSnapshots`, so a change to the originals
 * stays invisible to those readers until then.
 */
#include "service/tunnel/provider.h"

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "base/logfiles.h"
#include "base/timetext.h"
#include "base/log_writers.h"
#include "service/tunnel/adapter_guid.h"
#include "service/hostdns/dns_manager.h"
#include "service/tunnel/wgclient.h"

namespace service {

// The initialisers rely on the declaration order in the class: `host_` is ready before
// `NetshNew(host_)` may need it, and `routes_` comes last because it takes both. A `netsh` passed
// in wins over the process-wide one, and a new one is made only when neither exists.
provider::provider(platform::HostPtr host, std::string deviceName, NetshInterfacePtr netsh)
    : host_(std::move(host)),
      netsh_(netsh ? std::move(netsh) : GlbNetShInterface() ? GlbNetShInterface() : NetshNew(host_)),
      routes_(host_, netsh_) {
  common.deviceName = std::move(deviceName);
  common.wireguardConfig.replacePeers = true;
  common.dnsMgr = std::make_shared<dnsManager>();
  // `IsDnsFilterEnabled` dereferences this snapshot without a null test, so it must hold an object
  // from the start. `tunnelSnap_` may stay null because its reader checks for that.
  bConfigSnap_ = std::make_shared<const BaseConfig>();
}

base::Result<ProviderPtr> NewProvider(const std::string& deviceName, DnsEventQueuePtr dnsCh, GWEventQueuePtr gwCh,
                                      platform::HostPtr host, net::RuntimePtr runtime) {
  // `host` is copied, not moved, because the backends and log paths below still use it.
  auto p = std::make_shared<provider>(host, deviceName);
  p->runtime = std::move(runtime);
  p->common.wgClient = std::make_shared<WgClient>(
      std::vector<platform::WgDeviceBackendPtr>{driverBackend(host->wgDriver), host->wgUserspace});
  // Both log files must open before the process-wide DNS activity logger is set further down, so a
  // failed construction leaves that logger as it was.
  auto [dnsLog, dnsErr] = base::log::initLogger(host->paths->resolve(kDnsActivityLogPath));
  if (!dnsErr) return std::unexpected(dnsErr.error());
  auto [proxyLog, proxyErr] = base::log::initLogger(host->paths->resolve(kLocalProxyLogPath));
  if (!proxyErr) return std::unexpected(proxyErr.error());
  p->dnsActivityLogger_ = dnsLog;
  // An unset or empty variable keeps the default address from `Settings`.
  if (const char* addr = std::getenv("CORVEL_DNS_PROXY_ADDRESS"); addr && *addr) p->settings.dnsListenAddress = addr;
  p->common.localProxyLogger = proxyLog;
  base::log::SetDnsActivity(dnsLog);
  // The event queues feed the DNS manager and the gateway watcher, which
  // take them over when they are built.
  (void)dnsCh;
  (void)gwCh;
  return ProviderPtr(p);
}

// The caller holds `common.mu` exclusively. `bConfig` is copied in full, whereas `tunnelConfig` is
// shared by pointer, so a new tunnel configuration has to be a new object and not an edit of the
// published one. The two stores are separate: a reader that loads both may see one new and one
// old.
void provider::lockedPublishSnapshots() {
  bConfigSnap_.store(std::make_shared<const BaseConfig>(common.bConfig));
  tunnelSnap_.store(common.tunnelConfig);
}

base::Status provider::Close() {
  std::shared_lock lk(common.mu);
  if (!common.wgClient) return {};
  return common.wgClient->Close();
}

base::Result<platform::WgAdapterPtr> provider::CreateWg(const std::string& name) {
  std::unique_lock lk(common.mu);
  LOG_INFO("Creating WireGuard device");
  auto adapter = lockedCreateWg(name);
  if (!adapter) {
    LOG_ERROR("Failed to create {}: {}", name, adapter.error());
    return adapter;
  }
  // Set only on success, so a failed attempt keeps the earlier name.
  common.deviceName = name;
  return adapter;
}

base::Result<platform::WgAdapterPtr> provider::lockedCreateWg(const std::string& name) {
  auto guid = corvelGUID(name);
  if (!guid) return std::unexpected(guid.error());
  if (!host_->wgDriver) return base::fail("no WireGuard driver on this host");

  // Starts as a failure so that a setting of zero attempts ends in a proper error instead of an
  // empty result.
  base::Result<platform::WgAdapterPtr> created = base::fail("no attempt made");
  // Any error is retried. With the defaults of 15 attempts and 1000 ms there are up to 14 pauses,
  // about 14 seconds plus the calls themselves, and the exclusive lock is held throughout, so
  // locked status reads wait that long.
  for (int attempt = 0; attempt < settings.adapterCreateAttempts; ++attempt) {
    if (attempt > 0) {
      std::this_thread::sleep_for(settings.adapterCreateRetryDelay);
      // This clock also counts time spent suspended, so T+ is the full time since boot.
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
  // The row is read, changed in one field and written back, so the interface's other settings keep
  // their values.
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
  luid = adapter->luid();

  // The major version sits in the upper 16 bits and the minor in the lower: 0x00010002 prints as
  // 1.2. The version is only for the log, so failing to get it does not stop the start.
  if (auto v = host_->wgDriver->RunningDriverVersion(); !v)
    LOG_WARN("Unable to determine WireGuardNT version: {}", v.error());
  else
    LOG_INFO("Using WireGuardNT/{}.{}", *v >> 16, *v & 0xffff);

  if (host_->privileges) {
    if (auto r = host_->privileges->DropAllExcept("SeLoadDriverPrivilege"); !r)
      LOG_WARN("Error while dropping privileges");
  }

  auto sink = base::log::initDeviceLogFile(host_->paths->resolve(std::string(kDataDir) + "/" + name + ".log"));
  if (!sink) {
    LOG_ERROR("Could not initialize log file for device:{}", name);
    return std::unexpected(sink.error());
  }
  base::log::LineLogger info(*sink, "INFO: ", name);
  base::log::LineLogger error(*sink, "ERROR: ", name);

  // A successful `SetState` is not taken as proof: the state is read back, and anything but `Up`
  // fails the call.
  if (auto r = adapter->SetState(platform::WgAdapterState::Up); !r) {
    error.Printf(__FILE__, __LINE__, "Failed to start WG adapter");
    return std::unexpected(r.error());
  }
  info.Printf(__FILE__, __LINE__, "Device up done, now checking adapter state");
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

void provider::CleanupConfigs() {
  std::unique_lock lk(common.mu);
  LOG_INFO("Cleanup base config");
  lockedDeleteTunnels();
  LOG_INFO("Cleanup base config done");
}

// Returns a copy, so the caller can use it after the lock is released. Without a tunnel the result
// is a default object; `HandleTunnelStatus` tells the two cases apart.
EndUserServiceTunnelConfig provider::GetServiceTunnelConfig() {
  std::shared_lock lk(common.mu);
  return common.tunnelConfig ? *common.tunnelConfig : EndUserServiceTunnelConfig{};
}

TunnelStatusResponse provider::HandleTunnelStatus() {
  std::shared_lock lk(common.mu);
  TunnelStatusResponse r;
  if (common.tunnelConfig) {
    // Means that a configuration is held, not that any peer has answered.
    r.Status = "Configured";
    r.ServiceTunnelID = common.tunnelConfig->ServiceTunnelID;
  } else {
    r.Status = "NotConfigured";
  }
  return r;
}

ContinuousPingConfig provider::GetContinuousPing() {
  std::unique_lock lk(common.mu);
  return ContinuousPingConfig{common.continuousPingInterval};
}

platform::Luid provider::GetWgDeviceLUID() {
  std::shared_lock lk(common.mu);
  return luid;
}

// The pointer returned by `load()` lives until the whole expression ends, so the configuration
// stays valid even if a new snapshot is published meanwhile.
bool provider::IsDnsFilterEnabled() { return isDnsFilterEnabled(*bConfigSnap_.load()); }

bool provider::IsDnsServerConfigured() {
  // The local pointer keeps one configuration alive for the whole chain of tests. A name server
  // list that is present but empty counts as not configured.
  auto t = tunnelSnap_.load();
  return t && t->EndUserConfig.NameResolution && t->EndUserConfig.NameResolution->NameServers &&
         !t->EndUserConfig.NameResolution->NameServers->empty();
}

// These flags bypass `common.mu`, so they can be read and set while a long configuring operation
// holds it.
bool provider::GetSwgAgentNotReachable() { return common.swgAgentNotReachable.load(); }
void provider::SetSwgAgentNotReachable(bool v) { common.swgAgentNotReachable.store(v); }
void provider::SetCPortalStatus(bool v) { common.cPortalStatus.store(v); }

}  // namespace service

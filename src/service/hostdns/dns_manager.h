#pragma once
// The DNS manager: the host's name resolution as the service changes it.
// NRPT rules for the tunnel's domains (local rules through the command
// runner, or group-policy rules under the DNS client policy key), the tunnel
// adapter's DNS settings, the primary interface's own DNS configuration and
// its takeover (its servers replaced by the DNS proxy's address, given back
// exactly), and the watchers that follow group-policy refreshes and the
// primary interface's registry key.
//
// Locking: one lock over all of it, always taken after the tunnel
// manager's. The readers on the DNS proxy's query path never wait: they read
// a copy of the primary configuration published with every change.
// Watcher tasks take the lock only when they have work; stopping a watcher
// never waits for its task while the lock is held.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/queue.h"
#include "base/signal.h"
#include "base/task_group.h"
#include "platform/host.h"
#include "service/records/config.h"

namespace service {

// What the DNS manager needs of the command runner.
class HostDnsCommands {
 public:
  virtual ~HostDnsCommands() = default;
  // One local NRPT rule (display name "CVL_..."); the runner adds the dots.
  virtual base::Status AddLocalNRPTRules(const std::vector<std::string>& domains, const std::string& dnsServer) = 0;
  // Every local rule whose display name begins "CVL_".
  virtual base::Status DelAllNRPTRules() = 0;
  virtual base::Status FlushDns() = 0;
  // The interface's static IPv4 DNS servers.
  virtual base::Status SetDnsServerByIfIndex(const std::string& ifIndex, const std::vector<std::string>& servers) = 0;
};
using HostDnsCommandsPtr = std::shared_ptr<HostDnsCommands>;

struct DnsManagerSettings {
  // The primary DNS watcher passes on at most one change per this time.
  std::chrono::milliseconds primaryWatchPause{1000};
};

struct DnsManagerDeps {
  platform::HostPtr host;  // registry, IP helper, group policy
  HostDnsCommandsPtr commands;
  // The default route's interface index (decimal text).
  std::function<base::Result<std::string>()> primaryInterface;
  // The DNS event queue; none: registry changes are not passed on.
  std::shared_ptr<base::BoundedQueue<DnsConfig>> dnsCh;
  DnsManagerSettings settings;
};

// Registry locations (HKEY_LOCAL_MACHINE).
inline constexpr const char* kDnsPolicyBaseKey = "SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient";
inline constexpr const char* kDnsPolicyRuleKey = "SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient\\DnsPolicyConfig";
inline constexpr const char* kInterfacesKey = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\";
inline constexpr const char* kTcpipParametersKey = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
// Windows' DNS client ignores a rule listing more names than this, so
// longer lists are split over several rules.
inline constexpr size_t kMaxNamesPerNrptRule = 50;

// One NRPT rule: names and the server that answers them.
struct NrptRule {
  std::vector<std::string> domains;
  std::string server;
  bool operator==(const NrptRule&) const = default;
};
// Which list of a tier a rule came from, for the log and error texts.
enum class NrptRuleKind { Private, Include, Exclude };
struct TierRule {
  NrptRuleKind kind;
  NrptRule rule;
};
// The rules of a configuration, tier by tier: private domains to the tier's
// tunnel address, public include and exclude domains to the DNS proxy, each
// list cut into rules of at most kMaxNamesPerNrptRule names.
std::vector<TierRule> nrptRulesFor(const EndUserServiceTunnelConfig& cfg);

// The configuration read from one interface's registry key.
struct WinsIfaceDnsConfig {
  std::vector<std::string> nameservers;
  std::vector<std::string> searchDomains;  // never filled by the reader
  std::vector<std::string> dhcpNameservers;
  std::vector<std::string> dhcpDomains;
  std::string ifindex;
};
// A registry list value: split on "," when it has one, else on blanks.
std::vector<std::string> splitRegList(const std::string& value);

class gpNotificationWatcher;
class dnsRegKeyWatcher;

class dnsManager : public std::enable_shared_from_this<dnsManager> {
 public:
  // Without a host: only the primary configuration's readers and adoption
  // work (the proxy's tests).
  dnsManager();
  explicit dnsManager(DnsManagerDeps deps);
  ~dnsManager();

  // ---- NRPT and group policy ----
  // NRPT mode: rules for the tunnel's domains; otherwise the tunnel
  // adapter's DNS server is the proxy.
  base::Status SetDnsConfig(const EndUserServiceTunnelConfig& cfg, platform::Luid luid);
  // Removes both rule forms and the adapter's DNS settings, whatever the
  // mode. A zero LUID (no adapter yet) leaves the adapter alone.
  base::Status DelDnsConfig(platform::Luid luid);
  base::Status StartNRPTWatcher();
  base::Status StopNRPTWatcher();
  bool useNRPT() const;
  bool writeAsGP() const;

  // ---- primary DNS and takeover ----
  DnsConfig GetPrimaryDnsConfig() const;
  // The same without a copy, for the query path.
  std::shared_ptr<const DnsConfig> primaryDnsSnapshot() const { return primarySnap_.load(); }
  // The primary servers ("ip:53") for names under a primary search domain.
  std::vector<std::string> GetLocalNameServerForFqdn(const std::string& name) const;
  bool MatchFQDNWithSearchDomains(const std::string& name) const;
  // Adopts a saved record (see adoptPrimaryDnsConfig), then evaluates the
  // system. A change of primary interface gives the old one its servers
  // back when the takeover is in force there, with or without the DNS
  // filter (`filterEnabled` is kept for the callers).
  base::Status InitHostDnsDetails(const DnsConfig& saved, bool filterEnabled);
  // Evaluates the system; true: the takeover must be applied again.
  bool VerifyPrimaryDnsUpdate(bool filterEnabled);
  // Points the primary interface at the proxy; the watcher runs afterwards
  // whatever the outcome.
  base::Status ReconfigureHostDns();
  // Gives the primary interface its own servers back and forgets them.
  void ResetHostDns();
  // Gives back a takeover found on that interface (left by a crash or an
  // earlier network). The entry point for start-up and gateway changes.
  // `takeoverWanted`: the service keeps a takeover in force, and one on the
  // recorded interface is that one, not a left-over.
  void FixInvalidDnsTakeover(const std::string& ifIndex, bool takeoverWanted = false);
  void StartPrimaryDnsWatcher(const DnsConfig& cfg);
  void StopPrimaryDnsWatcher();
  // Adopts a record saved while the takeover was in place: the proxy's own
  // address and 0.0.0.0 are dropped, and a record left without servers is
  // not adopted.
  void adoptPrimaryDnsConfig(const DnsConfig& saved);

  // ---- DNS change events ----
  void SetDnsEventSkipped(bool skipped);
  bool GetDnsEventSkipped() const;

  // Stops both watchers and waits for their tasks.
  void Close();

  // Group-policy notifications the watcher has finished handling, and
  // detections run (tests wait for these).
  uint64_t gpNotificationsHandledForTest() const { return gpHandled_.load(); }
  uint64_t gpDetectionsForTest() const { return gpDetections_.load(); }
  bool primaryDnsWatcherRunningForTest() const;

 private:
  friend class gpNotificationWatcher;
  friend class dnsRegKeyWatcher;
  using Lock = std::unique_lock<std::shared_timed_mutex>;
  // A host with a registry and a command runner to act on.
  base::Status ready() const;

  // NRPT and group policy (nrpt.cpp).
  base::Status addAllLocalNRPTRules(const EndUserServiceTunnelConfig& cfg);
  base::Status addAllGPNRPTRules(const EndUserServiceTunnelConfig& cfg);
  base::Status addGPNRPTRules(const std::vector<std::string>& domains, const std::string& server);
  base::Status delAllGPNRPTRules();
  base::Result<bool> ruleContainerEmpty();
  void lockedRefresh();
  void lockedDetectGPConfig();
  void migratePolicies(bool toGP);
  base::Status lockedStopNRPTWatcher();
  void onGPChange(gpNotificationWatcher* w);
  base::Status setAdapterDns(platform::Luid luid, const std::vector<std::string>& servers,
                             const std::vector<std::string>& search);

  // Primary DNS (primary_dns.cpp).
  base::Result<WinsIfaceDnsConfig> GetDns();
  base::Result<WinsIfaceDnsConfig> getIfaceDnsCfg(const std::string& ifIndex);
  base::Result<std::string> interfaceKey(const std::string& ifIndex);
  base::Result<bool> lockedEvaluatePrimaryDnsConfig(bool filterEnabled);
  bool lockedUpdatePrimaryDnsConfig(const WinsIfaceDnsConfig& read);
  void lockedResetDnsserver(const std::string& ifIndex);
  base::Status ResetDnsByIface(const std::string& ifIndex);
  void resetAllInterfacesToDHCP();
  std::pair<bool, base::Status> lockedIsHostDnsTaken(const std::string& ifIndex);
  void lockedStartPrimaryDnsWatcher(const DnsConfig& cfg);
  void lockedStopPrimaryDnsWatcher();
  void onPrimaryWatcherExit(const std::shared_ptr<dnsRegKeyWatcher>& w);
  static void runPrimaryDnsWatcher(const std::weak_ptr<dnsManager>& self,
                                   const std::shared_ptr<dnsRegKeyWatcher>& watcher, const DnsConfig& cfg,
                                   const std::shared_ptr<base::BoundedQueue<DnsConfig>>& ch,
                                   std::chrono::milliseconds pause, base::Signal stop);
  // Held exclusively by the operations that change the primary
  // configuration; they publish it before they let go.
  void lockedPublish();

  DnsManagerDeps deps_;
  mutable std::shared_timed_mutex mu_;
  bool useNRPT_ = false;
  std::shared_ptr<gpNotificationWatcher> watcher_;
  std::atomic<bool> isGPRefreshPending_{false};
  bool isGPChanged_ = false;
  bool writeAsGP_ = false;
  // The configuration whose rules are in force (set by SetDnsConfig,
  // cleared by DelDnsConfig): what a migration rewrites.
  std::shared_ptr<const EndUserServiceTunnelConfig> nrptConfig_;
  std::shared_ptr<dnsRegKeyWatcher> primaryDnsWatcher_;
  DnsConfig primaryDnsConfig_;
  bool dnsEventSkipped_ = false;
  std::atomic<std::shared_ptr<const DnsConfig>> primarySnap_;
  std::atomic<uint64_t> gpHandled_{0};
  std::atomic<uint64_t> gpDetections_{0};
  // The watchers' tasks; joined by Close.
  base::TaskGroup tasks_;
};
using dnsManagerPtr = std::shared_ptr<dnsManager>;

// A DNS manager that first removes whatever an earlier run of the service
// left of its rules.
dnsManagerPtr newDnsManager(DnsManagerDeps deps);

// The primary servers, each as "ip:53".
std::vector<std::string> withDnsPort(const std::vector<std::string>& servers);

}  // namespace service

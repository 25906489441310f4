#pragma once
// An in-memory Windows machine: the state the Windows host services
// (registry, group policy, IP helper data, netsh/route/arp/ipconfig and
// PowerShell) act on, behind one lock. The simulated host adds its devices
// on top; the Linux host keeps its Windows facilities in one and mirrors its
// network into it.

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/lock_guarded.h"
#include "base/strings.h"
#include "platform/host.h"
#include "platform/winmodel/registry.h"

namespace platform::winmodel {

inline constexpr uint32_t IfTypeEthernet = 6;
inline constexpr uint32_t IfTypePropVirtual = 53;
inline constexpr uint32_t IfOperStatusDown = 2;
inline constexpr uint32_t IpProtoLocal = 2;    // MIB_IPPROTO_LOCAL: routes of the interface's own addresses
inline constexpr uint32_t IpProtoNetmgmt = 3;  // MIB_IPPROTO_NETMGMT: static routes

// A WireGuard peer as the simulated network sees it: configured at some
// time, answering (handshake, traffic, echo replies at its tunnel address)
// unless its endpoint is unreachable.
struct SimPeerLink {
  std::chrono::system_clock::time_point configuredAt{};
  uint64_t reads = 0;  // counters grow with every read of the device
};

struct SimAdapter {
  Luid luid = 0;
  uint32_t ifIndex = 0;
  Guid guid;
  std::string name;
  std::string tunnelType;  // set for WireGuard adapters
  uint32_t mtu = 1500;
  WgAdapterState state = WgAdapterState::Down;
  WgDeviceConfig wgConfig;
  std::map<WgKey, SimPeerLink> links;
  bool wireGuard = false;

  uint32_t ifType = IfTypeEthernet;
  uint32_t flags = AdapterFlagIpv4Enabled;
  // WireGuard adapters are up exactly when their driver state is.
  uint32_t operStatus = IfOperStatusUp;
  uint32_t ipv4Metric = 25;
  bool useAutomaticMetric = true;
  bool dhcpEnabled = false;
  // Change through SimMachine::addAddress/removeAddress so the on-link
  // routes follow.
  std::vector<IPv4Prefix> addresses;
  std::string physicalAddress;  // "aa-bb-cc-dd-ee-ff", empty for none
  std::vector<IPv4> staticDns;
  std::vector<IPv4> dhcpDns;
  bool dnsFromDhcp = true;  // false once servers were set statically (even to none)
  std::vector<std::string> searchList;
  // The connection-specific suffix the DHCP server gave.
  std::string dhcpDomain;

  uint32_t effectiveOperStatus() const;
  // The servers the DNS client uses on this interface.
  std::vector<IPv4> dnsServers() const;
};

struct SimArpEntry {
  uint32_t ifIndex = 0;
  IPv4 addr;
  std::string physicalAddress;  // "aa-bb-cc-dd-ee-ff"
  bool dynamic = true;
};

struct SimNrptRule {
  Guid name;
  uint32_t version = 2;
  std::vector<std::string> namespaces;
  std::vector<std::string> nameServers;
  std::string displayName;
};

// What a scripted ICMP target does.
struct SimPingTarget {
  bool reachable = true;
  std::chrono::nanoseconds rtt{std::chrono::milliseconds(1)};
  int answersAfter = 0;  // the first N requests go unanswered
  int requests = 0;      // echo requests seen so far (kept by the pinger)
};

// Change notifications collected under the lock, delivered after it.
struct SimEvents {
  std::vector<RouteChange> routes;
  std::vector<InterfaceChange> interfaces;
  // Registry keys changed (lower-cased full paths) and policy refreshes.
  std::vector<std::string> registryKeys;
  bool empty() const { return routes.empty() && interfaces.empty() && registryKeys.empty(); }
};

struct SimMachine {
  std::map<Luid, SimAdapter> adapters;
  uint32_t nextIfIndex = 10;
  Luid nextLuid = 0x0006'0000'0000'0000ULL + 1;  // IF_TYPE_PROP_VIRTUAL net LUIDs
  uint32_t wgDriverVersion = 0x0000'000A;        // 0.10

  // The IPv4 forwarding table, in table order. Changed through addRoute and
  // removeRoutesIf; code that changes it otherwise calls routesReplaced.
  std::vector<ForwardRow> routes;
  std::vector<SimArpEntry> arp;
  std::vector<SimNrptRule> nrptRules;
  uint64_t nextNrptSeed = 1;
  // The WinHTTP advanced proxy settings file last applied (its content).
  std::optional<std::string> winHttpAdvProxy;
  std::string winHttpAdvProxyScope;
  // Older Windows builds lack the advproxy commands of netsh.
  bool winHttpAdvProxySupported = true;
  int dnsCacheFlushes = 0;
  SimRegistryTree registry;
  int policyRefreshes = 0;
  // The machine's hosts file: names (lower case, no final dot) it resolves
  // without asking its DNS server.
  std::map<std::string, std::vector<IPv4>> hosts;
  // The privilege left after DropAllExcept, once it ran.
  std::optional<std::string> privilegeKept;
  std::map<IPv4, SimPingTarget> pingTargets;
  // Peer endpoints that never answer (CORVEL_SIM_UNREACHABLE for the
  // process's own machine).
  std::set<IPv4> unreachableEndpoints;
  // Whether a peer of an up WireGuard adapter answers at `tunnelAddr` (the
  // first allowed IP of the peer).
  bool tunnelPeerAnswers(IPv4 tunnelAddr) const;
  bool peerReachable(const WgPeerConfig& p) const;
  int powerShellSessionsStarted = 0;

  // Every program run (program and arguments joined by blanks) and every
  // PowerShell command text, in order.
  std::vector<std::string> commandLog;
  std::vector<std::string> powerShellLog;

  // Fault injection: the next call of the named operation (e.g.
  // "wg.CreateAdapter", "iphlp.CreateRoute") fails with the given text,
  // `count` times.
  struct Fault {
    std::string error;
    int count = 1;
  };
  std::map<std::string, Fault> faults;
  std::optional<base::Error> takeFault(const std::string& op);

  // A command whose joined text starts with `prefix` answers `output` and
  // `exitStatus` instead of running (PowerShell: fails with `output` as its
  // error stream, after writing `standardOutput`).
  struct CommandFault {
    std::string prefix;
    std::string output;
    int exitStatus = 1;
    int count = 1;
    std::string standardOutput;
  };
  std::vector<CommandFault> commandFaults;
  std::vector<CommandFault> powerShellFaults;
  static std::optional<CommandFault> takeCommandFault(std::vector<CommandFault>& faults, const std::string& text);

  SimEvents pending;

  const SimAdapter* adapterByName(const std::string& name) const;
  SimAdapter* adapterByName(const std::string& name);
  SimAdapter* adapterByIndex(uint32_t ifIndex);
  SimAdapter* adapterByLuid(Luid luid);
  SimAdapter* adapterByGuid(const Guid& guid);

  // Adds an adapter with its addresses' on-link routes; a zero LUID or index
  // is assigned.
  SimAdapter& addAdapter(SimAdapter a);
  // Removes the adapter with its routes and neighbours.
  void removeAdapter(Luid luid);
  // False when the adapter already has the address.
  bool addAddress(SimAdapter& a, IPv4Prefix p);
  // False when the adapter does not have the address.
  bool removeAddress(SimAdapter& a, IPv4 addr);
  void addRoute(const ForwardRow& row);
  // Whether a row for `destination` via `nextHop` on the interface exists:
  // a look-up, as tables of thousands of learnt routes are common.
  bool hasRoute(Luid luid, const IPv4Prefix& destination, IPv4 nextHop) const;
  // Removes the rows for which `pred` holds; returns how many.
  template <typename P>
  size_t removeRoutesIf(P&& pred) {
    size_t n = 0, at = 0;
    std::erase_if(routes, [&](const ForwardRow& r) {
      size_t i = at++;
      if (!pred(r)) return false;
      routeChanged(NotificationType::Deleted, r);
      unindexRoute(r);
      if (n++ == 0) routesKept_ = std::min(routesKept_, i);
      return true;
    });
    if (n != 0 && routes.capacity() > 4 * routes.size() + 64) routes.shrink_to_fit();
    return n;
  }
  void routesReplaced() {
    routeIndex_.reset();
    routesKept_ = 0;
  }
  // The rows before this index are as they were at the last markRoutes
  // (when the state file last took them): a save compares only the rest.
  size_t routesUnchanged() const { return std::min(routesKept_, routes.size()); }
  void markRoutes() { routesKept_ = routes.size(); }
  void routeChanged(NotificationType type, const ForwardRow& row);
  void interfaceChanged(NotificationType type, const SimAdapter& a);

  // A readable summary: adapters with addresses and WireGuard peers, routes
  // off the loopback, NRPT rules.
  std::string describe() const;

  // A Windows PC on a home network: "Loopback Pseudo-Interface 1" (index 1)
  // and "Ethernet" (index 4, 192.168.1.23/24, default gateway 192.168.1.1,
  // DHCP-assigned DNS server kSimHostDnsServer).
  static SimMachine defaultWindowsHost();

 private:
  using RouteKey = std::tuple<Luid, uint32_t, uint8_t, uint32_t>;
  struct RouteKeyHash {
    size_t operator()(const RouteKey& k) const {
      auto [luid, dest, bits, hop] = k;
      return std::hash<uint64_t>{}(luid * 0x9E3779B97F4A7C15ULL ^ (uint64_t{dest} << 8 | bits) ^ (uint64_t{hop} << 40));
    }
  };
  static RouteKey routeKey(Luid luid, const IPv4Prefix& d, IPv4 hop) { return {luid, d.addr.value, d.bits, hop.value}; }
  void unindexRoute(const ForwardRow& r);
  // Rows per key; built on first use.
  mutable std::optional<std::unordered_map<RouteKey, uint32_t, RouteKeyHash>> routeIndex_;
  size_t routesKept_ = 0;
};

// The simulated PC's own DNS server. Real sockets reach it, so it is a
// loopback address: what the service forwards there never leaves the
// machine (and nothing answers unless a test or the demo starts a server).
inline constexpr const char* kSimHostDnsServer = "127.0.1.53";  // the resolver asks it too

// The machine with the Windows host services that act on it. Their host
// holds the machine weakly: keep this alive as long as the host is used.
class ModelHost : public std::enable_shared_from_this<ModelHost> {
 public:
  // Without `initial`, an empty machine (no adapters, no routes).
  static std::shared_ptr<ModelHost> create(std::shared_ptr<Paths> paths, SimMachine initial = {});
  virtual ~ModelHost();

 private:
  template <typename F>
  auto change(F&& fn, bool syncRegistry, bool touchesRest = true) {
    SimEvents events;
    Deliver deliver{this, &events};
    auto st = state_.lock();
    if (touchesRest) st->restChanged = true;
    Collect collect{&st, &events};
    Persist persist{&st};
    Mirror mirror{syncRegistry ? &st->machine : nullptr};
    return fn(st->machine);
  }

 public:
  // Runs `fn` on the machine state under its lock. Notifications caused by
  // the helpers of SimMachine go out after the lock is released.
  template <typename F>
  auto with(F&& fn) {
    return change(std::forward<F>(fn), true);
  }
  // Like `with`, for `fn` that changes the forwarding table alone: the
  // registry's adapter keys need no sync (learnt routes come by thousands).
  template <typename F>
  auto withRoutes(F&& fn) {
    return change(std::forward<F>(fn), false, false);
  }
  // Like `with`, for `fn` that changes only what the state file does not
  // keep (a WireGuard device's peers): nothing to sync or compare.
  template <typename F>
  auto withDevice(F&& fn) {
    return change(std::forward<F>(fn), false, false);
  }
  // Like `with`, for `fn` that only reads: no state write, no notification.
  template <typename F>
  auto read(F&& fn) {
    return fn(state_.lock()->machine);
  }
  // While a hold lives, changes are written to the state file once, and
  // their notifications go out together, when the last hold ends (the
  // bookkeeping of a burst of changes).
  std::shared_ptr<void> holdSaves();
  // Keeps the machine in the state file at `path` from now on, as a real
  // machine keeps its state while the service restarts: a file there is
  // loaded first (the WireGuard adapters of the process that wrote it are
  // gone, as their driver removes them when that process ends), otherwise
  // the current state is written. Every change is then written as it
  // happens (atomically, see machine_file.h). Fails when the file cannot be
  // read or written, or another live process keeps it; the machine then
  // stays as it was and in memory only.
  base::Status keepStateIn(const std::string& path);
  void injectFault(const std::string& op, std::string error, int count = 1);
  // `prefix` is matched against the program and its arguments joined by
  // blanks, e.g. "netsh interface ipv4 add dnsservers".
  void injectCommandFault(std::string prefix, std::string output, int exitStatus, int count = 1);
  // A PowerShell command line starting with `prefix` writes `output` and
  // fails with `error`.
  void injectPowerShellFault(std::string prefix, std::string error, int count = 1, std::string output = {});
  void setPingTarget(IPv4 target, SimPingTarget t);

  std::vector<std::string> commandsRun() {
    return with([](SimMachine& m) { return m.commandLog; });
  }
  std::vector<std::string> powerShellCommandsRun() {
    return with([](SimMachine& m) { return m.powerShellLog; });
  }

  // Route and interface change notifications, as the IP helper delivers them.
  base::Status subscribeRouteChanges(base::Signal stop, std::function<void(const RouteChange&)> cb);
  base::Status subscribeInterfaceChanges(base::Signal stop, std::function<void(const InterfaceChange&)> cb);
  void fireRouteChangeForTest(const RouteChange& c);
  void fireInterfaceChangeForTest(const InterfaceChange& c);
  // Returns once every notification raised so far has been delivered.
  void waitNotificationsDeliveredForTest();

  // The host services backed by this machine.
  HostPtr host() const { return host_; }

 protected:
  ModelHost();
  // Takes `initial` and makes the services; once, right after construction.
  void init(std::shared_ptr<Paths> paths, SimMachine initial);
  Host& services() { return *host_; }

 private:
  class Notifier;
  // The machine, and what the state file last took of it.
  struct State {
    SimMachine machine;
    int saveHolds = 0;
    SimEvents held;  // raised while a hold lives
    // The state file, its lock (held for the process's life), and what was
    // last written: the machine but its routes, the routes (file and
    // journal together), the journal's generation (0: nothing written yet)
    // and rows.
    std::string statePath;
    int stateLock = -1;
    std::string savedRest;
    // Whether a change may have touched the machine but its routes since
    // savedRest was last compared; routes alone change by thousands.
    bool restChanged = true;
    std::vector<ForwardRow> savedRoutes;
    uint64_t journal = 0;
    size_t journalRows = 0;
  };
  using Locked = base::LockedHolder<State, std::unique_lock<std::mutex>>;
  struct Collect {
    Locked* st;
    SimEvents* out;
    ~Collect() { collectLocked(*st, *out); }
  };
  static void collectLocked(Locked& st, SimEvents& out);
  struct Persist {
    Locked* st;
    ~Persist() { saveStateLocked(*st); }
  };
  struct Mirror {
    SimMachine* m;  // null: nothing to sync
    ~Mirror() {
      if (m) syncTcpipKeys(*m);
    }
  };
  static void saveStateLocked(Locked& st);
  static bool writeSnapshotLocked(Locked& st, uint64_t journal);
  // `kept`: the leading rows that savedRoutes holds already.
  static void rememberRoutesLocked(Locked& st, size_t kept);
  struct Deliver {
    ModelHost* h;
    SimEvents* events;
    ~Deliver() {
      if (!events->empty()) h->deliver(std::move(*events));
    }
  };
  void deliver(SimEvents events);

  base::LockGuarded<State> state_;
  HostPtr host_;
  std::unique_ptr<Notifier> notifier_;
  std::shared_ptr<SimWatchNotifier> watches_;
};
using ModelHostPtr = std::shared_ptr<ModelHost>;

// Windows-style helpers shared by the services.
std::string maskText(uint8_t bits);
std::optional<uint8_t> maskBits(std::string_view mask);
using base::iequals;

}  // namespace platform::winmodel

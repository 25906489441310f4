/*
 * Models a Windows machine in memory and shares it between threads through a host. Edits to
 * adapters, addresses and routes queue events in the machine's pending list; the host collects
 * them and hands them to a notifier thread that runs the subscribers' callbacks without its lock.
 * Once keepStateIn has succeeded, changes are also kept on disk, as a full snapshot plus a journal
 * of route changes tied to it by a generation number. Functions ending in Locked expect the caller
 * to hold the state lock.
 */
#include "platform/winmodel/machine.h"

#include "base/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>
#include <variant>

#include "platform/winmodel/iphelper.h"
#include "platform/winmodel/machine_file.h"
#include "platform/winmodel/powershell.h"
#include "platform/winmodel/process.h"

namespace platform::winmodel {

namespace {

// Zero needs its own case, since shifting a 32-bit value by 32 is undefined. For 24 bits the shift
// is 8 and gives 0xFFFFFF00.
uint32_t maskOf(uint8_t bits) { return bits == 0 ? 0 : ~uint32_t{0} << (32 - bits); }

}  // namespace

std::string maskText(uint8_t bits) { return IPv4{maskOf(bits)}.str(); }

std::optional<uint8_t> maskBits(std::string_view mask) {
  auto m = IPv4::parse(mask);
  if (!m) return std::nullopt;
  for (uint8_t bits = 0; bits <= 32; ++bits)
    if (maskOf(bits) == m->value) return bits;
  return std::nullopt;  // not contiguous
}


// A WireGuard adapter's stored operStatus is ignored; its status follows the tunnel state.
uint32_t SimAdapter::effectiveOperStatus() const {
  if (wireGuard) return state == WgAdapterState::Up ? IfOperStatusUp : IfOperStatusDown;
  return operStatus;
}

std::vector<IPv4> SimAdapter::dnsServers() const { return dnsFromDhcp ? dhcpDns : staticDns; }

std::optional<base::Error> SimMachine::takeFault(const std::string& op) {
  auto it = faults.find(op);
  if (it == faults.end()) return std::nullopt;
  // Copied before the countdown, because erasing the entry destroys its text. A fault injected
  // with a count of 1 fires once, and so does one with 0.
  base::Error e(it->second.error);
  if (--it->second.count <= 0) faults.erase(it);
  return e;
}

// The first entry in list order whose prefix fits wins, not the longest one. An empty prefix fits
// any text.
std::optional<SimMachine::CommandFault> SimMachine::takeCommandFault(std::vector<CommandFault>& list,
                                                                     const std::string& text) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (text.compare(0, it->prefix.size(), it->prefix) != 0) continue;
    CommandFault f = *it;
    if (--it->count <= 0) list.erase(it);
    return f;
  }
  return std::nullopt;
}

namespace {

std::string describeDns(const SimAdapter& a) {
  std::vector<std::string> servers;
  for (const auto& ip : a.dnsServers()) servers.push_back(ip.str());
  std::string out = fmt::format("    dns {}: {}", a.dnsFromDhcp ? "from dhcp" : "static",
                                servers.empty() ? "none" : fmt::format("{}", fmt::join(servers, " ")));
  if (!a.searchList.empty()) out += fmt::format(", search {}", fmt::join(a.searchList, ","));
  if (!a.dhcpDomain.empty()) out += fmt::format(", dhcp domain {}", a.dhcpDomain);
  return out + "\n";
}

// The DNS client policy values and the group-policy NRPT rules under them.
std::string describeDnsPolicy(const SimRegistryTree& reg) {
  // Policy values and rules are looked up separately, so either part can appear without the other.
  std::string base = SimRegistryTree::fullPath(Hive::LocalMachine, kDnsClientPolicyKey);
  std::string out;
  if (const auto* k = reg.find(base)) {
    out += "dns client policy:\n";
    for (const auto& [n, v] : k->values) out += fmt::format("  {} {} {}\n", n, regTypeName(v), regValueText(v));
  }
  std::string rules = base + "\\DnsPolicyConfig";
  if (!reg.find(rules)) return out;
  out += "group policy nrpt rules:\n";
  for (const auto& name : reg.subKeys(rules)) {
    std::string key = rules + "\\" + name;
    // A missing value prints as empty text, so an incomplete rule still shows up.
    const auto* names = reg.value(key, "Name");
    const auto* servers = reg.value(key, "GenericDNSServers");
    out += fmt::format("  {} {} -> {}\n", name, names ? regValueText(*names) : "", servers ? regValueText(*servers) : "");
  }
  return out;
}

}  // namespace

std::string SimMachine::describe() const {
  std::string out = "adapters:\n";
  for (const auto& [luid, a] : adapters) {
    if (a.ifType == IfTypeSoftwareLoopback) continue;
    std::vector<std::string> addrs;
    for (const auto& p : a.addresses) addrs.push_back(p.str());
    out += fmt::format("  {} (index {}, mtu {}{}): {}\n", a.name, a.ifIndex, a.mtu,
                       a.wireGuard ? (a.state == WgAdapterState::Up ? ", WireGuard up" : ", WireGuard down") : "",
                       addrs.empty() ? "no address" : fmt::format("{}", fmt::join(addrs, " ")));
    out += describeDns(a);
    for (const auto& p : a.wgConfig.peers) {
      std::vector<std::string> ips;
      for (const auto& ip : p.allowedIPs) ips.push_back(ip.str());
      // Four bytes of the public key, eight hex digits, are enough to tell peers apart in the
      // text.
      out += fmt::format("    peer {}... endpoint {} keepalive {}s allowed {}\n",
                         fmt::format("{:02x}{:02x}{:02x}{:02x}", p.publicKey[0], p.publicKey[1], p.publicKey[2],
                                     p.publicKey[3]),
                         p.endpoint ? fmt::format("{}:{}", p.endpoint->addr.str(), p.endpoint->port) : "none",
                         p.persistentKeepalive ? p.persistentKeepalive->count() : 0, fmt::join(ips, ","));
    }
  }
  out += "routes:\n";
  for (const auto& r : routes) {
    if ((r.destination.addr.value >> 24) == 127 || (r.destination.bits == 32 && r.protocol == IpProtoLocal)) continue;
    auto it = adapters.find(r.luid);
    out += fmt::format("  {:<18} via {:<15} on {} metric {}\n", r.destination.str(), r.nextHop.str(),
                       it == adapters.end() ? "?" : it->second.name, r.metric);
  }
  // The note on ignored rules spells out the limit as text, so a change of kNrptMaxNames needs a
  // change there too.
  if (!nrptRules.empty()) {
    out += "nrpt rules:\n";
    for (const auto& n : nrptRules)
      out += fmt::format("  {} {} -> {}{}\n", n.displayName, fmt::join(n.namespaces, ","), fmt::join(n.nameServers, ","),
                         n.namespaces.size() > kNrptMaxNames ? " (ignored: more than 50 names)" : "");
  }
  out += describeDnsPolicy(registry);
  return out;
}

// Reachability is decided by the endpoint's address alone, not its port. A peer without an
// endpoint is unreachable.
bool SimMachine::peerReachable(const WgPeerConfig& p) const {
  return p.endpoint && !unreachableEndpoints.contains(p.endpoint->addr);
}

bool SimMachine::tunnelPeerAnswers(IPv4 tunnelAddr) const {
  for (const auto& [luid, a] : adapters) {
    if (!a.wireGuard || a.state != WgAdapterState::Up) continue;
    for (const auto& p : a.wgConfig.peers)
      if (!p.allowedIPs.empty() && p.allowedIPs[0] == IPv4Prefix{tunnelAddr, 32} && peerReachable(p)) return true;
  }
  return false;
}

const SimAdapter* SimMachine::adapterByName(const std::string& name) const {
  for (const auto& [luid, a] : adapters)
    if (a.name == name) return &a;
  return nullptr;
}

SimAdapter* SimMachine::adapterByName(const std::string& name) {
  // Casting const away is legal here because this overload runs on a non-const machine.
  return const_cast<SimAdapter*>(std::as_const(*this).adapterByName(name));
}

SimAdapter* SimMachine::adapterByIndex(uint32_t ifIndex) {
  for (auto& [luid, a] : adapters)
    if (a.ifIndex == ifIndex) return &a;
  return nullptr;
}

// The pointer leads into the adapters map and dangles once that adapter is removed.
SimAdapter* SimMachine::adapterByLuid(Luid luid) {
  auto it = adapters.find(luid);
  return it == adapters.end() ? nullptr : &it->second;
}

SimAdapter* SimMachine::adapterByGuid(const Guid& guid) {
  for (auto& [luid, a] : adapters)
    if (a.guid == guid) return &a;
  return nullptr;
}

// Only queues the event. Subscribers hear of it after the host has collected the pending list.
void SimMachine::routeChanged(NotificationType type, const ForwardRow& row) {
  pending.routes.push_back(RouteChange{type, row, false, row.destination.bits});
}

// Copies the identifiers, so the event stays valid after the adapter is erased.
void SimMachine::interfaceChanged(NotificationType type, const SimAdapter& a) {
  pending.interfaces.push_back(InterfaceChange{type, a.luid, a.ifIndex});
}

// Rows must be added here and not straight to the table, or the index and the subscribers miss
// them. Until hasRoute has built the index there is nothing to keep up to date.
void SimMachine::addRoute(const ForwardRow& row) {
  routes.push_back(row);
  if (routeIndex_) ++(*routeIndex_)[routeKey(row.luid, row.destination, row.nextHop)];
  routeChanged(NotificationType::Added, row);
}

void SimMachine::unindexRoute(const ForwardRow& r) {
  if (!routeIndex_) return;
  auto it = routeIndex_->find(routeKey(r.luid, r.destination, r.nextHop));
  if (it == routeIndex_->end()) return;
  // hasRoute tests for presence of the key, so an entry left at zero would still report the route.
  // The count covers equal keys held by several rows.
  if (--it->second == 0) routeIndex_->erase(it);
}

// Builds the index on the first lookup and relies on it afterwards. This const method can
// therefore write, and its caller needs the machine to itself.
bool SimMachine::hasRoute(Luid luid, const IPv4Prefix& destination, IPv4 nextHop) const {
  if (!routeIndex_) {
    routeIndex_.emplace();
    routeIndex_->reserve(routes.size());
    for (const auto& r : routes) ++(*routeIndex_)[routeKey(r.luid, r.destination, r.nextHop)];
  }
  return routeIndex_->contains(routeKey(luid, destination, nextHop));
}

SimAdapter& SimMachine::addAdapter(SimAdapter a) {
  // Zero means not assigned yet. An identifier chosen by the caller is kept and doesn't advance
  // the counters.
  if (a.luid == 0) a.luid = nextLuid++;
  if (a.ifIndex == 0) a.ifIndex = nextIfIndex++;
  // The addresses are taken out and added again one by one, because addAddress creates their
  // on-link routes and would refuse an address already in the list.
  auto addrs = std::move(a.addresses);
  a.addresses.clear();
  auto& stored = adapters.insert_or_assign(a.luid, std::move(a)).first->second;
  // Raised before the addresses go in, so that Added precedes the Parameter event of each address.
  interfaceChanged(NotificationType::Added, stored);
  for (const auto& p : addrs) addAddress(stored, p);
  return stored;
}

void SimMachine::removeAdapter(Luid luid) {
  auto it = adapters.find(luid);
  if (it == adapters.end()) return;
  // ARP entries know their interface by index only, while routes are matched by LUID.
  uint32_t idx = it->second.ifIndex;
  removeRoutesIf([&](const ForwardRow& r) { return r.luid == luid; });
  std::erase_if(arp, [&](const SimArpEntry& e) { return e.ifIndex == idx; });
  // Has to come before the erase, which destroys the adapter the event is read from.
  interfaceChanged(NotificationType::Deleted, it->second);
  adapters.erase(it);
}

namespace {

// The routes Windows adds for an interface address: the subnet, the host
// and the subnet broadcast, all on-link.
std::vector<IPv4Prefix> onLinkDestinations(IPv4Prefix p) {
  std::vector<IPv4Prefix> out;
  if (p.bits < 32) out.push_back(p.masked());
  out.push_back(IPv4Prefix{p.addr, 32});
  if (p.bits < 31) out.push_back(IPv4Prefix{IPv4{p.addr.value | ~maskOf(p.bits)}, 32});
  return out;
}

}  // namespace

bool SimMachine::addAddress(SimAdapter& a, IPv4Prefix p) {
  for (const auto& have : a.addresses)
    if (have.addr == p.addr) return false;
  a.addresses.push_back(p);
  for (const auto& dest : onLinkDestinations(p)) {
    // A second address in the same subnet shares the subnet and broadcast routes, so those already
    // present are not added again.
    if (!hasRoute(a.luid, dest, IPv4{})) addRoute(ForwardRow{a.luid, a.ifIndex, dest, IPv4{}, 256, IpProtoLocal});
  }
  interfaceChanged(NotificationType::Parameter, a);
  return true;
}

bool SimMachine::removeAddress(SimAdapter& a, IPv4 addr) {
  auto it = std::find_if(a.addresses.begin(), a.addresses.end(), [&](const IPv4Prefix& p) { return p.addr == addr; });
  if (it == a.addresses.end()) return false;
  // Copied because the erase invalidates the iterator. The erase in turn must precede the
  // collection below, or the address would keep its own routes.
  IPv4Prefix gone = *it;
  a.addresses.erase(it);
  // A destination stays while another address of the interface still needs it.
  std::vector<IPv4Prefix> kept;
  for (const auto& p : a.addresses)
    for (const auto& d : onLinkDestinations(p)) kept.push_back(d);
  for (const auto& dest : onLinkDestinations(gone)) {
    if (std::find(kept.begin(), kept.end(), dest) != kept.end()) continue;
    // The protocol is compared too, so a route to the same destination that was added with another
    // protocol stays.
    removeRoutesIf([&](const ForwardRow& r) {
      return r.luid == a.luid && r.destination == dest && r.nextHop == IPv4{} && r.protocol == IpProtoLocal;
    });
  }
  interfaceChanged(NotificationType::Parameter, a);
  return true;
}

SimMachine SimMachine::defaultWindowsHost() {
  SimMachine m;
  SimAdapter lo;
  // Follows the layout of a Windows LUID, with the interface type in the top 16 bits and an index
  // from bit 24 up.
  lo.luid = (Luid{IfTypeSoftwareLoopback} << 48) | (Luid{1} << 24);
  lo.ifIndex = 1;
  lo.guid = *Guid::parse("{6B3A2F4E-8C1D-11EE-9D5A-806E6F6E6963}");
  lo.name = "Loopback Pseudo-Interface 1";
  lo.ifType = IfTypeSoftwareLoopback;
  lo.ipv4Metric = 75;
  lo.mtu = 4294967295u;
  lo.addresses = {*IPv4Prefix::parse("127.0.0.1/8")};
  m.addAdapter(lo);

  SimAdapter eth;
  eth.luid = (Luid{IfTypeEthernet} << 48) | (Luid{1} << 24);
  eth.ifIndex = 4;
  eth.guid = *Guid::parse("{2E5C3B7A-1F4D-4C8E-9A61-3D0B7C5E8F21}");
  eth.name = "Ethernet";
  eth.ipv4Metric = 25;
  eth.dhcpEnabled = true;
  eth.physicalAddress = "00-15-5d-01-23-45";
  eth.dhcpDns = {*IPv4::parse(kSimHostDnsServer)};
  eth.addresses = {*IPv4Prefix::parse("192.168.1.23/24")};
  // The default route and ARP entries need the stored adapter. Its subnet routes already exist at
  // this point, made by addAdapter.
  auto& e = m.addAdapter(eth);

  m.addRoute(ForwardRow{e.luid, e.ifIndex, IPv4Prefix{IPv4{}, 0}, *IPv4::parse("192.168.1.1"), 0, IpProtoNetmgmt});
  m.arp.push_back(SimArpEntry{e.ifIndex, *IPv4::parse("192.168.1.1"), "a0-b1-c2-d3-e4-f5", true});
  m.arp.push_back(SimArpEntry{e.ifIndex, *IPv4::parse("192.168.1.255"), "ff-ff-ff-ff-ff-ff", false});
  m.arp.push_back(SimArpEntry{e.ifIndex, *IPv4::parse("224.0.0.22"), "01-00-5e-00-00-16", false});
  // Setting the machine up is not a change, so nobody should be notified of it.
  m.pending = {};
  return m;
}

// Delivers notifications on one platform thread, as Windows does from its
// own pool, so a callback may call back into the host. Like
// CancelMibChangeNotify2, closing a subscription's stop signal waits for a
// callback of that subscription in progress (unless it is closed from that
// callback).
class ModelHost::Notifier {
 public:
  Notifier() : core_(std::make_shared<Core>()) {}
  ~Notifier() {
    {
      std::lock_guard lk(core_->mu);
      // Ends the loop and also frees anyone waiting in drain or in a stop callback. Events still
      // queued are not delivered.
      core_->stopping = true;
    }
    core_->cv.notify_all();
    if (thread_.joinable()) thread_.join();
    // Ends the stop subscriptions, whose callbacks hold the core.
    std::vector<std::shared_ptr<Sub>> subs;
    {
      // The list is emptied under the lock, but its entries are destroyed after it is released, as
      // the stop callbacks take the same lock.
      std::lock_guard lk(core_->mu);
      subs.swap(core_->subs);
    }
  }

  void subscribe(base::Signal stop, std::function<void(const RouteChange&)> r,
                 std::function<void(const InterfaceChange&)> i) {
    auto sub = std::make_shared<Sub>();
    sub->stop = stop;
    sub->route = std::move(r);
    sub->iface = std::move(i);
    {
      std::lock_guard lk(core_->mu);
      // Numbering starts at 1, which leaves 0 in running to mean that no callback is active.
      sub->id = ++core_->nextId;
      core_->subs.push_back(sub);
      // The thread starts with the first subscription. It begins by taking the lock held here, so
      // its id is recorded before any callback runs.
      if (!thread_.joinable()) {
        thread_ = std::thread([this] { loop(); });
        core_->thread = thread_.get_id();
      }
    }
    // Outside the lock: an already closed signal runs this at once.
    sub->onStop = stop.subscribe([core = core_, id = sub->id] {
      std::unique_lock lk(core->mu);
      // A callback that closes its own stop signal would otherwise wait for itself to finish.
      if (std::this_thread::get_id() == core->thread) return;
      core->cv.wait(lk, [&] { return core->running != id || core->stopping; });
    });
  }

  void post(SimEvents ev) {
    std::lock_guard lk(core_->mu);
    // With no subscriber the events are dropped, not saved for one that comes later.
    if (core_->subs.empty()) return;
    // Routes are queued ahead of interfaces, so order is kept within each kind but not between
    // them. Registry events are not read here, since deliver sends them elsewhere.
    for (auto& r : ev.routes) core_->queue.emplace_back(r);
    for (auto& i : ev.interfaces) core_->queue.emplace_back(i);
    core_->posted += ev.routes.size() + ev.interfaces.size();
    core_->cv.notify_all();
  }

  void drain() {
    std::unique_lock lk(core_->mu);
    // The target is fixed on entry, so events posted later don't prolong the wait. A callback must
    // not call this for events of its own batch, as they count as delivered only after it returns.
    uint64_t target = core_->posted;
    core_->cv.wait(lk, [&] { return core_->delivered >= target || core_->stopping; });
  }

 private:
  struct Sub {
    uint64_t id = 0;
    base::Signal stop;
    std::function<void(const RouteChange&)> route;
    std::function<void(const InterfaceChange&)> iface;
    base::Signal::Subscription onStop;
  };
  // Shared with the stop callbacks, which may outlive the notifier and so must not refer to it.
  struct Core {
    // Plain: `cv` waits on it.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::shared_ptr<Sub>> subs;
    std::deque<std::variant<RouteChange, InterfaceChange>> queue;
    uint64_t nextId = 0;
    uint64_t running = 0;  // the subscription whose callback runs now
    // Running totals that never go back; drain compares them to learn whether its events are
    // through.
    uint64_t posted = 0;
    uint64_t delivered = 0;
    bool stopping = false;
    std::thread::id thread;
  };

  void loop() {
    auto& c = *core_;
    // The lock is held throughout except around callbacks, so a callback can subscribe, or cause a
    // post, without deadlock.
    std::unique_lock lk(c.mu);
    for (;;) {
      c.cv.wait(lk, [&] { return c.stopping || !c.queue.empty(); });
      if (c.stopping) return;
      // Everything queued at once: a burst costs one turn per subscriber.
      // Each subscriber still sees the events in the order they happened.
      auto events = std::move(c.queue);
      // A moved-from deque has an unspecified content, and leftovers would be delivered twice.
      c.queue.clear();
      std::erase_if(c.subs, [](const auto& s) { return s->stop.closed(); });
      // The copy keeps each subscriber alive and the iteration valid while the lock is released.
      // One that subscribes meanwhile gets the next batch, not this one.
      auto subs = c.subs;
      for (const auto& s : subs) {
        if (s->stop.closed()) continue;
        c.running = s->id;
        lk.unlock();
        for (const auto& ev : events) {
          // Checked before each event, so closing the signal in the middle of a burst suppresses
          // the rest.
          if (s->stop.closed()) break;
          if (auto* r = std::get_if<RouteChange>(&ev); r && s->route) s->route(*r);
          if (auto* i = std::get_if<InterfaceChange>(&ev); i && s->iface) s->iface(*i);
        }
        lk.lock();
        // Releases a stop callback that waits for this subscriber.
        c.running = 0;
        c.cv.notify_all();
      }
      // Counts events, not calls: 3 events for 2 subscribers add 3, matching what post added.
      c.delivered += events.size();
      c.cv.notify_all();
    }
  }

  std::shared_ptr<Core> core_;
  std::thread thread_;
};

ModelHost::ModelHost() : notifier_(std::make_unique<Notifier>()), watches_(std::make_shared<SimWatchNotifier>()) {}
ModelHost::~ModelHost() {
  // Closing the descriptor also gives up the file lock taken in keepStateIn.
  if (int fd = state_.lock()->stateLock; fd >= 0) ::close(fd);
}

base::Status ModelHost::keepStateIn(const std::string& path) {
  // The lock has a file of its own because each snapshot is renamed over the state file; a lock on
  // that would stay with the replaced one.
  int fd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(fmt::format("{}.lock: {}", path, std::strerror(errno)));
  // Two processes writing one machine would undo each other's changes.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return base::fail(fmt::format("{} is kept by another running process", path));
  }
  auto st = state_.lock();
  uint64_t journal = 0;
  auto loaded = loadMachineFile(path, st->machine, &journal);
  // A missing file is fine, and the current machine is then written as the first snapshot. Any
  // other error stops here, so that a file that can't be read is not overwritten.
  if (!loaded && !base::isNotExist(loaded.error())) {
    ::close(fd);
    return base::fail(fmt::format("{}: {}", path, loaded.error()));
  }
  if (loaded) {
    st->machine = std::move(*loaded);
    endWireGuardOwner(st->machine);
    syncTcpipKeys(st->machine);
    st->machine.pending = {};
  }
  // The generation only grows, so no line of the loaded journal applies to
  // the file written now.
  st->statePath = path;
  st->stateLock = fd;
  if (!writeSnapshotLocked(st, journal + 1)) {
    // Undoes both fields: an empty path keeps saving switched off, and -1 keeps the destructor
    // from closing the descriptor again.
    st->statePath.clear();
    ::close(st->stateLock);
    st->stateLock = -1;
    return base::fail(fmt::format("{} cannot be written", path));
  }
  return {};
}

// The file stands for a machine that outlives the service's process, not
// for one that loses power: writing a new file and renaming it over the old
// keeps it whole when the process is killed, without syncing the disk on
// every change.
std::shared_ptr<void> ModelHost::holdSaves() {
  // Holds are counted, so they can overlap, and the last one to end does the work.
  ++state_.lock()->saveHolds;
  // The pointer is a mere non-null token; the deleter does the work when its last copy goes. The
  // captured self keeps the host alive until then.
  return std::shared_ptr<void>(static_cast<void*>(this), [self = shared_from_this()](void*) {
    SimEvents events;
    {
      auto st = self->state_.lock();
      // The count must drop before saveStateLocked, which does nothing while a hold remains. The
      // held events leave only with the last hold.
      if (--st->saveHolds == 0) std::swap(events, st->held);
      saveStateLocked(st);
    }
    // Runs after the state lock is released.
    if (!events.empty()) self->deliver(std::move(events));
  });
}

// A burst's notifications wake the subscribers once, not once per route.
void ModelHost::collectLocked(Locked& st, SimEvents& out) {
  auto& raised = st->machine.pending;
  // Expects an empty out, as the swap moves its old content into the pending list. During a hold,
  // out stays untouched and the events pile up in order.
  if (st->saveHolds == 0) {
    std::swap(out, raised);
    return;
  }
  auto append = [](auto& to, auto& from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
    from.clear();
  };
  append(st->held.routes, raised.routes);
  append(st->held.interfaces, raised.interfaces);
  append(st->held.registryKeys, raised.registryKeys);
}

// On failure the remembered state stays as it was, so the next save finds the same difference and
// tries again.
bool ModelHost::writeSnapshotLocked(Locked& st, uint64_t journal) {
  std::string text = encodeMachine(st->machine, journal);
  // Placed beside the state file, so the rename stays within one file system and replaces the old
  // file in one step.
  std::string tmp = st->statePath + ".new";
  std::error_code ec;
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) ec = std::make_error_code(std::errc::io_error);
  }
  if (!ec) std::filesystem::rename(tmp, st->statePath, ec);
  if (ec) {
    fmt::print(stderr, "sim: failed to keep the machine's state in {}: {}\n", st->statePath, ec.message());
    return false;
  }
  // Lines left in the journal name an older generation; emptying it only
  // saves space.
  ::unlink((st->statePath + kRouteJournalSuffix).c_str());
  // Baselines for the next save: the text of everything but the routes, and the whole route table,
  // since 0 rows count as kept.
  st->savedRest = encodeMachineButRoutes(st->machine);
  st->restChanged = false;
  rememberRoutesLocked(st, 0);
  st->journal = journal;
  st->journalRows = 0;
  return true;
}

// Brings the remembered table up to date by replacing only its tail. With 98 rows kept of 100 and
// a table of 101, it cuts to 98 and appends the last 3. The first kept rows must be equal in both
// tables.
void ModelHost::rememberRoutesLocked(Locked& st, size_t kept) {
  const auto& routes = st->machine.routes;
  auto& saved = st->savedRoutes;
  saved.resize(std::min(kept, saved.size()));
  saved.insert(saved.end(), routes.begin() + static_cast<std::ptrdiff_t>(saved.size()), routes.end());
  // Gives memory back after a large table shrinks: with 100 rows, a capacity above 464 is
  // released.
  if (saved.capacity() > 4 * saved.size() + 64) saved.shrink_to_fit();
  st->machine.markRoutes();
}

// Picks the cheapest way to save: nothing, one journal line, or a new snapshot. The journal may
// grow to the number of routes or 256 rows, whichever is larger: with 100 routes and 200 rows
// written, a change of 57 rows makes 257 and forces a snapshot.
void ModelHost::saveStateLocked(Locked& st) {
  if (st->statePath.empty() || st->saveHolds > 0) return;
  if (st->restChanged) {
    // The flag says only that something may have changed. Comparing the encoded text avoids a new
    // file when the content is the same.
    if (encodeMachineButRoutes(st->machine) != st->savedRest) {
      (void)writeSnapshotLocked(st, st->journal + 1);
      return;
    }
    st->restChanged = false;
  }
  // Rows at the front known to be unchanged are skipped, so a small change at the end of a large
  // table stays cheap.
  const size_t kept = std::min(st->machine.routesUnchanged(), st->savedRoutes.size());
  auto delta = routeDelta(std::span<const ForwardRow>(st->savedRoutes).subspan(kept),
                          std::span<const ForwardRow>(st->machine.routes).subspan(kept));
  if (delta.empty()) return;
  // A journal longer than the table it changes is cheaper as a new file.
  if (st->journalRows + delta.size() > std::max<size_t>(st->machine.routes.size(), 256)) {
    (void)writeSnapshotLocked(st, st->journal + 1);
    return;
  }
  // The line carries the current generation, which ties it to the snapshot it extends.
  const std::string line = encodeRouteDelta(delta, st->journal);
  const std::string journalPath = st->statePath + kRouteJournalSuffix;
  int fd = ::open(journalPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  // One write: a death cuts the line at worst, and a cut line is ignored.
  bool ok = fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  if (fd >= 0) ::close(fd);
  // After a failed or short write, a snapshot with the next generation makes any partial line
  // irrelevant.
  if (!ok) {
    (void)writeSnapshotLocked(st, st->journal + 1);
    return;
  }
  // Moved forward only once the line is written, or the change would be missing from the next
  // delta.
  rememberRoutesLocked(st, kept);
  st->journalRows += delta.size();
}

// Construction and init are separate because shared_from_this works only once a shared_ptr owns
// the object.
std::shared_ptr<ModelHost> ModelHost::create(std::shared_ptr<Paths> paths, SimMachine initial) {
  std::shared_ptr<ModelHost> h(new ModelHost());
  h->init(std::move(paths), std::move(initial));
  return h;
}

void ModelHost::init(std::shared_ptr<Paths> paths, SimMachine initial) {
  {
    auto st = state_.lock();
    st->machine = std::move(initial);
    syncTcpipKeys(st->machine);
    st->machine.pending = {};
  }
  auto self = shared_from_this();
  auto host = std::make_shared<Host>();
  host->paths = paths;
  // The IP helper stores this reference weakly, so the host doesn't keep itself alive through it.
  host->ipHelper = std::make_shared<SimIpHelper>(self);
  host->processes = std::make_shared<SimProcessRunner>(self, paths);
  host->powerShell = std::make_shared<SimPowerShellFactory>(self);
  host->registry = std::make_shared<SimRegistry>(self, watches_);
  host->groupPolicy = std::make_shared<SimGroupPolicy>(self, watches_);
  host_ = host;
}

// A second fault for the same operation replaces the first. Command faults are appended instead,
// so an earlier one with a fitting prefix goes first.
void ModelHost::injectFault(const std::string& op, std::string error, int count) {
  state_.lock()->machine.faults[op] = SimMachine::Fault{std::move(error), count};
}

void ModelHost::injectCommandFault(std::string prefix, std::string output, int exitStatus, int count) {
  state_.lock()->machine.commandFaults.push_back({std::move(prefix), std::move(output), exitStatus, count, {}});
}

// Shares the entry type of command faults: the error takes the place of the output, the exit
// status is fixed at 1 and the output goes into the last field.
void ModelHost::injectPowerShellFault(std::string prefix, std::string error, int count, std::string output) {
  state_.lock()->machine.powerShellFaults.push_back({std::move(prefix), std::move(error), 1, count, std::move(output)});
}

void ModelHost::setPingTarget(IPv4 target, SimPingTarget t) {
  state_.lock()->machine.pingTargets[target] = t;
}

base::Status ModelHost::subscribeRouteChanges(base::Signal stop, std::function<void(const RouteChange&)> cb) {
  // The fault is taken under the state, but the subscription is made after that has ended.
  if (auto f = with([](SimMachine& m) { return m.takeFault("iphlp.NotifyRouteChange"); })) return std::unexpected(*f);
  notifier_->subscribe(std::move(stop), std::move(cb), {});
  return {};
}

base::Status ModelHost::subscribeInterfaceChanges(base::Signal stop, std::function<void(const InterfaceChange&)> cb) {
  if (auto f = with([](SimMachine& m) { return m.takeFault("iphlp.NotifyInterfaceChange"); }))
    return std::unexpected(*f);
  notifier_->subscribe(std::move(stop), {}, std::move(cb));
  return {};
}

// Sends the event straight to the subscribers; the machine's own routes are not touched.
void ModelHost::fireRouteChangeForTest(const RouteChange& c) { deliver(SimEvents{{c}, {}, {}}); }
void ModelHost::fireInterfaceChangeForTest(const InterfaceChange& c) { deliver(SimEvents{{}, {c}, {}}); }
void ModelHost::waitNotificationsDeliveredForTest() {
  notifier_->drain();
  watches_->drain();
}
void ModelHost::deliver(SimEvents events) {
  // Must come first: it moves out only the registry events, and the next line gives away the whole
  // struct.
  watches_->post(std::move(events.registryKeys));
  notifier_->post(std::move(events));
}

}  // namespace platform::winmodel

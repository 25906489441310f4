// The simulated WireGuard driver: adapters live in the machine state and
// appear to the IP helper like any other interface.
#include "platform/sim/wgdriver.h"

#include <algorithm>
#include <set>

namespace platform::sim {
namespace {

// A handle to one adapter, which it knows by LUID and not by pointer. Its device operations look
// the adapter up again through onAdapter, so they return an error once another handle has removed
// it or the machine is gone.
class SimWgAdapter : public WgAdapter {
 public:
  // An owning handle removes the adapter when closed; an opened one only
  // lets go of it.
  SimWgAdapter(std::weak_ptr<SimHost> host, Luid luid, bool owner)
      : host_(std::move(host)), luid_(luid), owner_(owner) {}
  // Does nothing more when the handle was closed by hand, because Close returns early the second
  // time.
  ~SimWgAdapter() override { (void)Close(); }

  Luid luid() const override { return luid_; }

  base::Status SetState(WgAdapterState s) override {
    return onAdapter("wg.SetAdapterState", [&](SimMachine& m, SimAdapter& a) -> base::Status {
      // Setting the state the adapter already has succeeds without a change notification.
      if (a.state != s) {
        a.state = s;
        m.interfaceChanged(NotificationType::Parameter, a);
      }
      return {};
    });
  }
  base::Result<WgAdapterState> GetState() override {
    WgAdapterState st{};
    auto r = onAdapter("wg.GetAdapterState", [&](SimMachine&, SimAdapter& a) -> base::Status {
      st = a.state;
      return {};
    });
    if (!r) return std::unexpected(r.error());
    return st;
  }
  // Merges the update with applyConfig, then rebuilds the link table from the peers that result,
  // so the link of a removed peer goes with it.
  base::Status SetConfiguration(const WgDeviceConfig& cfg) override {
    return onAdapter(
        "wg.SetConfiguration",
        [&](SimMachine&, SimAdapter& a) -> base::Status {
          // The endpoints alone: the allowed-IP lists may be long.
          std::map<WgKey, decltype(WgPeerConfig::endpoint)> before;
          // Has to be taken before applyConfig, which edits the peers in place.
          for (const auto& p : a.wgConfig.peers) before.emplace(p.publicKey, p.endpoint);
          applyConfig(a.wgConfig, cfg);
          // A peer that is new or moved to another endpoint starts afresh.
          std::map<WgKey, SimPeerLink> links;
          for (const auto& p : a.wgConfig.peers) {
            auto old = before.find(p.publicKey);
            auto link = a.links.find(p.publicKey);
            // Changing only the keepalive of a peer keeps its link, with the handshake time and
            // the read count; moving it from port 51820 to 51821 starts a new one.
            if (old != before.end() && old->second == p.endpoint && link != a.links.end())
              links[p.publicKey] = link->second;
            else
              links[p.publicKey] = SimPeerLink{std::chrono::system_clock::now(), 0};
          }
          a.links = std::move(links);
          return {};
        },
        /*deviceOnly=*/true);
  }
  base::Result<WgDeviceState> GetConfiguration() override {
    WgDeviceState out;
    auto r = onAdapter(
        "wg.GetConfiguration",
        [&](SimMachine& m, SimAdapter& a) -> base::Status {
          out = readConfig(a.wgConfig);
          // An adapter that is not up still reports its configuration, but no handshakes or
          // traffic.
          if (a.state != WgAdapterState::Up) return {};
          for (size_t i = 0; i < out.peers.size(); ++i) {
            // readConfig copies the peers in order, so one index names the same peer in both
            // lists.
            const auto& cfg = a.wgConfig.peers[i];
            auto link = a.links.find(cfg.publicKey);
            if (link == a.links.end() || !m.peerReachable(cfg)) continue;
            // One handshake when configured, then keepalive-sized traffic.
            ++link->second.reads;
            out.peers[i].lastHandshake = link->second.configuredAt;
            // Reading is what moves the counters: the first read of a link reports 124 bytes
            // received and 180 sent, the third 188 and 244. A peer that cannot be reached does not
            // advance.
            out.peers[i].rxBytes = 92 + 32 * link->second.reads;
            out.peers[i].txBytes = 148 + 32 * link->second.reads;
          }
          return {};
        },
        /*deviceOnly=*/true);
    if (!r) return std::unexpected(r.error());
    return out;
  }
  base::Status Close() override {
    auto h = host_.lock();
    // Closing twice, or after the machine is gone, is a success.
    if (!h || closed_) return {};
    // Set before the ownership check, so that a handle that was merely opened also refuses
    // operations from here on.
    closed_ = true;
    if (!owner_) return {};
    return h->with([&](SimMachine& m) -> base::Status {
      m.removeAdapter(luid_);
      return {};
    });
  }

 private:
  // The common path of the device operations: it refuses a closed handle, finds the adapter and
  // runs fn on it. With deviceOnly the machine is entered through withDevice instead of with.
  template <typename F>
  base::Status onAdapter(const std::string& op, F&& fn, bool deviceOnly = false) {
    auto h = host_.lock();
    if (!h || closed_) return base::fail("The handle is invalid.");
    auto body = [&](SimMachine& m) -> base::Status {
      // Taken before the adapter is looked up, so a scripted fault wins over a missing adapter.
      if (auto f = m.takeFault(op)) return std::unexpected(*f);
      auto it = m.adapters.find(luid_);
      if (it == m.adapters.end()) return base::fail("The system cannot find the file specified.");
      return fn(m, it->second);
    };
    return deviceOnly ? h->withDevice(body) : h->with(body);
  }

  std::weak_ptr<SimHost> host_;
  Luid luid_;
  bool owner_;
  bool closed_ = false;
};

}  // namespace

// Merges an update into the device. A field that is not set leaves the present value alone. Peers
// are matched by public key and handled in order, so a later entry sees what the earlier ones did.
void applyConfig(WgDeviceConfig& dev, const WgDeviceConfig& in) {
  if (in.privateKey) dev.privateKey = in.privateKey;
  if (in.listenPort) dev.listenPort = in.listenPort;
  if (in.firewallMark) dev.firewallMark = in.firewallMark;
  if (in.replacePeers) dev.peers.clear();
  for (const auto& p : in.peers) {
    auto it = std::find_if(dev.peers.begin(), dev.peers.end(),
                           [&](const WgPeerConfig& q) { return q.publicKey == p.publicKey; });
    if (p.remove) {
      // Removing a peer the device does not have is no error.
      if (it != dev.peers.end()) dev.peers.erase(it);
      continue;
    }
    if (it == dev.peers.end()) {
      if (p.updateOnly) continue;
      WgPeerConfig fresh;
      fresh.publicKey = p.publicKey;
      dev.peers.push_back(std::move(fresh));
      // The insertion may have moved the peers, so the iterator is taken anew.
      it = std::prev(dev.peers.end());
    }
    if (p.presharedKey) it->presharedKey = p.presharedKey;
    if (p.endpoint) it->endpoint = p.endpoint;
    if (p.persistentKeepalive) it->persistentKeepalive = p.persistentKeepalive;
    if (p.replaceAllowedIPs) it->allowedIPs.clear();
    // Allowed IPs route a prefix to one peer: one the peer holds already
    // stays as it is, one another peer holds moves here.
    // The update is small and the lists long: one pass over the lists, a
    // search in the update.
    std::vector<IPv4Prefix> incoming = p.allowedIPs;
    // binary_search needs sorted input. The sorting is done on a copy, because new prefixes are
    // appended below in the order of the update.
    std::sort(incoming.begin(), incoming.end());
    auto isIncoming = [&](const IPv4Prefix& a) { return std::binary_search(incoming.begin(), incoming.end(), a); };
    for (auto& other : dev.peers)
      if (&other != &*it) std::erase_if(other.allowedIPs, isIncoming);
    // Starts with the incoming prefixes the peer has already. The insert below then fails for
    // those and for repeats within the update: a peer with a, b that is given b, c, c ends up with
    // a, b, c.
    std::set<IPv4Prefix> held;
    for (const auto& a : it->allowedIPs)
      if (isIncoming(a)) held.insert(a);
    for (const auto& a : p.allowedIPs)
      if (held.insert(a).second) it->allowedIPs.push_back(a);
  }
}

// Fills in the configured values alone; handshake times and byte counts are added by
// GetConfiguration.
WgDeviceState readConfig(const WgDeviceConfig& dev) {
  WgDeviceState s;
  s.listenPort = dev.listenPort.value_or(0);
  for (const auto& p : dev.peers) {
    WgPeerState ps;
    ps.publicKey = p.publicKey;
    ps.endpoint = p.endpoint;
    ps.persistentKeepalive = p.persistentKeepalive.value_or(std::chrono::seconds{0});
    ps.allowedIPs = p.allowedIPs;
    s.peers.push_back(ps);
  }
  return s;
}

base::Result<WgAdapterPtr> SimWgDriver::CreateAdapter(const std::string& name, const std::string& tunnelType,
                                                      const Guid& guid) {
  auto h = host_.lock();
  if (!h) return base::fail("The device is not ready for use.");
  auto luid = h->with([&](SimMachine& m) -> base::Result<Luid> {
    if (auto f = m.takeFault("wg.CreateAdapter")) return std::unexpected(*f);
    if (name.empty() || name.size() > 127) return base::fail("The parameter is incorrect.");
    // Name and GUID must both be unused among all the adapters, including those that are not
    // WireGuard ones.
    for (const auto& [l, a] : m.adapters)
      if (a.name == name || a.guid == guid) return base::fail("Cannot create a file when that file already exists.");
    SimAdapter a;
    a.guid = guid;
    a.name = name;
    a.tunnelType = tunnelType;
    a.mtu = 65535;
    a.wireGuard = true;
    a.ifType = IfTypePropVirtual;
    a.ipv4Metric = 5;
    return m.addAdapter(std::move(a)).luid;
  });
  if (!luid) return std::unexpected(luid.error());
  // The handle owns the adapter, so a caller that drops the result removes the adapter again.
  return std::make_shared<SimWgAdapter>(host_, *luid, true);
}

base::Result<WgAdapterPtr> SimWgDriver::OpenAdapter(const std::string& name) {
  auto h = host_.lock();
  if (!h) return base::fail("The device is not ready for use.");
  auto luid = h->read([&](SimMachine& m) -> base::Result<Luid> {
    if (auto f = m.takeFault("wg.OpenAdapter")) return std::unexpected(*f);
    const SimAdapter* a = m.adapterByName(name);
    // An adapter of another kind with this name counts as not found.
    if (!a || !a->wireGuard) return base::fail("The system cannot find the file specified.");
    return a->luid;
  });
  if (!luid) return std::unexpected(luid.error());
  return std::make_shared<SimWgAdapter>(host_, *luid, false);
}

base::Result<uint32_t> SimWgDriver::RunningDriverVersion() {
  auto h = host_.lock();
  if (!h) return base::fail("The device is not ready for use.");
  return h->read([&](SimMachine& m) -> base::Result<uint32_t> {
    if (auto f = m.takeFault("wg.RunningDriverVersion")) return std::unexpected(*f);
    return m.wgDriverVersion;
  });
}

}  // namespace platform::sim

/*
 * Runs Windows-style commands against a model of the machine and carries their network changes
 * over to the real system. For each command, load refreshes the model and keeps a copy, the
 * interpreter changes the model, and finish compares the two and applies the difference through
 * the real IP helper. The Mirror's mutex covers that whole sequence, so a command must not call
 * Mirror::run again from inside. Failures to apply come back as text, which each wrapper turns
 * into its own kind of error.
 */
#include "platform/linux/host/mirror.h"

#include <algorithm>

#include <fmt/format.h>

namespace platform::linux_ {
namespace {

using winmodel::SimAdapter;
using winmodel::SimMachine;

// Interface index and protocol are not compared. The metric is, so changing it from 5 to 10 shows
// up as one route removed and one added.
bool sameRow(const ForwardRow& a, const ForwardRow& b) {
  return a.luid == b.luid && a.destination == b.destination && a.nextHop == b.nextHop && a.metric == b.metric;
}

// Rows of `from` that `other` lacks (as many times as they are missing).
std::vector<ForwardRow> missingFrom(const std::vector<ForwardRow>& from, std::vector<ForwardRow> other) {
  // Matches are consumed one for one: if `from` holds a route twice and `other` once, one copy is
  // returned. That is why `other` is taken by value.
  std::vector<ForwardRow> out;
  for (const auto& r : from) {
    auto it = std::find_if(other.begin(), other.end(), [&](const ForwardRow& o) { return sameRow(r, o); });
    if (it != other.end()) {
      other.erase(it);
      continue;
    }
    // Checked only after matching, so a local route still uses up its counterpart but is never
    // reported.
    if (r.protocol != winmodel::IpProtoLocal) out.push_back(r);
  }
  return out;
}

std::vector<std::string> texts(const std::vector<IPv4>& ips) {
  std::vector<std::string> out;
  for (const auto& ip : ips) out.push_back(ip.str());
  return out;
}

}  // namespace

bool NetworkEffects::empty() const {
  return addressesRemoved.empty() && addressesAdded.empty() && routesRemoved.empty() && routesAdded.empty() &&
         mtus.empty() && dns.empty();
}

NetworkEffects diffNetwork(const SimMachine& before, const SimMachine& after) {
  NetworkEffects e;
  for (const auto& [luid, b] : before.adapters) {
    auto it = after.adapters.find(luid);
    // Only adapters present on both sides are compared; one that appeared or vanished during the
    // command yields no address, MTU or DNS effects.
    if (it == after.adapters.end()) continue;
    const SimAdapter& a = it->second;
    // Called in both directions: before against after gives the removed addresses, after against
    // before the added ones.
    auto gone = [&](const std::vector<IPv4Prefix>& from, const std::vector<IPv4Prefix>& to, auto& into) {
      for (const auto& p : from)
        if (std::find(to.begin(), to.end(), p) == to.end()) into.push_back({luid, p});
    };
    gone(b.addresses, a.addresses, e.addressesRemoved);
    gone(a.addresses, b.addresses, e.addressesAdded);
    if (a.mtu != b.mtu) e.mtus.push_back({luid, a.mtu});
    // Any change to the three DNS fields sends the full new setting. Under DHCP the server list is
    // sent empty even if static servers are still stored.
    if (a.dnsFromDhcp != b.dnsFromDhcp || a.staticDns != b.staticDns || a.searchList != b.searchList)
      e.dns.push_back({a.guid, a.dnsFromDhcp ? std::vector<std::string>{} : texts(a.staticDns), a.searchList});
  }
  e.routesRemoved = missingFrom(before.routes, after.routes);
  e.routesAdded = missingFrom(after.routes, before.routes);
  return e;
}

// Adapters and routes are both read before the machine is touched, so a failure of either leaves
// its old network intact. The neighbour table is optional: if it can't be read, the ARP list ends
// up empty.
base::Status loadNetwork(IpHelper& ip, SimMachine& m) {
  auto adapters = ip.GetAdapters(GaaFlagIncludeAllInterfaces);
  if (!adapters) return std::unexpected(adapters.error());
  auto routes = ip.GetForwardTable();
  if (!routes) return std::unexpected(routes.error());
  auto neighbours = ip.GetNeighborTable();

  // Built afresh, so adapters that no longer exist drop out of the machine.
  std::map<Luid, SimAdapter> loaded;
  for (const auto& a : *adapters) {
    SimAdapter s;
    // The static and DHCP choice and the search list are carried over from the old entry, as
    // AdapterInfo has no such fields; the servers it reports go into dhcpDns below.
    if (auto old = m.adapters.find(a.luid); old != m.adapters.end()) {
      s.staticDns = old->second.staticDns;
      s.dnsFromDhcp = old->second.dnsFromDhcp;
      s.searchList = old->second.searchList;
    }
    s.luid = a.luid;
    s.ifIndex = a.ifIndex;
    s.guid = a.guid;
    s.name = a.friendlyName;
    s.ifType = a.ifType;
    s.flags = a.flags;
    s.operStatus = a.operStatus;
    s.ipv4Metric = a.ipv4Metric;
    s.mtu = a.mtu;
    s.addresses = a.unicastAddresses;
    s.physicalAddress = a.physicalAddress;
    s.dhcpDns = a.dnsServers;
    loaded.emplace(a.luid, std::move(s));
  }
  m.adapters = std::move(loaded);
  m.routes = std::move(*routes);
  m.routesReplaced();
  m.arp.clear();
  if (neighbours)
    for (const auto& n : *neighbours)
      m.arp.push_back(winmodel::SimArpEntry{n.ifIndex, n.address, n.physicalAddress, n.dynamic});
  // The logs would only grow: the commands are the service's log's to tell.
  m.commandLog.clear();
  m.powerShellLog.clear();
  m.pending = {};
  return {};
}

// A failed step is noted and the rest still run, so the real network may end up partly changed.
// Addresses come before routes because a new route's next hop may be reachable only through a new
// address. Removals come before additions, so a route whose metric changed is taken out before it
// is put back.
std::vector<std::string> applyEffects(IpHelper& ip, const NetworkEffects& e) {
  std::vector<std::string> failures;
  auto note = [&](const base::Status& r, const std::string& what) {
    if (!r) failures.push_back(fmt::format("{}: {}", what, r.error().text()));
  };
  for (const auto& a : e.addressesRemoved)
    note(ip.DeleteUnicastAddress(a.luid, a.prefix.addr), fmt::format("delete address {}", a.prefix.str()));
  for (const auto& a : e.addressesAdded)
    note(ip.CreateUnicastAddress(a.luid, a.prefix), fmt::format("add address {}", a.prefix.str()));
  for (const auto& r : e.routesRemoved)
    note(ip.DeleteRoute(r), fmt::format("delete route {} via {}", r.destination.str(), r.nextHop.str()));
  for (const auto& r : e.routesAdded)
    note(ip.CreateRoute(r), fmt::format("add route {} via {}", r.destination.str(), r.nextHop.str()));
  for (const auto& m : e.mtus) {
    // The current row is read first so that writing the MTU back leaves the interface's other
    // settings as they were.
    auto row = ip.GetInterfaceRow(m.luid);
    if (!row) {
      note(std::unexpected(row.error()), "mtu");
      continue;
    }
    row->nlMtu = m.mtu;
    note(ip.SetInterfaceRow(*row), fmt::format("mtu {}", m.mtu));
  }
  for (const auto& d : e.dns) note(ip.SetInterfaceDnsSettings(d.guid, d.servers, d.searchList), "dns servers");
  return failures;
}

// Returns a copy of the machine as the baseline for finish. If loading fails, the command still
// runs on the network the machine last had, and the comparison still shows only what that command
// changed.
SimMachine Mirror::load() {
  return machine_->with([&](SimMachine& m) {
    if (auto r = loadNetwork(*ip_, m); !r) fmt::print(stderr, "linux host: cannot read the network: {}\n", r.error().text());
    return m;
  });
}

std::string Mirror::finish(const SimMachine& before) {
  // The comparison runs inside with(), but the effects are applied after it returns, so slow
  // system calls are made outside that access.
  auto effects = machine_->with([&](SimMachine& m) { return diffNetwork(before, m); });
  if (effects.empty()) return {};
  auto failures = applyEffects(*ip_, effects);
  std::string text;
  for (const auto& f : failures) text += (text.empty() ? "" : "\r\n") + f;
  return text;
}

base::Result<ProcessOutput> MirrorProcessRunner::Run(const std::string& program,
                                                     const std::vector<std::string>& args) {
  std::string failure;
  auto out = mirror_->run([&] { return interpreter_->Run(program, args); }, &failure);
  // The interpreter said yes, the real network said no: the command failed.
  if (out && !failure.empty() && out->exitStatus == 0) return ProcessOutput{failure + "\r\n", 1};
  return out;
}

base::Status MirrorIpHelper::SetInterfaceDnsSettings(const Guid& guid, const std::vector<std::string>& servers,
                                                     const std::vector<std::string>& searchList) {
  std::string failure;
  // The model goes first: if it refuses, the real settings are not touched by this call. If its
  // settings changed, the mirror has already applied them by the time run returns.
  auto r = mirror_->run([&] { return data_->SetInterfaceDnsSettings(guid, servers, searchList); }, &failure);
  if (!r) return r;
  if (!failure.empty()) return base::fail(failure);
  // Also where the machine had these settings already and the file does
  // not (a run that was killed): taking and restoring repeat harmlessly.
  return real_->SetInterfaceDnsSettings(guid, servers, searchList);
}

namespace {

class MirrorPowerShellSession : public PowerShellSession {
 public:
  MirrorPowerShellSession(std::shared_ptr<Mirror> mirror, std::unique_ptr<PowerShellSession> inner)
      : mirror_(std::move(mirror)), inner_(std::move(inner)) {}
  // The mirror is held for one command, not for the session, so commands from other callers can
  // run in between. If applying fails, the error also carries the command's output.
  PowerShellResult Execute(const std::string& command) override {
    std::string failure;
    auto out = mirror_->run([&] { return inner_->Execute(command); }, &failure);
    if (out && !failure.empty()) return std::unexpected(PowerShellError{base::Error(failure), *out});
    return out;
  }
  void Exit() override { inner_->Exit(); }

 private:
  std::shared_ptr<Mirror> mirror_;
  std::unique_ptr<PowerShellSession> inner_;
};

}  // namespace

// Starting a session bypasses the mirror; only the commands executed in it are mirrored.
base::Result<std::unique_ptr<PowerShellSession>> MirrorPowerShellFactory::Start() {
  auto inner = interpreter_->Start();
  if (!inner) return std::unexpected(inner.error());
  return std::unique_ptr<PowerShellSession>(std::make_unique<MirrorPowerShellSession>(mirror_, std::move(*inner)));
}

}  // namespace platform::linux_

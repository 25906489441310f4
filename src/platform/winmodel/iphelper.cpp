/*
 * Answers IP helper calls from a simulated machine instead of the operating system. Operations
 * that change the machine go through call and lookups through read; both turn the weak host
 * reference into a strong one, let an injected fault end the operation, and then run the body on
 * the machine. The bodies check their input before they edit anything, and leave the queuing of
 * change events to the machine's own methods. Subscriptions and holds go straight to the host.
 */
#include "platform/winmodel/iphelper.h"

#include <algorithm>

namespace platform::winmodel {

// The fault is looked up before the body runs, so an injected failure leaves adapters and routes
// as they were. A body passed with routesOnly must keep to the routes, as the host then takes a
// different path for it.
template <typename R, typename F>
R SimIpHelper::call(const char* op, F&& fn, bool routesOnly) {
  // The strong reference keeps the host alive until the body has returned.
  auto h = host_.lock();
  if (!h) return base::fail("The device is not ready for use.");
  auto body = [&](SimMachine& m) -> R {
    if (auto f = m.takeFault(std::string("iphlp.") + op)) return std::unexpected(*f);
    return fn(m);
  };
  return routesOnly ? h->withRoutes(body) : h->with(body);
}

// Even a lookup gets a mutable machine, because a fault that fires is counted down.
template <typename R, typename F>
R SimIpHelper::read(const char* op, F&& fn) {
  auto h = host_.lock();
  if (!h) return base::fail("The device is not ready for use.");
  return h->read([&](SimMachine& m) -> R {
    if (auto f = m.takeFault(std::string("iphlp.") + op)) return std::unexpected(*f);
    return fn(m);
  });
}

// Returns null when the host is gone, and such a token holds nothing back.
std::shared_ptr<void> SimIpHelper::HoldChanges() {
  auto h = host_.lock();
  return h ? h->holdSaves() : nullptr;
}

// The flags argument is ignored, so each adapter is reported with the same set of fields whatever
// the caller asks for.
base::Result<std::vector<AdapterInfo>> SimIpHelper::GetAdapters(uint32_t) {
  using R = base::Result<std::vector<AdapterInfo>>;
  return read<R>("GetAdapters", [](SimMachine& m) -> R {
    std::vector<const SimAdapter*> sorted;
    for (const auto& [luid, a] : m.adapters) sorted.push_back(&a);
    // The map is keyed by LUID, so the pointers are sorted to list the adapters by ascending
    // interface index.
    std::sort(sorted.begin(), sorted.end(), [](auto* x, auto* y) { return x->ifIndex < y->ifIndex; });
    std::vector<AdapterInfo> out;
    for (const auto* a : sorted) {
      AdapterInfo i;
      i.luid = a->luid;
      i.ifIndex = a->ifIndex;
      i.guid = a->guid;
      i.adapterName = a->guid.str();
      i.friendlyName = a->name;
      i.ifType = a->ifType;
      i.flags = a->flags;
      i.operStatus = a->effectiveOperStatus();
      i.ipv4Metric = a->ipv4Metric;
      i.mtu = a->mtu;
      i.unicastAddresses = a->addresses;
      for (const auto& r : m.routes)
        if (r.luid == a->luid && r.destination.bits == 0 && r.nextHop != IPv4{}) i.gateways.push_back(r.nextHop);
      i.dnsServers = a->dnsServers();
      i.physicalAddress = a->physicalAddress;
      out.push_back(std::move(i));
    }
    return out;
  });
}

base::Result<IpInterfaceRow> SimIpHelper::GetInterfaceRow(Luid luid) {
  using R = base::Result<IpInterfaceRow>;
  return read<R>("GetInterfaceRow", [&](SimMachine& m) -> R {
    auto* a = m.adapterByLuid(luid);
    if (!a) return base::fail(kErrNotFound);
    return IpInterfaceRow{a->luid, a->ifIndex, a->mtu, a->ipv4Metric, a->useAutomaticMetric};
  });
}

// Both checks come before the first write, so a refused row changes nothing.
base::Status SimIpHelper::SetInterfaceRow(const IpInterfaceRow& row) {
  return call<base::Status>("SetInterfaceRow", [&](SimMachine& m) -> base::Status {
    // Like SetIpInterfaceEntry, the LUID wins over the index.
    auto* a = row.luid ? m.adapterByLuid(row.luid) : m.adapterByIndex(row.ifIndex);
    if (!a) return base::fail(kErrNotFound);
    if (row.nlMtu < 576) return base::fail(kErrInvalidParameter);  // the IPv4 minimum
    a->mtu = row.nlMtu;
    a->useAutomaticMetric = row.useAutomaticMetric;
    // With an automatic metric, row.metric is ignored and the adapter keeps its previous number.
    if (!row.useAutomaticMetric) a->ipv4Metric = row.metric;
    m.interfaceChanged(NotificationType::Parameter, *a);
    return {};
  });
}

// Hands out a copy of the table, in table order, so later route changes don't show in it.
base::Result<std::vector<ForwardRow>> SimIpHelper::GetForwardTable() {
  using R = base::Result<std::vector<ForwardRow>>;
  return read<R>("GetForwardTable", [](SimMachine& m) -> R { return m.routes; });
}

namespace {

// A zero LUID counts as not given and the index decides. The result is null for an unknown
// interface.
SimAdapter* routeInterface(SimMachine& m, const ForwardRow& row) {
  return row.luid ? m.adapterByLuid(row.luid) : m.adapterByIndex(row.ifIndex);
}

// Metric and protocol are not part of a route's identity, so rows that differ only in those are
// the same route.
bool sameRoute(const ForwardRow& a, const ForwardRow& b) {
  return a.luid == b.luid && a.destination == b.destination && a.nextHop == b.nextHop;
}

}  // namespace

base::Status SimIpHelper::CreateRoute(const ForwardRow& in) {
  constexpr bool kRoutesOnly = true;
  return call<base::Status>("CreateRoute", [&](SimMachine& m) -> base::Status {
    auto* a = routeInterface(m, in);
    if (!a) return base::fail(kErrNotFound);
    // Host bits in the destination are refused, as CreateIpForwardEntry2 does.
    if (in.destination.masked() != in.destination) return base::fail(kErrInvalidParameter);
    ForwardRow row = in;
    // Both identifiers are filled in from the adapter, as the stored row is later matched by LUID
    // even if the caller gave only an index.
    row.luid = a->luid;
    row.ifIndex = a->ifIndex;
    // The same destination and next hop with another metric still counts as a duplicate.
    if (m.hasRoute(row.luid, row.destination, row.nextHop)) return base::fail(kErrExists);
    m.addRoute(row);
    return {};
  }, kRoutesOnly);
}

// The answers are in the order of the rows. An unknown interface gives false for its row rather
// than an error, whereas an injected fault fails the whole batch.
base::Result<std::vector<bool>> SimIpHelper::HasRoutes(const std::vector<ForwardRow>& rows) {
  using R = base::Result<std::vector<bool>>;
  // The lookups of one row each, under one hold of the machine.
  return read<R>("GetIpForwardEntry2", [&](SimMachine& m) -> R {
    std::vector<bool> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
      auto* a = routeInterface(m, row);
      out.push_back(a && m.hasRoute(a->luid, row.destination, row.nextHop));
    }
    return out;
  });
}

base::Status SimIpHelper::DeleteRoute(const ForwardRow& in) {
  constexpr bool kRoutesOnly = true;
  return call<base::Status>("DeleteRoute", [&](SimMachine& m) -> base::Status {
    auto* a = routeInterface(m, in);
    if (!a) return base::fail(kErrNotFound);
    ForwardRow row = in;
    // sameRoute compares LUIDs, so a row that names its interface by index needs this to match.
    row.luid = a->luid;
    // The predicate stops matching after its first hit, so a table that holds the same route twice
    // loses one copy per call.
    bool first = true;
    size_t n = m.removeRoutesIf([&](const ForwardRow& r) {
      if (!first || !sameRoute(r, row)) return false;
      first = false;
      return true;
    });
    if (n == 0) return base::fail(kErrNotFound);
    return {};
  }, kRoutesOnly);
}

base::Result<Luid> SimIpHelper::IndexToLuid(uint32_t ifIndex) {
  using R = base::Result<Luid>;
  return read<R>("IndexToLuid", [&](SimMachine& m) -> R {
    auto* a = m.adapterByIndex(ifIndex);
    if (!a) return base::fail(kErrNotFound);
    return a->luid;
  });
}

base::Result<uint32_t> SimIpHelper::LuidToIndex(Luid luid) {
  using R = base::Result<uint32_t>;
  return read<R>("LuidToIndex", [&](SimMachine& m) -> R {
    auto* a = m.adapterByLuid(luid);
    if (!a) return base::fail(kErrNotFound);
    return a->ifIndex;
  });
}

base::Result<Guid> SimIpHelper::LuidToGuid(Luid luid) {
  using R = base::Result<Guid>;
  return read<R>("LuidToGuid", [&](SimMachine& m) -> R {
    auto* a = m.adapterByLuid(luid);
    if (!a) return base::fail(kErrNotFound);
    return a->guid;
  });
}

base::Result<Luid> SimIpHelper::GuidToLuid(const Guid& guid) {
  using R = base::Result<Luid>;
  return read<R>("GuidToLuid", [&](SimMachine& m) -> R {
    auto* a = m.adapterByGuid(guid);
    if (!a) return base::fail(kErrNotFound);
    return a->luid;
  });
}

// Replaces servers and search list together; an empty search list clears the old one.
base::Status SimIpHelper::SetInterfaceDnsSettings(const Guid& guid, const std::vector<std::string>& servers,
                                                  const std::vector<std::string>& searchList) {
  return call<base::Status>("SetInterfaceDnsSettings", [&](SimMachine& m) -> base::Status {
    auto* a = m.adapterByGuid(guid);
    if (!a) return base::fail(kErrNotFound);
    // Parsed into a separate list first, so one bad address at the end leaves the adapter's DNS
    // settings untouched.
    std::vector<IPv4> parsed;
    for (const auto& s : servers) {
      auto ip = IPv4::parse(s);
      if (!ip) return base::fail(kErrInvalidParameter);
      parsed.push_back(*ip);
    }
    a->staticDns = parsed;
    // An empty server list hands DNS back to the DHCP servers; a single entry is enough to make it
    // static.
    a->dnsFromDhcp = parsed.empty();
    a->searchList = searchList;
    return {};
  });
}

// Doesn't go through call, since the host tests the fault for this operation itself and call would
// test it a second time.
base::Status SimIpHelper::NotifyRouteChange(base::Signal stop, std::function<void(const RouteChange&)> cb) {
  auto h = host_.lock();
  if (!h) return base::fail("The device is not ready for use.");
  return h->subscribeRouteChanges(std::move(stop), std::move(cb));
}

base::Status SimIpHelper::NotifyInterfaceChange(base::Signal stop, std::function<void(const InterfaceChange&)> cb) {
  auto h = host_.lock();
  if (!h) return base::fail("The device is not ready for use.");
  return h->subscribeInterfaceChanges(std::move(stop), std::move(cb));
}

}  // namespace platform::winmodel

/*
 * Reads the host's adapters and forwarding table to find the IPv4 default route, and changes
 * routes and interface addresses. getGWInfo combines the default route with its interface's
 * addresses in one record, which configureRouteToDnsServer uses to choose the next hop for a DNS
 * server. Route changes go two ways: rows through the IP helper, and the `route` program, which
 * works by destination text. Nothing read from the host is kept between calls, so a GWInfo is a
 * snapshot that goes stale when the default route moves.
 */
#include "service/routing/routes.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <ranges>

#include "base/log.h"

namespace service {

using platform::IPv4;
using platform::IPv4Prefix;

// Keyed by LUID because forwarding rows name their interface by it, so GetWindowsDefault can look
// up a row's adapter directly. Should a LUID occur twice, the first adapter stays, as emplace does
// not overwrite.
base::Result<std::map<platform::Luid, platform::AdapterInfo>> Routes::getInterfaces(
    uint32_t gaaFlags, const std::function<bool(const platform::AdapterInfo&)>& keep) {
  if (!host_->ipHelper) return base::fail("no IP helper on this host");
  auto adapters = host_->ipHelper->GetAdapters(gaaFlags);
  if (!adapters) return std::unexpected(adapters.error());
  std::map<platform::Luid, platform::AdapterInfo> kept;
  for (const auto& a : *adapters)
    if (keep(a)) kept.emplace(a.luid, a);
  return kept;
}

// Chooses among the rows with prefix length 0 whose adapter is up, has IPv4 enabled and is not a
// loopback. The lowest sum of route metric and interface metric wins: 0 + 25 beats 1 + 35. On
// equal sums the row that comes first in the table stays.
base::Result<std::pair<platform::AdapterInfo, std::string>> Routes::GetWindowsDefault() {
  auto interfaces = getInterfaces(platform::GaaFlagIncludeAllInterfaces, [](const platform::AdapterInfo& a) {
    return a.ifType != platform::IfTypeSoftwareLoopback && (a.flags & platform::AdapterFlagIpv4Enabled) &&
           a.operStatus == platform::IfOperStatusUp;
  });
  if (!interfaces) return std::unexpected(interfaces.error());
  const auto& kept = *interfaces;
  // getInterfaces has already failed if the host has no IP helper, so the pointer can be used
  // without another test.
  auto table = host_->ipHelper->GetForwardTable();
  if (!table) return std::unexpected(table.error());
  const platform::ForwardRow* best = nullptr;
  uint32_t bestCost = 0;
  for (const auto& row : *table) {
    if (row.destination.bits != 0) continue;
    auto it = kept.find(row.luid);
    if (it == kept.end()) continue;
    uint32_t cost = row.metric + it->second.ipv4Metric;  // wraps like the unsigned sum it is
    if (!best || cost < bestCost) {
      best = &row;
      bestCost = cost;
    }
  }
  if (!best) return base::fail("failed to find the default route");
  // The lookup cannot miss, since only rows with a kept adapter become `best`. `best` points into
  // `table`, so the adapter and the gateway text are copied out before the table goes.
  return std::make_pair(kept.at(best->luid), best->nextHop.str());
}

// Turns the interface index into decimal text, the form that getInterfaceAddr parses back.
base::Result<DefaultRoute> Routes::defaultRoute() {
  auto d = GetWindowsDefault();
  if (!d) return std::unexpected(d.error());
  DefaultRoute r{std::to_string(d->first.ifIndex), d->second, d->first.luid};
  LOG_INFO("default route is ifidx:{}, gwip:{}, luid:{}", r.ifIndex, r.gateway, r.luid);
  return r;
}

// Needs an IP helper on the host; getGWInfo gets here only after defaultRoute has already used it.
// The result may be an empty list, which is not an error.
base::Result<std::vector<IPv4Prefix>> Routes::getInterfaceAddr(const std::string& ifIndex) {
  uint32_t idx = 0;
  // The whole text must be a number that fits 32 bits: "", "12a", "-1" and "4294967296" are all
  // refused.
  auto [p, ec] = std::from_chars(ifIndex.data(), ifIndex.data() + ifIndex.size(), idx);
  if (ifIndex.empty() || ec != std::errc{} || p != ifIndex.data() + ifIndex.size())
    return base::fail(fmt::format("invalid interface index:{}, err:strconv.Atoi: parsing \"{}\": invalid syntax",
                                  ifIndex, ifIndex));
  auto adapters = host_->ipHelper->GetAdapters(platform::GaaFlagIncludeAllInterfaces);
  if (!adapters) {
    LOG_WARN("failed to find interface {}: {}", ifIndex, adapters.error());
    return std::unexpected(adapters.error());
  }
  auto it = std::find_if(adapters->begin(), adapters->end(), [&](const auto& a) { return a.ifIndex == idx; });
  if (it == adapters->end()) {
    auto err = base::Error("route ip+net: no such network interface");
    LOG_WARN("failed to find interface {}: {}", ifIndex, err);
    return std::unexpected(err);
  }
  std::vector<IPv4Prefix> out;
  // The first octet sits in the top byte of the value, so this drops every address that starts
  // with 127.
  for (const auto& a : it->unicastAddresses)
    if ((a.addr.value >> 24) != 127) out.push_back(a);
  LOG_INFO("netipAddrs is [{}]", fmt::join(out | std::views::transform([](const IPv4Prefix& p) { return p.str(); }), " "));
  return out;
}

// The adapters are listed twice, once for the default route and once for its addresses. An
// interface that disappears in between therefore gives an error, not a half-filled record.
base::Result<GWInfo> Routes::getGWInfo() {
  auto d = defaultRoute();
  if (!d) return std::unexpected(d.error());
  auto addrs = getInterfaceAddr(d->ifIndex);
  if (!addrs) return std::unexpected(addrs.error());
  GWInfo g;
  g.ip = d->gateway;
  g.ifIndex = d->ifIndex;
  g.luid = d->luid;
  g.ifAddrs = *addrs;
  LOG_INFO("gateway information {}", g);
  return g;
}

// The mask covers the single address, so no wider subnet comes with it. With the runner from
// NetshNew this blocks until the address is listed or the wait limit has passed, and an address
// that is already there counts as success.
base::Status Routes::configureIPAddress(const std::string& addr, const std::string& family, const std::string& ifName) {
  if (addr.empty()) return base::fail("ip address is empty");
  std::vector<std::string> args = {"interface", family, "add", "address", "name=" + ifName, "address=" + addr,
                                   "255.255.255.255"};
  auto present = netsh_->EnsureIPAddress(args, ifName, addr);
  if (!present) return std::unexpected(present.error());
  return {};
}

// createRoute's answer is not passed on, so success here means that both texts parsed. A caller
// that must know whether the row was made calls routeRow and createRoute itself.
base::Status Routes::addRoute(platform::Luid luid, const std::string& destination, const std::string& nextHop) {
  auto row = routeRow(luid, destination, nextHop);
  if (!row) return std::unexpected(row.error());
  createRoute(*row);
  return {};
}

base::Result<platform::ForwardRow> Routes::routeRow(platform::Luid luid, const std::string& destination,
                                                    const std::string& nextHop) {
  auto dst = IPv4Prefix::parse(destination);
  // The slash is looked for separately, so a bare address is refused whatever the parser makes of
  // it; the error text then tells a missing slash from a bad prefix.
  if (!dst || destination.find('/') == std::string::npos) {
    auto err = base::errorf("netip.ParsePrefix(\"{}\"): no '/'", destination);
    if (destination.find('/') != std::string::npos) err = base::errorf("netip.ParsePrefix(\"{}\"): bad prefix", destination);
    LOG_ERROR("failed to parse destination ip while adding route, ip:{} next hop:{}, err:{}", destination, nextHop, err);
    return std::unexpected(err);
  }
  auto hop = IPv4::parse(nextHop);
  if (!hop) {
    auto err = base::errorf("ParseAddr(\"{}\"): unable to parse IP", nextHop);
    LOG_ERROR("failed to parse next hop ip while adding route, ip:{} next hop:{}, err:{}", destination, nextHop, err);
    return std::unexpected(err);
  }
  platform::ForwardRow row;
  row.luid = luid;
  row.destination = dst->masked();
  row.nextHop = *hop;
  row.metric = 1;
  // A LUID that cannot be resolved does not fail the row: the index keeps its default, and the
  // LUID still names the interface.
  if (host_->ipHelper)
    if (auto idx = host_->ipHelper->LuidToIndex(luid)) row.ifIndex = *idx;
  return row;
}

// False also covers a failed query or a missing IP helper, so it does not prove that the row is
// absent.
bool Routes::hasRoute(const platform::ForwardRow& row) {
  if (!host_->ipHelper) return false;
  auto present = host_->ipHelper->HasRoutes({row});
  return present && present->front();
}

bool Routes::createRoute(const platform::ForwardRow& row) {
  std::string destination = row.destination.str(), nextHop = row.nextHop.str();
  // The explicit Status gives both branches one type, so a missing IP helper ends in the same
  // warning as a refused row.
  auto r = host_->ipHelper ? host_->ipHelper->CreateRoute(row) : base::Status(base::fail("no IP helper on this host"));
  if (!r) {
    LOG_WARN("adding route for ip:{} next hop:{}, err:{}", destination, nextHop, r.error());
    return false;
  }
  LOG_INFO("route for destination ip:{} next hop:{} added", destination, nextHop);
  return true;
}

base::Status Routes::deleteRoute(const platform::ForwardRow& row) {
  if (!host_->ipHelper) return base::fail("no IP helper on this host");
  return host_->ipHelper->DeleteRoute(row);
}

// Passes the text to the `route` program unparsed. On a nonzero exit status the error carries the
// program's output, since that is the only place where its reason appears.
base::Status Routes::delRoute(const std::string& destination) {
  std::vector<std::string> args = {"DELETE", destination};
  LOG_INFO("del route: route {}", fmt::join(args, " "));
  auto r = host_->processes ? host_->processes->Run("route", args)
                            : base::Result<platform::ProcessOutput>(base::fail("exec: \"route\": executable file not found"));
  if (!r || r->exitStatus != 0) {
    auto err = r ? base::errorf("exit status {}: {}", r->exitStatus, r->output) : r.error();
    LOG_ERROR("del route failed, destip: {} err: {}", destination, err);
    return std::unexpected(err);
  }
  return {};
}

// CHANGE modifies a route that is already in the table; it does not add one.
base::Status Routes::updateRouteViaGW(const std::string& destination, const std::string& gateway) {
  std::vector<std::string> args = {"CHANGE", destination, gateway};
  LOG_INFO("change routes via gateway,  route {}", fmt::join(args, " "));
  auto r = host_->processes ? host_->processes->Run("route", args)
                            : base::Result<platform::ProcessOutput>(base::fail("exec: \"route\": executable file not found"));
  if (!r) return base::fail(fmt::format("add host specific route failed, err:{}, output:{}", r.error(), ""));
  if (r->exitStatus != 0)
    return base::fail(fmt::format("add host specific route failed, err:exit status {}, output:{}", r->exitStatus,
                                  r->output));
  return {};
}

// Text that is neither an IPv4 nor an IPv6 address gives false, just as loopback does, but without
// a log line. Any IPv4 address starting with 127 counts as loopback, and for IPv6 only ::1.
bool Routes::isRouteForDnsServerRequired(const std::string& server) {
  in6_addr v6{};
  auto v4 = IPv4::parse(server);
  if (!v4 && ::inet_pton(AF_INET6, server.c_str(), &v6) != 1) return false;
  bool loopback = v4 ? (v4->value >> 24) == 127 : IN6_IS_ADDR_LOOPBACK(&v6);
  if (loopback) {
    LOG_INFO("dns server is loopback ip:{}", server);
    return false;
  }
  return true;
}

std::string Routes::deriveRouteActionToDnsServer(const std::string& server, const std::vector<IPv4Prefix>& ifAddrs,
                                                 const std::string& gateway) {
  if (!isRouteForDnsServerRequired(server)) {
    LOG_INFO("skip the route for dns server");
    return "skip";
  }
  if (server == gateway) {
    LOG_INFO("gateway and dns server are same");
    return "gw";
  }
  if (auto ip = IPv4::parse(server)) {
    for (const auto& a : ifAddrs) {
      if (a.contains(*ip)) {
        LOG_INFO("dns server:{} is in the same subnet as the primary interface:{}", server, a.str());
        return "local";
      }
    }
  }
  return "gw";
}

// Returns nothing: a route that could not be made shows up only in the log.
void Routes::configureRouteToDnsServer(const std::string& server, const GWInfo& gw, const RouteAdder& adder) {
  LOG_INFO("configure route for remote dns server, {}", server);
  // This lambda hides the member function of the same name, hence the `this->` inside it.
  auto addRoute = [&](platform::Luid luid, const std::string& dest, const std::string& hop) {
    return adder ? adder(luid, dest, hop) : this->addRoute(luid, dest, hop);
  };
  std::string action = deriveRouteActionToDnsServer(server, gw.ifAddrs, gw.ip);
  if (action == "skip") return;
  if (action == "local") {
    // "local" is returned only after a match in this list, so the test just guards the [0] below.
    if (gw.ifAddrs.empty()) {
      LOG_ERROR("failed to configure local route to dns server, missing interface address");
      return;
    }
    // A server in the interface's own subnet is reached directly, so the next hop is the
    // interface's first address and not the gateway.
    if (auto r = addRoute(gw.luid, server + "/32", gw.ifAddrs[0].addr.str()); !r)
      LOG_ERROR("failed to configure local route for dns server:{}, gateway:{},  err:{}", server, gw, r.error());
    else
      LOG_INFO("configure local route for dns server, {}", server);
    return;
  }
  if (action == "gw") {
    if (auto r = addRoute(gw.luid, server + "/32", gw.ip); !r)
      LOG_ERROR("failed to configure route via gateway for dns server:{}, gateway:{}, err:{}", server, gw, r.error());
    else
      LOG_INFO("configure route through gateway for remote dns server, {}", server);
    return;
  }
  LOG_ERROR("failed to configure route to dns server:{}, err:unknown route action", server);
}

// Applies the same test as the configuring side, so a server that got no route for being loopback
// causes no deletion. The route is removed by destination, whatever next hop it has.
void Routes::deleteRouteToDnsServer(const std::string& server) {
  if (!isRouteForDnsServerRequired(server)) {
    LOG_INFO("skip route deletion to dns server on loopback interface");
    return;
  }
  if (auto r = delRoute(server + "/32"); !r)
    LOG_ERROR("failed to delete exclude route for primary dns server:{}, err:{}", server, r.error());
}

// Goes on after a failure, so one row that cannot be deleted does not keep the others. Success
// means that no deletion failed, which includes finding no rows for the interface. Works from the
// table as read at the start; routes added during the loop stay. Needs an IP helper on the host.
base::Status Routes::flushRoutes(platform::Luid luid) {
  auto table = host_->ipHelper->GetForwardTable();
  if (!table) return std::unexpected(table.error());
  base::Status last;
  for (const auto& row : *table) {
    if (row.luid != luid) continue;
    if (auto r = host_->ipHelper->DeleteRoute(row); !r) last = r;
  }
  return last;
}

}  // namespace service

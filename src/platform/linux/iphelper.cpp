/*
 * Answers Windows-style IP helper calls from the kernel's own tables and turns changes into
 * rtnetlink requests. Lookups and changes that name an interface by LUID or GUID first take a
 * fresh snapshot of the links and search it; no table is kept between calls, so an interface made
 * again is found under its new index. Identifiers run one way, from name to hash, so finding an
 * interface means computing the identifier of the links listed until one fits. Changes then go out
 * on a newly opened socket. Subscriptions run on watcher threads, which the destructor stops.
 */
#include "platform/linux/iphelper.h"

#include <linux/if.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <net/if_arp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cstring>

#include "platform/fd.h"

namespace platform::linux_ {
namespace {

constexpr const char* kErrNotFound = "Element not found.";

// The zero byte separates label from name, and the label gives one name two unrelated hashes, one
// for the LUID and one for the GUID. The result depends on nothing but these bytes, so changing
// the text built here changes the identifiers of existing interfaces.
std::array<uint8_t, 32> digest(std::string_view what, const std::string& name) {
  std::string text = std::string(what) + '\0' + name;
  std::array<uint8_t, 32> d{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d.data());
  return d;
}

}  // namespace

Luid InterfaceIds::luid(const std::string& name, uint32_t ifType) const {
  auto d = digest("luid", name);
  Luid h = 0;
  // Packs the first six hash bytes with d[0] highest, in bits 40 to 47, which leaves the top 16
  // bits for the type. A tun device, type 53, gets a LUID that starts with 0x0035.
  for (int i = 0; i < 6; ++i) h = (h << 8) | d[static_cast<size_t>(i)];
  return (Luid{ifType & 0xffff} << 48) | h;
}

Guid InterfaceIds::guid(const std::string& name) const {
  {
    // The inner block drops the lock before the hash is computed; only the lookup needs it.
    auto requested = requested_.lock();
    if (auto it = requested->find(name); it != requested->end()) return it->second;
  }
  auto d = digest("guid", name);
  Guid g;
  std::copy_n(d.begin(), 16, g.bytes.begin());
  return g;
}

// Replaces an earlier GUID of the same name. It takes effect for lookups from then on, so it has
// to run before others ask for the adapter's GUID, or they hold the hashed one.
void InterfaceIds::setGuid(const std::string& name, const Guid& guid) {
  (*requested_.lock())[name] = guid;
}

// The result becomes part of the LUID, so mapping a hardware type differently gives its interfaces
// new LUIDs.
uint32_t ifTypeOf(uint16_t arphrd) {
  switch (arphrd) {
    case ARPHRD_LOOPBACK:
      return IfTypeSoftwareLoopback;
    case ARPHRD_ETHER:
      return IfTypeEthernetCsmacd;
    case ARPHRD_NONE:  // tun devices: WireGuard
      return IfTypePropVirtual;
    default:
      return IfTypeOther;
  }
}

// The tables as one call sees them. `routes` is empty both when there are none and when the
// snapshot was taken without them.
struct LinuxIpHelper::Snapshot {
  std::vector<LinkInfo> links;
  std::vector<AddressInfo> addresses;
  std::vector<RouteInfo> routes;
  // The pointer leads into `links`, so it holds only while the snapshot lives and the vector is
  // unchanged. Null means that no link listed has this index.
  const LinkInfo* byIndex(uint32_t i) const {
    auto it = std::find_if(links.begin(), links.end(), [&](const LinkInfo& l) { return l.index == i; });
    return it == links.end() ? nullptr : &*it;
  }
  bool hasAddress(uint32_t index, IPv4 a) const {
    return std::any_of(addresses.begin(), addresses.end(),
                       [&](const AddressInfo& x) { return x.index == index && x.prefix.addr == a; });
  }
};

LinuxIpHelper::LinuxIpHelper(std::shared_ptr<InterfaceIds> ids, std::shared_ptr<ResolvConf> dns)
    : ids_(std::move(ids)), dns_(std::move(dns)) {}
LinuxIpHelper::~LinuxIpHelper() { (void)watchers_.stop(); }

// Runs the dumps one after another on one socket. They are not atomic: a link can vanish between
// them, so a route or address may name an index that `links` lacks. The first dump that fails
// fails the whole snapshot, so callers never work on half a picture.
base::Result<LinuxIpHelper::Snapshot> LinuxIpHelper::snapshot(bool withRoutes) {
  auto nl = Rtnl::open();
  if (!nl) return std::unexpected(nl.error());
  Snapshot s;
  auto links = listLinks(**nl);
  if (!links) return std::unexpected(links.error());
  s.links = std::move(*links);
  auto addrs = listAddresses(**nl);
  if (!addrs) return std::unexpected(addrs.error());
  s.addresses = std::move(*addrs);
  if (withRoutes) {
    auto routes = listRoutes(**nl);
    if (!routes) return std::unexpected(routes.error());
    s.routes = std::move(*routes);
  }
  return s;
}

// Inverse of the next-hop choice in CreateRoute, which DeleteRoute relies on to recognise a row.
// The preferred source counts as next hop only for the service's own routes; the kernel's
// connected routes carry one too, and keep the default next hop. A route whose link is not in the
// snapshot keeps the default LUID.
ForwardRow LinuxIpHelper::toRow(const RouteInfo& r, const Snapshot& s) const {
  ForwardRow row;
  row.ifIndex = r.oif;
  if (const auto* l = s.byIndex(r.oif)) row.luid = ids_->luid(l->name, ifTypeOf(l->type));
  row.destination = r.destination;
  if (r.gateway)
    row.nextHop = *r.gateway;
  else if (r.protocol == kServiceProto && r.prefsrc)
    row.nextHop = *r.prefsrc;
  row.metric = r.priority;
  row.protocol = r.protocol == RTPROT_KERNEL ? MibIpProtoLocal : MibIpProtoNetmgmt;
  return row;
}

base::Result<std::vector<AdapterInfo>> LinuxIpHelper::GetAdapters(uint32_t) {
  auto s = snapshot(true);
  if (!s) return std::unexpected(s.error());
  // One resolver configuration per namespace: it belongs to the interface
  // of the default route.
  uint32_t primary = 0;
  // Takes the first default route listed that names an interface, whatever its metric. Zero can
  // stand for "none yet" because kernel interface indexes start at 1.
  for (const auto& r : s->routes)
    if (r.destination.bits == 0 && !primary) primary = r.oif;
  // While the service holds the file, the interface's own servers are the
  // original's: the taken file lists only the service's proxy.
  std::vector<IPv4> dnsServers;
  if (dns_ && primary) {
    if (auto original = dns_->originalServers())
      dnsServers = *original;
    else if (auto servers = dns_->servers())
      dnsServers = *servers;
  }
  std::vector<AdapterInfo> out;
  for (const auto& l : s->links) {
    AdapterInfo a;
    a.ifType = ifTypeOf(l.type);
    a.luid = ids_->luid(l.name, a.ifType);
    a.ifIndex = l.index;
    a.guid = ids_->guid(l.name);
    a.adapterName = a.guid.str();
    a.friendlyName = l.name;
    a.flags = AdapterFlagIpv4Enabled;
    // IFF_UP is the administrative state and IFF_RUNNING the operational one. An enabled port with
    // its cable pulled has only the first and is reported down.
    a.operStatus = (l.flags & IFF_UP) && (l.flags & IFF_RUNNING) ? IfOperStatusUp : IfOperStatusDown;
    a.mtu = l.mtu;
    a.physicalAddress = l.mac;
    for (const auto& addr : s->addresses)
      if (addr.index == l.index) a.unicastAddresses.push_back(addr.prefix);
    // Only default routes with a gateway count, so a default route straight into a tunnel adds
    // none. The interface can still be the primary one and get the DNS servers.
    for (const auto& r : s->routes)
      if (r.oif == l.index && r.destination.bits == 0 && r.gateway) a.gateways.push_back(*r.gateway);
    if (l.index == primary) a.dnsServers = dnsServers;
    out.push_back(std::move(a));
  }
  return out;
}

base::Result<IpInterfaceRow> LinuxIpHelper::GetInterfaceRow(Luid luid) {
  auto s = snapshot(false);
  if (!s) return std::unexpected(s.error());
  for (const auto& l : s->links)
    if (ids_->luid(l.name, ifTypeOf(l.type)) == luid) return IpInterfaceRow{luid, l.index, l.mtu, 0, true};
  return base::fail(kErrNotFound);
}

// A LUID of zero means that the row names its interface by index. Of the row's values only the MTU
// is applied.
base::Status LinuxIpHelper::SetInterfaceRow(const IpInterfaceRow& row) {
  auto index = row.luid ? LuidToIndex(row.luid) : base::Result<uint32_t>(row.ifIndex);
  if (!index) return std::unexpected(index.error());
  auto nl = Rtnl::open();
  if (!nl) return std::unexpected(nl.error());
  return setLinkMtu(**nl, *index, row.nlMtu);
}

base::Status LinuxIpHelper::SetLinkUp(Luid luid, bool up) {
  auto index = LuidToIndex(luid);
  if (!index) return std::unexpected(index.error());
  auto nl = Rtnl::open();
  if (!nl) return std::unexpected(nl.error());
  return setLinkUp(**nl, *index, up);
}

// Three outcomes: an error when the kernel could not be asked, an empty optional when no link has
// this name, or the link. Callers must tell the first two apart.
base::Result<std::optional<LinkInfo>> LinuxIpHelper::linkByName(const std::string& name) {
  auto nl = Rtnl::open();
  if (!nl) return std::unexpected(nl.error());
  auto links = listLinks(**nl);
  if (!links) return std::unexpected(links.error());
  for (auto& l : *links)
    if (l.name == name) return std::optional<LinkInfo>(std::move(l));
  return std::optional<LinkInfo>();
}

base::Result<std::vector<ForwardRow>> LinuxIpHelper::GetForwardTable() {
  auto s = snapshot(true);
  if (!s) return std::unexpected(s.error());
  std::vector<ForwardRow> out;
  for (const auto& r : s->routes) out.push_back(toRow(r, *s));
  return out;
}

// Resolves the interface by LUID, or by index when the LUID is zero, then derives scope, gateway
// and preferred source from the next hop. kServiceProto marks the route so that
// removeServiceChanges can find it later.
base::Status LinuxIpHelper::CreateRoute(const ForwardRow& row) {
  auto s = snapshot(false);
  if (!s) return std::unexpected(s.error());
  const LinkInfo* link = nullptr;
  for (const auto& l : s->links)
    if (row.luid ? ids_->luid(l.name, ifTypeOf(l.type)) == row.luid : l.index == row.ifIndex) link = &l;
  if (!link) return base::fail(kErrNotFound);
  RouteInfo r;
  r.oif = link->index;
  r.destination = row.destination;
  r.priority = row.metric;
  r.protocol = kServiceProto;
  if (row.nextHop == IPv4{}) {
    r.scope = RT_SCOPE_LINK;
  } else if (s->hasAddress(link->index, row.nextHop)) {
    r.scope = RT_SCOPE_LINK;
    r.prefsrc = row.nextHop;
  } else {
    r.scope = RT_SCOPE_UNIVERSE;
    r.gateway = row.nextHop;
  }
  auto nl = Rtnl::open();
  if (!nl) return std::unexpected(nl.error());
  return addRoute(**nl, r);
}

// Compares rows after toRow, so a row given to CreateRoute matches its route even where the kernel
// has no gateway for it. Metric and protocol are not compared: the first match in table order
// goes, and just that one. The kernel gets the listed route, with its real metric, not the
// caller's row.
base::Status LinuxIpHelper::DeleteRoute(const ForwardRow& row) {
  auto s = snapshot(true);
  if (!s) return std::unexpected(s.error());
  for (const auto& r : s->routes) {
    ForwardRow have = toRow(r, *s);
    bool sameIf = row.luid ? have.luid == row.luid : have.ifIndex == row.ifIndex;
    if (!sameIf || have.destination != row.destination || have.nextHop != row.nextHop) continue;
    auto nl = Rtnl::open();
    if (!nl) return std::unexpected(nl.error());
    return deleteRoute(**nl, r);
  }
  return base::fail(kErrNotFound);
}

base::Result<Luid> LinuxIpHelper::IndexToLuid(uint32_t ifIndex) {
  auto s = snapshot(false);
  if (!s) return std::unexpected(s.error());
  if (const auto* l = s->byIndex(ifIndex)) return ids_->luid(l->name, ifTypeOf(l->type));
  return base::fail(kErrNotFound);
}

// A hash cannot be turned back into a name, so this computes the LUID of link after link. The
// answer is good only for now: the index changes if the interface is made again.
base::Result<uint32_t> LinuxIpHelper::LuidToIndex(Luid luid) {
  auto s = snapshot(false);
  if (!s) return std::unexpected(s.error());
  for (const auto& l : s->links)
    if (ids_->luid(l.name, ifTypeOf(l.type)) == luid) return l.index;
  return base::fail(kErrNotFound);
}

base::Result<Guid> LinuxIpHelper::LuidToGuid(Luid luid) {
  auto s = snapshot(false);
  if (!s) return std::unexpected(s.error());
  for (const auto& l : s->links)
    if (ids_->luid(l.name, ifTypeOf(l.type)) == luid) return ids_->guid(l.name);
  return base::fail(kErrNotFound);
}

base::Result<Luid> LinuxIpHelper::GuidToLuid(const Guid& guid) {
  auto s = snapshot(false);
  if (!s) return std::unexpected(s.error());
  for (const auto& l : s->links)
    if (ids_->guid(l.name) == guid) return ids_->luid(l.name, ifTypeOf(l.type));
  return base::fail(kErrNotFound);
}

// The GUID only has to belong to an existing interface, since there is one resolver configuration
// for them all. An empty server list gives the original file back.
base::Status LinuxIpHelper::SetInterfaceDnsSettings(const Guid& guid, const std::vector<std::string>& servers,
                                                    const std::vector<std::string>& searchList) {
  if (!dns_) return base::fail("The request is not supported.");
  if (auto luid = GuidToLuid(guid); !luid) return std::unexpected(luid.error());
  if (servers.empty()) return dns_->restore();
  // Back to the original's servers is back to the original itself.
  if (auto original = dns_->originalServers(); original && searchList.empty()) {
    std::vector<std::string> texts;
    for (const auto& ip : *original) texts.push_back(ip.str());
    // The comparison is by text and order: the same servers in another order are a new
    // configuration and take the file. A search list skips this path, as restoring would lose it.
    if (texts == servers) return dns_->restore();
  }
  return dns_->take(servers, searchList);
}

base::Status LinuxIpHelper::CreateUnicastAddress(Luid luid, const IPv4Prefix& address) {
  auto index = LuidToIndex(luid);
  if (!index) return std::unexpected(index.error());
  auto nl = Rtnl::open();
  if (!nl) return std::unexpected(nl.error());
  return addAddress(**nl, *index, address, kServiceProto);
}

base::Status LinuxIpHelper::DeleteUnicastAddress(Luid luid, IPv4 address) {
  auto s = snapshot(false);
  if (!s) return std::unexpected(s.error());
  for (const auto& l : s->links) {
    if (ids_->luid(l.name, ifTypeOf(l.type)) != luid) continue;
    for (const auto& a : s->addresses) {
      if (a.index != l.index || a.prefix.addr != address) continue;
      auto nl = Rtnl::open();
      if (!nl) return std::unexpected(nl.error());
      return deleteAddress(**nl, l.index, a.prefix);
    }
  }
  return base::fail(kErrNotFound);
}

base::Result<std::vector<NeighborRow>> LinuxIpHelper::GetNeighborTable() {
  auto s = snapshot(false);
  if (!s) return std::unexpected(s.error());
  auto nl = Rtnl::open();
  if (!nl) return std::unexpected(nl.error());
  auto neigh = listNeighbors(**nl);
  if (!neigh) return std::unexpected(neigh.error());
  std::vector<NeighborRow> out;
  for (const auto& n : *neigh) {
    // Leaves out entries without a usable resolved address: failed, still being resolved, or on
    // links that do no ARP.
    if (n.state & (NUD_FAILED | NUD_INCOMPLETE | NUD_NOARP)) continue;
    const auto* l = s->byIndex(n.index);
    // Neighbours are read after the links, so one may belong to an interface that the snapshot has
    // not seen.
    if (!l) continue;
    // The last field is true for learned entries and false for those set as permanent.
    out.push_back(NeighborRow{ids_->luid(l->name, ifTypeOf(l->type)), n.index, n.address, n.mac,
                              !(n.state & NUD_PERMANENT)});
  }
  return out;
}

// Finds its work by the kServiceProto mark in the kernel, not by memory of what was created, so it
// also works in a new process. A single deletion that fails is left out of the count and does not
// stop the rest.
base::Result<int> LinuxIpHelper::removeServiceChanges() {
  auto nl = Rtnl::open();
  if (!nl) return std::unexpected(nl.error());
  auto routes = listRoutes(**nl);
  if (!routes) return std::unexpected(routes.error());
  int n = 0;
  // Routes go before addresses: removing an address makes the kernel drop the routes that use it
  // as preferred source, and those would then be missing from the count.
  for (const auto& r : *routes)
    if (r.protocol == kServiceProto && deleteRoute(**nl, r)) ++n;
  auto addrs = listAddresses(**nl);
  if (!addrs) return std::unexpected(addrs.error());
  for (const auto& a : *addrs)
    if (a.proto == kServiceProto && deleteAddress(**nl, a.index, a.prefix)) ++n;
  if (dns_ && dns_->taken()) {
    if (auto r = dns_->restore(); !r) return std::unexpected(r.error());
    ++n;
  }
  return n;
}

// One watcher thread per subscription, on its own notification socket
// (opened here, so in the caller's namespace); it ends when `stop` or the
// helper does.
base::Status LinuxIpHelper::watch(base::Signal stop, uint32_t groups,
                                  std::function<void(Rtnl&, const nlmsghdr*)> each) {
  auto nl = Rtnl::open(groups);
  if (!nl) return std::unexpected(nl.error());
  auto wake = std::make_shared<Fd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake->get() < 0) return base::fail(fmt::format("eventfd: {}", std::strerror(errno)));
  std::shared_ptr<Rtnl> sock(std::move(*nl));
  return watchers_.spawn("ip helper notifications", [sock, wake, stop, each = std::move(each)](base::Signal groupStop) {
    // Signals cannot interrupt poll by themselves, so both write to the eventfd, which poll also
    // watches. The shared pointer keeps the descriptor open for as long as a callback holds it.
    auto ring = [wake] {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake->get(), &one, sizeof one);
    };
    auto s1 = stop.subscribe(ring);
    auto s2 = groupStop.subscribe(ring);
    // Lookups made while handling an event use a socket of their own.
    auto query = Rtnl::open();
    if (!query) return;
    // The eventfd is never read, so once rung it stays readable. A stop that comes between this
    // check and poll therefore still ends the wait, which has no time-out.
    while (!stop.closed() && !groupStop.closed()) {
      pollfd fds[2] = {{sock->fd(), POLLIN, 0}, {wake->get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) break;
      (void)sock->receive([&](const nlmsghdr* m) {
        // One receive can deliver many queued messages; checking here keeps those left over from
        // reaching the callback once `stop` has closed.
        if (!stop.closed()) each(**query, m);
      });
    }
  });
}

base::Status LinuxIpHelper::NotifyRouteChange(base::Signal stop, std::function<void(const RouteChange&)> cb) {
  // The watcher holds the identifiers and not the helper itself, so the callback does not touch a
  // helper being destroyed.
  auto ids = ids_;
  return watch(std::move(stop), RTMGRP_IPV4_ROUTE, [ids, cb = std::move(cb)](Rtnl& q, const nlmsghdr* m) {
    auto r = parseRoute(m);
    // The same filter as in listRoutes, so that changes reported concern only routes the
    // forwarding table would show.
    if (!r || r->table != RT_TABLE_MAIN || r->type != RTN_UNICAST) return;
    RouteChange c;
    c.type = m->nlmsg_type == RTM_NEWROUTE ? NotificationType::Added : NotificationType::Deleted;
    c.row.ifIndex = r->oif;
    c.row.destination = r->destination;
    c.row.nextHop = r->gateway.value_or(IPv4{});
    c.row.metric = r->priority;
    c.prefixLength = r->destination.bits;
    // The event has only an index, so the name behind the LUID is looked up now. If the link is
    // already gone, the LUID stays at its default and ifIndex alone identifies it.
    if (auto links = listLinks(q))
      for (const auto& l : *links)
        if (l.index == r->oif) c.row.luid = ids->luid(l.name, ifTypeOf(l.type));
    cb(c);
  });
}

base::Status LinuxIpHelper::NotifyInterfaceChange(base::Signal stop, std::function<void(const InterfaceChange&)> cb) {
  auto ids = ids_;
  return watch(std::move(stop), RTMGRP_LINK | RTMGRP_IPV4_IFADDR, [ids, cb = std::move(cb)](Rtnl& q, const nlmsghdr* m) {
    InterfaceChange c;
    if (auto l = parseLink(m)) {
      // The kernel sends RTM_NEWLINK for new links and for changed ones alike, so both are
      // reported as a parameter change.
      c.type = m->nlmsg_type == RTM_DELLINK ? NotificationType::Deleted : NotificationType::Parameter;
      c.ifIndex = l->index;
      c.luid = ids->luid(l->name, ifTypeOf(l->type));
      cb(c);
      return;
    }
    if (m->nlmsg_type != RTM_NEWADDR && m->nlmsg_type != RTM_DELADDR) return;
    const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(m));
    // An address coming or going changes the interface but does not remove it, so RTM_DELADDR is a
    // parameter change too.
    c.type = NotificationType::Parameter;
    c.ifIndex = ifa->ifa_index;
    if (auto links = listLinks(q))
      for (const auto& l : *links)
        if (l.index == c.ifIndex) c.luid = ids->luid(l.name, ifTypeOf(l.type));
    cb(c);
  });
}

}  // namespace platform::linux_

/*
 * Builds and decodes rtnetlink messages with libmnl. Lists go through dumpAll and changes through
 * Rtnl::request, and both end in Rtnl::exchange, which sends one message and reads until the
 * kernel's end mark, acknowledgement or error. Notifications take another path: Rtnl::receive
 * drains what a subscribed socket has queued, and the parse functions serve both paths. An Rtnl
 * has one sequence counter and no lock, so it carries one exchange at a time, and a socket with
 * subscriptions should not be used for requests, as notifications would mix with the replies.
 */
#include "platform/linux/netlink.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <net/if_arp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#ifndef IFA_PROTO
// In the kernel headers this name is an enumerator, which the preprocessor cannot see, so the
// macro is defined even where the header has it. It must stay below the includes, or it would
// replace the name inside that enum.
#define IFA_PROTO 11
#endif

namespace platform::linux_ {
namespace {

uint32_t toNet(IPv4 a) { return htonl(a.value); }
IPv4 fromNet(const void* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return IPv4{ntohl(v)};
}

// What one exchange's callbacks share: the consumer of dump messages and
// the kernel's reason for a refusal (extended acknowledgement).
struct Exchange {
  // Null for a request that expects nothing but an acknowledgement.
  const std::function<void(const nlmsghdr*)>* each = nullptr;
  std::string reason;
};

int onData(const nlmsghdr* m, void* data) {
  auto* x = static_cast<Exchange*>(data);
  if (x->each) (*x->each)(m);
  return MNL_CB_OK;
}

// The kernel uses the same message type for refusals and acknowledgements: error 0 is the
// acknowledgement and ends the exchange well. Otherwise the reason text, if sent, is kept for the
// caller and errno carries the code.
int onError(const nlmsghdr* nlh, void* data) {
  auto* x = static_cast<Exchange*>(data);
  if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(nlmsgerr))) {
    errno = EBADMSG;
    return MNL_CB_ERROR;
  }
  const auto* err = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(nlh));
  if (err->error == 0) return MNL_CB_STOP;
  if (nlh->nlmsg_flags & NLM_F_ACK_TLVS) {
    // The attributes follow the request that the kernel echoes. The 20 bytes of nlmsgerr already
    // include its header, so only the body is added: an uncapped request of 60 bytes puts them at
    // 20 + 44 = 64. A capped echo has no body.
    size_t offset = sizeof(nlmsgerr);
    if (!(nlh->nlmsg_flags & NLM_F_CAPPED)) offset += err->msg.nlmsg_len - sizeof(nlmsghdr);
    if (mnl_nlmsg_size(offset) < nlh->nlmsg_len)
      mnl_attr_parse(
          nlh, static_cast<unsigned>(offset),
          [](const nlattr* a, void* d) -> int {
            // The text is read as a C string, so its end must be checked first. Without a valid
            // one the reason stays empty and only the errno text is reported.
            if (mnl_attr_get_type(a) == NLMSGERR_ATTR_MSG && mnl_attr_validate(a, MNL_TYPE_NUL_STRING) >= 0)
              static_cast<Exchange*>(d)->reason = mnl_attr_get_str(a);
            return MNL_CB_OK;
          },
          x);
  }
  // The kernel sends negative codes, so -17 becomes 17, EEXIST. Set last, since parsing the
  // attributes may change errno.
  errno = -err->error;
  return MNL_CB_ERROR;
}

int onNoop(const nlmsghdr*, void*) { return MNL_CB_OK; }
int onDone(const nlmsghdr*, void*) { return MNL_CB_STOP; }

base::Error sysError(const char* what, int err, const std::string& reason = {}) {
  std::string text = fmt::format("{}: {}", what, std::strerror(err));
  if (!reason.empty()) text += fmt::format(" ({})", reason);
  return base::Error(text);
}

}  // namespace

// `groups` is a mask of RTMGRP_ bits to subscribe to; with none, the socket is for requests only.
base::Result<std::unique_ptr<Rtnl>> Rtnl::open(uint32_t groups) {
  mnl_socket* nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (!nl) return std::unexpected(sysError("netlink socket", errno));
  int one = 1;
  // Reasons for refusals, and acknowledgements without the request echoed.
  mnl_socket_setsockopt(nl, NETLINK_EXT_ACK, &one, sizeof one);
  mnl_socket_setsockopt(nl, NETLINK_CAP_ACK, &one, sizeof one);
  // The kernel chooses the port id, so one process can have many sockets open at once. errno is
  // saved before the close, which may overwrite it.
  if (mnl_socket_bind(nl, groups, MNL_SOCKET_AUTOPID) < 0) {
    int e = errno;
    mnl_socket_close(nl);
    return std::unexpected(sysError("netlink bind", e));
  }
  return std::unique_ptr<Rtnl>(new Rtnl(nl));
}

// Must follow the bind, because the port id is assigned there. Replies are checked against it.
Rtnl::Rtnl(mnl_socket* nl) : nl_(nl), portid_(mnl_socket_get_portid(nl)), seq_(1) {}
Rtnl::~Rtnl() { mnl_socket_close(nl_); }
int Rtnl::fd() const { return mnl_socket_get_fd(nl_); }

base::Status Rtnl::request(const std::function<void(nlmsghdr*)>& fill) { return exchange(fill, nullptr); }

base::Status Rtnl::dump(const std::function<void(nlmsghdr*)>& fill, const std::function<void(const nlmsghdr*)>& each) {
  return exchange(fill, &each);
}

// `fill` adds its header and attributes to the message and thereby its length. Nothing checks them
// against the buffer, so they must fit in MNL_SOCKET_BUFFER_SIZE. A non-null `each` makes this a
// dump.
base::Status Rtnl::exchange(const std::function<void(nlmsghdr*)>& fill,
                            const std::function<void(const nlmsghdr*)>* each) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  // A new number for each exchange lets mnl_cb_run2 reject a reply that belongs to an earlier one.
  nlh->nlmsg_seq = ++seq_;
  // Decides how the exchange ends: a dump with NLMSG_DONE, a change with the acknowledgement asked
  // for here. Without NLM_F_ACK a successful change would get no answer and the loop would wait
  // for ever.
  nlh->nlmsg_flags = NLM_F_REQUEST | (each ? NLM_F_DUMP : NLM_F_ACK);
  fill(nlh);
  if (mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len) < 0) return std::unexpected(sysError("netlink send", errno));

  Exchange x;
  x.each = each;
  mnl_cb_t ctl[NLMSG_MIN_TYPE] = {};
  ctl[NLMSG_NOOP] = onNoop;
  ctl[NLMSG_ERROR] = onError;
  ctl[NLMSG_DONE] = onDone;
  // Room for the large datagrams the kernel uses for dumps. mnl_socket_recvfrom fails on a
  // truncated one instead of passing on part of it.
  std::vector<char> rbuf(32768);
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(nl_, rbuf.data(), rbuf.size());
    if (n < 0) return std::unexpected(sysError("netlink receive", errno));
    // Handles all messages of one datagram. A dump usually spans several, and MNL_CB_OK means that
    // the end mark has not come yet, so the loop reads on.
    int rc = mnl_cb_run2(rbuf.data(), static_cast<size_t>(n), nlh->nlmsg_seq, portid_, onData, &x, ctl,
                         NLMSG_MIN_TYPE);
    if (rc == MNL_CB_ERROR) return std::unexpected(sysError("netlink", errno, x.reason));
    if (rc == MNL_CB_STOP) return {};
  }
}

// Never blocks: it reads until the queue is empty and then returns success, so callers poll first.
// Messages are handed over unfiltered, with no check of sequence or port, since notifications
// answer no request.
base::Status Rtnl::receive(const std::function<void(const nlmsghdr*)>& each) {
  std::vector<char> rbuf(32768);
  for (;;) {
    ssize_t n = ::recv(fd(), rbuf.data(), rbuf.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
      if (errno == EINTR) continue;
      // ENOBUFS: notifications were lost; the caller treats what follows as news.
      if (errno == ENOBUFS) continue;
      return std::unexpected(sysError("netlink receive", errno));
    }
    int left = static_cast<int>(n);
    // mnl_nlmsg_ok stops at the end of the datagram or at a message whose length does not fit;
    // mnl_nlmsg_next reduces `left` as it goes.
    for (auto* m = reinterpret_cast<const nlmsghdr*>(rbuf.data()); mnl_nlmsg_ok(m, left);
         m = mnl_nlmsg_next(m, &left))
      each(m);
  }
}

// Two lower-case hex digits per byte with dashes between: 0, 26, 43 gives "00-1a-2b". No bytes
// give an empty string.
std::string macText(const uint8_t* b, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += fmt::format("{}{:02x}", i ? "-" : "", b[i]);
  return out;
}

namespace {

// Attributes of a message by type, after its fixed header.
struct Attrs {
  std::vector<const nlattr*> byType;
  Attrs(const nlmsghdr* nlh, size_t headerLen, int maxType) : byType(static_cast<size_t>(maxType) + 1, nullptr) {
    mnl_attr_parse(
        nlh, static_cast<unsigned>(headerLen),
        [](const nlattr* a, void* d) -> int {
          auto* self = static_cast<Attrs*>(d);
          auto t = static_cast<size_t>(mnl_attr_get_type(a));
          if (t < self->byType.size()) self->byType[t] = a;
          return MNL_CB_OK;
        },
        this);
  }
  // Not range-checked: `t` must not exceed the maxType given to the constructor. Null means the
  // message lacks the attribute.
  const nlattr* get(int t) const { return byType[static_cast<size_t>(t)]; }
  std::optional<IPv4> ipv4(int t) const {
    auto* a = get(t);
    // The exact length keeps an address of another family, such as 16 bytes of IPv6, from being
    // read as IPv4.
    if (!a || mnl_attr_get_payload_len(a) != 4) return std::nullopt;
    return fromNet(mnl_attr_get_payload(a));
  }
  std::optional<uint32_t> u32(int t) const {
    auto* a = get(t);
    if (!a || mnl_attr_validate(a, MNL_TYPE_U32) < 0) return std::nullopt;
    return mnl_attr_get_u32(a);
  }
};

// Must come before any attribute, as it appends at the current end of the message. Flags are added
// to those that exchange set. The header comes back zeroed, so callers fill in only what they
// need.
template <typename T>
T* putHeader(nlmsghdr* nlh, uint16_t type, uint16_t extraFlags) {
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags |= extraFlags;
  return static_cast<T*>(mnl_nlmsg_put_extra_header(nlh, sizeof(T)));
}

}  // namespace

std::optional<LinkInfo> parseLink(const nlmsghdr* nlh) {
  if (nlh->nlmsg_type != RTM_NEWLINK && nlh->nlmsg_type != RTM_DELLINK) return std::nullopt;
  if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(ifinfomsg))) return std::nullopt;
  const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
  Attrs a(nlh, sizeof(ifinfomsg), IFLA_MAX);
  LinkInfo l;
  l.index = static_cast<uint32_t>(ifi->ifi_index);
  l.type = ifi->ifi_type;
  l.flags = ifi->ifi_flags;
  // The name stays empty if it is missing or not terminated; the link is still returned.
  if (auto* n = a.get(IFLA_IFNAME); n && mnl_attr_validate(n, MNL_TYPE_NUL_STRING) >= 0) l.name = mnl_attr_get_str(n);
  l.mtu = a.u32(IFLA_MTU).value_or(0);
  // Loopback also reports six address bytes, all zero; the type check keeps them from showing up
  // as a MAC.
  if (auto* m = a.get(IFLA_ADDRESS); m && mnl_attr_get_payload_len(m) == 6 && l.type == ARPHRD_ETHER)
    l.mac = macText(static_cast<const uint8_t*>(mnl_attr_get_payload(m)), 6);
  return l;
}

std::optional<RouteInfo> parseRoute(const nlmsghdr* nlh) {
  if (nlh->nlmsg_type != RTM_NEWROUTE && nlh->nlmsg_type != RTM_DELROUTE) return std::nullopt;
  if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(rtmsg))) return std::nullopt;
  const auto* rt = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  if (rt->rtm_family != AF_INET) return std::nullopt;
  Attrs a(nlh, sizeof(rtmsg), RTA_MAX);
  // A route with several next hops does not fit the single interface and gateway of RouteInfo, so
  // it is left out, not shown in part.
  if (a.get(RTA_MULTIPATH)) return std::nullopt;
  RouteInfo r;
  // The header field has only 8 bits. A table such as 1000 is given in full by the attribute,
  // which therefore comes first.
  r.table = a.u32(RTA_TABLE).value_or(rt->rtm_table);
  r.destination = IPv4Prefix{a.ipv4(RTA_DST).value_or(IPv4{}), rt->rtm_dst_len};
  r.oif = a.u32(RTA_OIF).value_or(0);
  r.gateway = a.ipv4(RTA_GATEWAY);
  r.prefsrc = a.ipv4(RTA_PREFSRC);
  r.priority = a.u32(RTA_PRIORITY).value_or(0);
  r.protocol = rt->rtm_protocol;
  r.scope = rt->rtm_scope;
  r.type = rt->rtm_type;
  return r;
}

namespace {

// Every object of one kind: a dump request of `type` for `family`, each
// reply message given to `parse`, which keeps what it returns.
template <typename Header, typename T, typename Parse>
base::Result<std::vector<T>> dumpAll(Rtnl& nl, uint16_t type, uint8_t family, Parse parse) {
  std::vector<T> out;
  auto r = nl.dump(
      [&](nlmsghdr* nlh) {
        auto* h = putHeader<Header>(nlh, type, 0);
        // The family is the first byte of every rtnetlink header.
        *reinterpret_cast<uint8_t*>(h) = family;
      },
      [&](const nlmsghdr* m) {
        if (std::optional<T> v = parse(m)) out.push_back(std::move(*v));
      });
  // What was collected before an error is dropped, so a list is complete as far as the dump went
  // to its end, or not returned at all.
  if (!r) return std::unexpected(r.error());
  return out;
}

// The length check makes the header safe to read; null covers both another message type and one
// that is too short.
template <typename Header>
const Header* payloadOf(const nlmsghdr* m, uint16_t type) {
  if (m->nlmsg_type != type || m->nlmsg_len < mnl_nlmsg_size(sizeof(Header))) return nullptr;
  return static_cast<const Header*>(mnl_nlmsg_get_payload(m));
}

}  // namespace

base::Result<std::vector<LinkInfo>> listLinks(Rtnl& nl) {
  return dumpAll<ifinfomsg, LinkInfo>(nl, RTM_GETLINK, AF_UNSPEC, parseLink);
}

base::Result<std::vector<AddressInfo>> listAddresses(Rtnl& nl) {
  return dumpAll<ifaddrmsg, AddressInfo>(nl, RTM_GETADDR, AF_INET, [](const nlmsghdr* m) -> std::optional<AddressInfo> {
    const auto* ifa = payloadOf<ifaddrmsg>(m, RTM_NEWADDR);
    if (!ifa || ifa->ifa_family != AF_INET) return std::nullopt;
    // The table must reach IFA_PROTO even with headers whose IFA_MAX is lower: with 10, the larger
    // value 11 gives 12 slots, and get(IFA_PROTO) stays inside.
    Attrs a(m, sizeof(ifaddrmsg), IFA_MAX > IFA_PROTO ? IFA_MAX : IFA_PROTO);
    // On a point-to-point link IFA_ADDRESS is the peer's address and IFA_LOCAL our own, so the
    // order matters.
    auto local = a.ipv4(IFA_LOCAL);
    if (!local) local = a.ipv4(IFA_ADDRESS);
    if (!local) return std::nullopt;
    AddressInfo info;
    info.index = ifa->ifa_index;
    info.prefix = IPv4Prefix{*local, ifa->ifa_prefixlen};
    if (auto* p = a.get(IFA_PROTO); p && mnl_attr_get_payload_len(p) == 1) info.proto = mnl_attr_get_u8(p);
    return info;
  });
}

base::Result<std::vector<RouteInfo>> listRoutes(Rtnl& nl) {
  return dumpAll<rtmsg, RouteInfo>(nl, RTM_GETROUTE, AF_INET, [](const nlmsghdr* m) -> std::optional<RouteInfo> {
    auto route = parseRoute(m);
    // Leaves out other tables, and local and broadcast entries, which callers would otherwise list
    // or delete as ordinary routes.
    if (!route || route->table != RT_TABLE_MAIN || route->type != RTN_UNICAST) return std::nullopt;
    return route;
  });
}

base::Result<std::vector<NeighborInfo>> listNeighbors(Rtnl& nl) {
  return dumpAll<ndmsg, NeighborInfo>(nl, RTM_GETNEIGH, AF_INET, [](const nlmsghdr* m) -> std::optional<NeighborInfo> {
    const auto* nd = payloadOf<ndmsg>(m, RTM_NEWNEIGH);
    if (!nd || nd->ndm_family != AF_INET) return std::nullopt;
    Attrs a(m, sizeof(ndmsg), NDA_MAX);
    auto dst = a.ipv4(NDA_DST);
    auto* ll = a.get(NDA_LLADDR);
    // An entry still being resolved has no link-layer address and is skipped.
    if (!dst || !ll || mnl_attr_get_payload_len(ll) != 6) return std::nullopt;
    NeighborInfo n;
    n.index = static_cast<uint32_t>(nd->ndm_ifindex);
    n.address = *dst;
    n.mac = macText(static_cast<const uint8_t*>(mnl_attr_get_payload(ll)), 6);
    n.state = nd->ndm_state;
    return n;
  });
}

base::Status setLinkUp(Rtnl& nl, uint32_t index, bool up) {
  return nl.request([&](nlmsghdr* nlh) {
    auto* ifi = putHeader<ifinfomsg>(nlh, RTM_NEWLINK, 0);
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = static_cast<int>(index);
    // The change mask limits the request to IFF_UP, so the zeros in the other flag bits do not
    // clear them.
    ifi->ifi_change = IFF_UP;
    ifi->ifi_flags = up ? IFF_UP : 0;
  });
}

// Flags and change mask stay zero from putHeader, so the link's up or down state is left alone.
base::Status setLinkMtu(Rtnl& nl, uint32_t index, uint32_t mtu) {
  return nl.request([&](nlmsghdr* nlh) {
    auto* ifi = putHeader<ifinfomsg>(nlh, RTM_NEWLINK, 0);
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = static_cast<int>(index);
    mnl_attr_put_u32(nlh, IFLA_MTU, mtu);
  });
}

base::Status deleteLink(Rtnl& nl, uint32_t index) {
  return nl.request([&](nlmsghdr* nlh) {
    auto* ifi = putHeader<ifinfomsg>(nlh, RTM_DELLINK, 0);
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = static_cast<int>(index);
  });
}

namespace {

void fillAddress(nlmsghdr* nlh, uint16_t type, uint16_t flags, uint32_t index, IPv4Prefix p) {
  auto* ifa = putHeader<ifaddrmsg>(nlh, type, flags);
  ifa->ifa_family = AF_INET;
  ifa->ifa_prefixlen = p.bits;
  ifa->ifa_index = index;
  ifa->ifa_scope = (p.addr.value >> 24) == 127 ? RT_SCOPE_HOST : RT_SCOPE_UNIVERSE;
  uint32_t a = toNet(p.addr);
  // Local and peer address are the same, which makes this an ordinary address without a peer.
  mnl_attr_put(nlh, IFA_LOCAL, 4, &a);
  mnl_attr_put(nlh, IFA_ADDRESS, 4, &a);
}

// Shared by adding and deleting. The table is the main one and the type unicast whatever `r` says,
// so these functions cannot touch other tables.
void fillRoute(nlmsghdr* nlh, uint16_t type, uint16_t flags, const RouteInfo& r) {
  auto* rt = putHeader<rtmsg>(nlh, type, flags);
  rt->rtm_family = AF_INET;
  rt->rtm_dst_len = r.destination.bits;
  rt->rtm_table = RT_TABLE_MAIN;
  rt->rtm_protocol = r.protocol;
  rt->rtm_type = RTN_UNICAST;
  rt->rtm_scope = r.scope;
  // A /0 destination is expressed by leaving the attribute out, as parseRoute expects when
  // reading.
  if (r.destination.bits > 0) {
    uint32_t d = toNet(r.destination.addr);
    mnl_attr_put(nlh, RTA_DST, 4, &d);
  }
  if (r.oif) mnl_attr_put_u32(nlh, RTA_OIF, r.oif);
  if (r.gateway) {
    uint32_t g = toNet(*r.gateway);
    mnl_attr_put(nlh, RTA_GATEWAY, 4, &g);
  }
  if (r.prefsrc) {
    uint32_t s = toNet(*r.prefsrc);
    mnl_attr_put(nlh, RTA_PREFSRC, 4, &s);
  }
  mnl_attr_put_u32(nlh, RTA_PRIORITY, r.priority);
}

}  // namespace

// NLM_F_EXCL makes an address that already exists an error, EEXIST, so an address set by someone
// else is not taken over. `proto` is the mark that listAddresses reads back.
base::Status addAddress(Rtnl& nl, uint32_t index, IPv4Prefix prefix, uint8_t proto) {
  return nl.request([&](nlmsghdr* nlh) {
    fillAddress(nlh, RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, index, prefix);
    mnl_attr_put_u8(nlh, IFA_PROTO, proto);
  });
}

base::Status deleteAddress(Rtnl& nl, uint32_t index, IPv4Prefix prefix) {
  return nl.request([&](nlmsghdr* nlh) { fillAddress(nlh, RTM_DELADDR, 0, index, prefix); });
}

// Fails with EEXIST, too, instead of replacing a route already there.
base::Status addRoute(Rtnl& nl, const RouteInfo& r) {
  return nl.request([&](nlmsghdr* nlh) { fillRoute(nlh, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, r); });
}

base::Status deleteRoute(Rtnl& nl, const RouteInfo& r) {
  return nl.request([&](nlmsghdr* nlh) {
    RouteInfo match = r;
    // Works on a copy and drops the preferred source, so that it does not narrow the match.
    // Protocol, interface, gateway and priority are still sent and single out the route.
    match.prefsrc.reset();
    // Any scope: the kernel matches the rest.
    match.scope = RT_SCOPE_NOWHERE;
    fillRoute(nlh, RTM_DELROUTE, 0, match);
  });
}

}  // namespace platform::linux_

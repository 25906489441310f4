#pragma once
// rtnetlink over libmnl: links, IPv4 addresses, the main IPv4 routing table
// and neighbours of the network namespace the socket was opened in (the
// calling thread's).

#include <linux/netlink.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/types.h"

struct mnl_socket;

namespace platform::linux_ {

// The routing protocol number that marks the routes and addresses this
// service makes (rtm_protocol, IFA_PROTO), so that a clean-up finds exactly
// those. Unassigned in /etc/iproute2/rt_protos.
inline constexpr uint8_t kServiceProto = 0xC7;

// One rtnetlink socket. Not thread-safe: each caller opens its own.
class Rtnl {
 public:
  // `groups`: multicast groups (RTMGRP_*) to join, for notifications.
  static base::Result<std::unique_ptr<Rtnl>> open(uint32_t groups = 0);
  ~Rtnl();
  Rtnl(const Rtnl&) = delete;
  Rtnl& operator=(const Rtnl&) = delete;

  // Sends a request built by `fill` (given a zeroed header to complete) and
  // waits for its acknowledgement; a refusal carries the kernel's reason.
  base::Status request(const std::function<void(nlmsghdr*)>& fill);
  // Sends a dump request and hands every message of the reply to `each`.
  base::Status dump(const std::function<void(nlmsghdr*)>& fill, const std::function<void(const nlmsghdr*)>& each);
  // Reads the notifications waiting on the socket (after poll says so).
  base::Status receive(const std::function<void(const nlmsghdr*)>& each);
  int fd() const;

 private:
  explicit Rtnl(mnl_socket* nl);
  base::Status exchange(const std::function<void(nlmsghdr*)>& fill, const std::function<void(const nlmsghdr*)>* each);
  mnl_socket* nl_;
  uint32_t portid_ = 0;
  uint32_t seq_ = 0;
};

struct LinkInfo {
  uint32_t index = 0;
  std::string name;
  uint16_t type = 0;  // ARPHRD_*
  uint32_t flags = 0;  // IFF_*
  uint32_t mtu = 0;
  std::string mac;  // "aa-bb-cc-dd-ee-ff", empty for none
};

struct AddressInfo {
  uint32_t index = 0;
  IPv4Prefix prefix;
  uint8_t proto = 0;
};

struct RouteInfo {
  uint32_t oif = 0;
  IPv4Prefix destination;
  std::optional<IPv4> gateway;
  std::optional<IPv4> prefsrc;
  uint32_t priority = 0;
  uint8_t protocol = 0;
  uint8_t scope = 0;
  uint8_t type = 0;
  uint32_t table = 0;
};

struct NeighborInfo {
  uint32_t index = 0;
  IPv4 address;
  std::string mac;
  uint16_t state = 0;  // NUD_*
};

base::Result<std::vector<LinkInfo>> listLinks(Rtnl& nl);
base::Result<std::vector<AddressInfo>> listAddresses(Rtnl& nl);
// Unicast routes of the main table; multipath routes are left out.
base::Result<std::vector<RouteInfo>> listRoutes(Rtnl& nl);
base::Result<std::vector<NeighborInfo>> listNeighbors(Rtnl& nl);

base::Status setLinkUp(Rtnl& nl, uint32_t index, bool up);
base::Status setLinkMtu(Rtnl& nl, uint32_t index, uint32_t mtu);
base::Status deleteLink(Rtnl& nl, uint32_t index);
base::Status addAddress(Rtnl& nl, uint32_t index, IPv4Prefix prefix, uint8_t proto);
base::Status deleteAddress(Rtnl& nl, uint32_t index, IPv4Prefix prefix);
// A route in the main table, with the service's protocol.
base::Status addRoute(Rtnl& nl, const RouteInfo& r);
// Deletes the route as listed (all its identifying attributes).
base::Status deleteRoute(Rtnl& nl, const RouteInfo& r);

// Parsers of single messages, for notifications.
std::optional<LinkInfo> parseLink(const nlmsghdr* nlh);
std::optional<RouteInfo> parseRoute(const nlmsghdr* nlh);

std::string macText(const uint8_t* bytes, size_t n);

}  // namespace platform::linux_

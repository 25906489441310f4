#pragma once
// The IP helper: adapters, interface rows, the IPv4 forwarding table, routes,
// index/LUID/GUID conversions, interface DNS settings and change
// notifications.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/signal.h"
#include "platform/types.h"

namespace platform {

inline constexpr uint32_t IfTypeSoftwareLoopback = 24;
inline constexpr uint32_t AdapterFlagIpv4Enabled = 0x80;
inline constexpr uint32_t IfOperStatusUp = 1;
inline constexpr uint32_t GaaFlagIncludeAllInterfaces = 0x100;

struct AdapterInfo {
  Luid luid = 0;
  uint32_t ifIndex = 0;
  Guid guid;
  std::string adapterName;   // the GUID text
  std::string friendlyName;  // "Ethernet", "wg0"
  uint32_t ifType = 6;
  uint32_t flags = AdapterFlagIpv4Enabled;
  uint32_t operStatus = IfOperStatusUp;
  uint32_t ipv4Metric = 0;
  uint32_t mtu = 1500;
  std::vector<IPv4Prefix> unicastAddresses;
  std::vector<IPv4> gateways;
  std::vector<IPv4> dnsServers;
  std::string physicalAddress;  // "aa-bb-cc-dd-ee-ff"
};

struct IpInterfaceRow {
  Luid luid = 0;
  uint32_t ifIndex = 0;
  uint32_t nlMtu = 1500;
  uint32_t metric = 0;
  bool useAutomaticMetric = true;
};

struct ForwardRow {
  Luid luid = 0;
  uint32_t ifIndex = 0;
  IPv4Prefix destination;
  IPv4 nextHop;
  uint32_t metric = 0;
  uint32_t protocol = 3;  // MIB_IPPROTO_NETMGMT
};

enum class NotificationType { Parameter = 0, Added = 1, Deleted = 2, Initial = 3 };

struct RouteChange {
  NotificationType type = NotificationType::Parameter;
  ForwardRow row;
  bool ipv6 = false;
  uint8_t prefixLength = 0;
};

struct InterfaceChange {
  NotificationType type = NotificationType::Parameter;
  Luid luid = 0;
  uint32_t ifIndex = 0;
};

// A row of the neighbour (ARP) table.
struct NeighborRow {
  Luid luid = 0;
  uint32_t ifIndex = 0;
  IPv4 address;
  std::string physicalAddress;  // "aa-bb-cc-dd-ee-ff"
  bool dynamic = true;
};

class IpHelper {
 public:
  virtual ~IpHelper() = default;
  virtual base::Result<std::vector<AdapterInfo>> GetAdapters(uint32_t gaaFlags) = 0;
  virtual base::Result<IpInterfaceRow> GetInterfaceRow(Luid luid) = 0;
  virtual base::Status SetInterfaceRow(const IpInterfaceRow& row) = 0;
  virtual base::Result<std::vector<ForwardRow>> GetForwardTable() = 0;
  // Whether the table holds a route to each row's destination through its
  // interface (luid, else index) and next hop, as GetIpForwardEntry2 looks
  // up one row. By default one read of the whole table.
  virtual base::Result<std::vector<bool>> HasRoutes(const std::vector<ForwardRow>& rows);
  virtual base::Status CreateRoute(const ForwardRow& row) = 0;
  virtual base::Status DeleteRoute(const ForwardRow& row) = 0;
  virtual base::Result<Luid> IndexToLuid(uint32_t ifIndex) = 0;
  virtual base::Result<uint32_t> LuidToIndex(Luid luid) = 0;
  virtual base::Result<Guid> LuidToGuid(Luid luid) = 0;
  virtual base::Result<Luid> GuidToLuid(const Guid& guid) = 0;
  // Replaces the interface's IPv4 DNS servers and search list (empty lists
  // return it to its DHCP-assigned servers).
  virtual base::Status SetInterfaceDnsSettings(const Guid& guid, const std::vector<std::string>& servers,
                                               const std::vector<std::string>& searchList) = 0;

  // Unicast IPv4 addresses of an interface (CreateUnicastIpAddressEntry,
  // DeleteUnicastIpAddressEntry) and the neighbour table (GetIpNetTable2).
  // Hosts whose addresses change only through their command interpreter
  // leave them unsupported.
  virtual base::Status CreateUnicastAddress(Luid luid, const IPv4Prefix& address);
  virtual base::Status DeleteUnicastAddress(Luid luid, IPv4 address);
  virtual base::Result<std::vector<NeighborRow>> GetNeighborTable();

  // A burst of changes follows (routes of a learnt batch, a tear-down): the
  // host may settle its own bookkeeping once, when the returned hold is
  // dropped. Each change still takes effect as it is made.
  virtual std::shared_ptr<void> HoldChanges() { return nullptr; }

  // Callbacks run on platform threads until `stop` closes.
  virtual base::Status NotifyRouteChange(base::Signal stop, std::function<void(const RouteChange&)> cb) = 0;
  virtual base::Status NotifyInterfaceChange(base::Signal stop, std::function<void(const InterfaceChange&)> cb) = 0;
};

}  // namespace platform

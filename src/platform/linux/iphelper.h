#pragma once
// The IP helper on Linux, over rtnetlink in the calling thread's network
// namespace: links are the adapters, the main IPv4 table is the forwarding
// table. Routes and addresses it creates carry kServiceProto.
//
// Identifiers: Linux interface indexes change whenever an interface is made
// again, Windows LUIDs and GUIDs do not. An interface's LUID is its type in
// the top 16 bits over a 48-bit hash of its name, its GUID a hash of its
// name (or the GUID asked for when the adapter was created), so both stay
// the same across restarts for as long as the name does.
//
// An on-link route whose next hop is the interface's own address (the
// service's routes into the tunnel) has no gateway on Linux: it is made as
// a link-scope route with that address as its preferred source, and listed
// with that address as its next hop again.

#include <map>
#include <memory>
#include <string>

#include "base/lock_guarded.h"
#include "base/task_group.h"
#include "platform/iphelper.h"
#include "platform/linux/netlink.h"
#include "platform/linux/resolvconf.h"

namespace platform::linux_ {

inline constexpr uint32_t IfTypeEthernetCsmacd = 6;
inline constexpr uint32_t IfTypeOther = 1;
inline constexpr uint32_t IfTypePropVirtual = 53;
inline constexpr uint32_t IfOperStatusDown = 2;
inline constexpr uint32_t MibIpProtoLocal = 2;
inline constexpr uint32_t MibIpProtoNetmgmt = 3;

// The identifiers of interfaces by name. Thread-safe.
class InterfaceIds {
 public:
  Luid luid(const std::string& name, uint32_t ifType) const;
  Guid guid(const std::string& name) const;
  // The GUID an adapter of this name was created with.
  void setGuid(const std::string& name, const Guid& guid);

 private:
  mutable base::LockGuarded<std::map<std::string, Guid>> requested_;
};

uint32_t ifTypeOf(uint16_t arphrd);

class LinuxIpHelper : public IpHelper {
 public:
  // `dns`: the namespace's resolv.conf, the DNS settings of the interface
  // that carries the default route; null: DNS settings are not supported.
  explicit LinuxIpHelper(std::shared_ptr<InterfaceIds> ids, std::shared_ptr<ResolvConf> dns = nullptr);
  ~LinuxIpHelper() override;

  base::Result<std::vector<AdapterInfo>> GetAdapters(uint32_t gaaFlags) override;
  base::Result<IpInterfaceRow> GetInterfaceRow(Luid luid) override;
  base::Status SetInterfaceRow(const IpInterfaceRow& row) override;
  base::Result<std::vector<ForwardRow>> GetForwardTable() override;
  base::Status CreateRoute(const ForwardRow& row) override;
  base::Status DeleteRoute(const ForwardRow& row) override;
  base::Result<Luid> IndexToLuid(uint32_t ifIndex) override;
  base::Result<uint32_t> LuidToIndex(Luid luid) override;
  base::Result<Guid> LuidToGuid(Luid luid) override;
  base::Result<Luid> GuidToLuid(const Guid& guid) override;
  base::Status SetInterfaceDnsSettings(const Guid& guid, const std::vector<std::string>& servers,
                                       const std::vector<std::string>& searchList) override;
  base::Status CreateUnicastAddress(Luid luid, const IPv4Prefix& address) override;
  base::Status DeleteUnicastAddress(Luid luid, IPv4 address) override;
  base::Result<std::vector<NeighborRow>> GetNeighborTable() override;
  base::Status NotifyRouteChange(base::Signal stop, std::function<void(const RouteChange&)> cb) override;
  base::Status NotifyInterfaceChange(base::Signal stop, std::function<void(const InterfaceChange&)> cb) override;

  // Removes every route and address marked with kServiceProto and puts a
  // resolv.conf taken over back: what a run that was killed left behind.
  // Returns how many changes it undid.
  base::Result<int> removeServiceChanges();
  // Sets the interface's administrative state.
  base::Status SetLinkUp(Luid luid, bool up);
  // The interface of this name, if the namespace has one.
  base::Result<std::optional<LinkInfo>> linkByName(const std::string& name);
  const std::shared_ptr<InterfaceIds>& ids() const { return ids_; }

 private:
  struct Snapshot;
  base::Result<Snapshot> snapshot(bool withRoutes);
  ForwardRow toRow(const RouteInfo& r, const Snapshot& s) const;
  base::Status watch(base::Signal stop, uint32_t groups, std::function<void(Rtnl&, const nlmsghdr*)> each);

  std::shared_ptr<InterfaceIds> ids_;
  std::shared_ptr<ResolvConf> dns_;
  base::TaskGroup watchers_;
};

}  // namespace platform::linux_

#pragma once
// The simulated IP helper over the machine's adapters and forwarding table.
// Every call can be made to fail with the fault "iphlp.<Method>".

#include <memory>

#include "platform/iphelper.h"
#include "platform/winmodel/machine.h"

namespace platform::winmodel {

class SimIpHelper : public IpHelper {
 public:
  explicit SimIpHelper(std::weak_ptr<ModelHost> host) : host_(std::move(host)) {}

  base::Result<std::vector<AdapterInfo>> GetAdapters(uint32_t gaaFlags) override;
  base::Result<IpInterfaceRow> GetInterfaceRow(Luid luid) override;
  base::Status SetInterfaceRow(const IpInterfaceRow& row) override;
  base::Result<std::vector<ForwardRow>> GetForwardTable() override;
  base::Result<std::vector<bool>> HasRoutes(const std::vector<ForwardRow>& rows) override;
  // Duplicate: "The object already exists."; unknown interface: "Element not found.".
  base::Status CreateRoute(const ForwardRow& row) override;
  base::Status DeleteRoute(const ForwardRow& row) override;
  base::Result<Luid> IndexToLuid(uint32_t ifIndex) override;
  base::Result<uint32_t> LuidToIndex(Luid luid) override;
  base::Result<Guid> LuidToGuid(Luid luid) override;
  base::Result<Luid> GuidToLuid(const Guid& guid) override;
  base::Status SetInterfaceDnsSettings(const Guid& guid, const std::vector<std::string>& servers,
                                       const std::vector<std::string>& searchList) override;
  base::Status NotifyRouteChange(base::Signal stop, std::function<void(const RouteChange&)> cb) override;
  base::Status NotifyInterfaceChange(base::Signal stop, std::function<void(const InterfaceChange&)> cb) override;
  // The state file is written once, when the hold ends.
  std::shared_ptr<void> HoldChanges() override;

 private:
  // `routesOnly`: the call changes routes and nothing else.
  template <typename R, typename F>
  R call(const char* op, F&& fn, bool routesOnly = false);
  // For calls that only read the machine.
  template <typename R, typename F>
  R read(const char* op, F&& fn);
  std::weak_ptr<ModelHost> host_;
};

inline constexpr const char* kErrNotFound = "Element not found.";
inline constexpr const char* kErrExists = "The object already exists.";
inline constexpr const char* kErrInvalidParameter = "The parameter is incorrect.";

}  // namespace platform::winmodel

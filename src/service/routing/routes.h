#pragma once
// The service's thin layer over the host's IPv4 routing state. Stateless:
// callers hold the tunnel manager's lock.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/host.h"
#include "service/records/config.h"
#include "service/routing/netsh.h"

namespace service {

struct DefaultRoute {
  std::string ifIndex;  // decimal text
  std::string gateway;
  platform::Luid luid = 0;
};

class Routes {
 public:
  Routes(platform::HostPtr host, NetshInterfacePtr netsh) : host_(std::move(host)), netsh_(std::move(netsh)) {}

  base::Result<GWInfo> getGWInfo();
  base::Result<DefaultRoute> defaultRoute();
  // The chosen adapter and the gateway text.
  base::Result<std::pair<platform::AdapterInfo, std::string>> GetWindowsDefault();
  // IPv4 adapters (as listed with `gaaFlags`) for which `keep` holds, by LUID.
  base::Result<std::map<platform::Luid, platform::AdapterInfo>> getInterfaces(
      uint32_t gaaFlags, const std::function<bool(const platform::AdapterInfo&)>& keep);
  base::Result<std::vector<platform::IPv4Prefix>> getInterfaceAddr(const std::string& ifIndex);
  base::Status configureIPAddress(const std::string& addr, const std::string& family, const std::string& ifName);
  // Routes `destination` on the interface via `nextHop`, metric 1. A text
  // that does not parse is an error; a failed creation only a warning.
  base::Status addRoute(platform::Luid luid, const std::string& destination, const std::string& nextHop);
  // addRoute in steps: the row it would create (parse failures logged as
  // addRoute logs them), whether the table holds that row already (same
  // interface, destination and next hop), and its creation (true when made;
  // a failure is logged as a warning).
  base::Result<platform::ForwardRow> routeRow(platform::Luid luid, const std::string& destination,
                                              const std::string& nextHop);
  bool hasRoute(const platform::ForwardRow& row);
  bool createRoute(const platform::ForwardRow& row);
  // Deletes exactly this row (interface, destination and next hop), never
  // another route to the same destination.
  base::Status deleteRoute(const platform::ForwardRow& row);
  // `route DELETE destination`: every route to the destination, whoever
  // made it.
  base::Status delRoute(const std::string& destination);
  base::Status delRouteViaGW(const std::string& destination) { return delRoute(destination); }
  base::Status updateRouteViaGW(const std::string& destination, const std::string& gateway);
  static bool isRouteForDnsServerRequired(const std::string& server);
  static std::string deriveRouteActionToDnsServer(const std::string& server,
                                                  const std::vector<platform::IPv4Prefix>& ifAddrs,
                                                  const std::string& gateway);
  // `add` makes the route (default: addRoute); the tunnel manager passes
  // its host change record so that it removes exactly what it made.
  using RouteAdder = std::function<base::Status(platform::Luid, const std::string&, const std::string&)>;
  void configureRouteToDnsServer(const std::string& server, const GWInfo& gw, const RouteAdder& add = {});
  void deleteRouteToDnsServer(const std::string& server);
  // Removes every IPv4 route on the interface; reports the last failure.
  base::Status flushRoutes(platform::Luid luid);

 private:
  platform::HostPtr host_;
  NetshInterfacePtr netsh_;
};

}  // namespace service

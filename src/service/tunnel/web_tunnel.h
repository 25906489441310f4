#pragma once
// The web tunnel's part of a tunnel set-up: the loopback ports WireGuard's
// peers point at, and the bridges that carry them over WebSocket.

#include <map>
#include <optional>
#include <string>

#include "base/signal.h"
#include "net/runtime.h"
#include "platform/paths.h"
#include "service/records/config.h"
#include "service/tunnel/endpoints.h"
#include "service/webtunnel/webtunnel.h"

namespace service {

class WgClient;

inline constexpr const char* kWebTunnelMissingOrgName = "Failed to setup webtunnel connection, missing org name";

// The loopback ports one set-up reserved for the web tunnel, by access
// tier "cname"; ports not handed to a bridge close with it.
struct WebTunnelReservation {
  std::map<std::string, webtunnel::ReservedUdpPort> ports;
  EndpointTable local;     // 127.0.0.1 and the reserved port, WireGuard's peer endpoints
  EndpointTable resolved;  // the tiers' own endpoints, which the bridges dial
};

class WebTunnelBridges {
 public:
  // Its slice of the manager's state.
  struct Slice {
    WebTunnelConfig config;            // the switch
    std::optional<base::Signal> done;  // closing it ends the running bridges
  };

  // The bridges' files default to the service's login-key/cert/cacert.pem
  // under `paths` (none: as `settings` say).
  WebTunnelBridges(net::RuntimePtr runtime, const platform::Paths* paths, webtunnel::WebTunnelSettings settings);

  const webtunnel::WebTunnelSettings& settings() const { return settings_; }
  // One loopback port per resolved tier; an error code > 0 ends the set-up.
  static JsonErrResponse reservePorts(const std::string& orgName, const EndpointTable& endpoints,
                                      WebTunnelReservation& out);
  // Starts the bridges once WireGuard is configured, replacing running ones.
  JsonErrResponse lockedStart(Slice& s, const std::string& orgName, WgClient& wg, const std::string& deviceName,
                              const EndUserServiceTunnelConfig& cfg, WebTunnelReservation& reserved) const;
  static void lockedStop(Slice& s);

 private:
  net::RuntimePtr runtime_;
  webtunnel::WebTunnelSettings settings_;
};

}  // namespace service

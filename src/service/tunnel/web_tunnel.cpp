// The web tunnel steps of set-up: reserving the loopback ports, then
// starting the bridges.
#include "service/tunnel/web_tunnel.h"

#include "base/log.h"
#include "service/tunnel/wgclient.h"

namespace service {

// An empty file path in the settings takes its default under `paths`; a path the caller filled in
// is kept, so one file can be overridden while the other two stay at their defaults.
WebTunnelBridges::WebTunnelBridges(net::RuntimePtr runtime, const platform::Paths* paths,
                                   webtunnel::WebTunnelSettings settings)
    : runtime_(std::move(runtime)), settings_(std::move(settings)) {
  if (!paths) return;
  if (settings_.keyFile.empty()) settings_.keyFile = paths->resolve(webtunnel::kLoginKeyPath);
  if (settings_.certFile.empty()) settings_.certFile = paths->resolve(webtunnel::kLoginCertPath);
  if (settings_.caFile.empty()) settings_.caFile = paths->resolve(webtunnel::kLoginCACertPath);
}

JsonErrResponse WebTunnelBridges::reservePorts(const std::string& orgName, const EndpointTable& endpoints,
                                               WebTunnelReservation& out) {
  if (orgName.empty()) {
    LOG_ERROR("{}", kWebTunnelMissingOrgName);
    return errResp(ErrCodeOperationFailed, kWebTunnelMissingOrgName);
  }
  // A failed reservation does not end the loop: the tier is left out of `local` and `ports`, and
  // its error is kept in case no tier gets a port. With three tiers and one failure the result is
  // success with two ports, and lockedStart later logs and skips the third.
  std::optional<base::Error> lastErr;
  for (const auto& [cname, ep] : endpoints) {
    auto port = webtunnel::TunToWebReserveUdpPort();
    if (!port) {
      lastErr = port.error();
      continue;
    }
    // The port number is read before the next line moves the reservation into `ports`.
    out.local[cname] = platform::WgEndpoint{*platform::IPv4::parse("127.0.0.1"), port->port()};
    out.ports.emplace(cname, std::move(*port));
  }
  if (out.ports.empty()) {
    if (lastErr) return errResp(ErrCodeOperationFailed, lastErr->text());
    return errResp(ErrCodeOperationFailed, "Failed to setup webtunnel connection, no access tier endpoint resolved");
  }
  return {};
}

// The caller must fill `reserved.resolved`, since reservePorts writes `local` and `ports` but not
// that table.
JsonErrResponse WebTunnelBridges::lockedStart(Slice& s, const std::string& orgName, WgClient& wg,
                                              const std::string& deviceName, const EndUserServiceTunnelConfig& cfg,
                                              WebTunnelReservation& reserved) const {
  const EndpointTable& endpoints = reserved.resolved;
  // The device is asked for before running bridges are touched, so a failed lookup returns with
  // the old ones still running.
  auto dev = wg.Device(deviceName);
  if (!dev) {
    LOG_ERROR("[webtunnel] Failed to get the device {} and its port", deviceName);
    return errResp(ErrCodeOperationFailed, dev.error().text());
  }
  LOG_INFO("[webtunnel] Received the device {} and port {}", deviceName, dev->listenPort);
  const std::string wgAddress = fmt::format("127.0.0.1:{}", dev->listenPort);

  // Close comes before emplace, which destroys the old signal: the bridges started on it are told
  // to end, and the new ones get an open signal.
  if (s.done) s.done->close();
  s.done.emplace();
  if (!runtime_) return errResp(ErrCodeOperationFailed, "[webtunnel] no runtime to run the bridges on");

  const std::string serverName = webtunnel::webTunnelServerName(orgName);
  for (const auto& at : items(cfg.AccessTiers)) {
    auto port = reserved.ports.find(at.CName);
    if (port == reserved.ports.end()) {
      LOG_ERROR("[webtunnel] Failed to find the local endpoint for ac:{}", at.CName);
      continue;
    }
    auto ep = endpoints.find(at.CName);
    if (ep == endpoints.end()) {
      LOG_ERROR("[webtunnel] Failed to find the AccessTier tunnel endpoint IP address for ac:{}", at.CName);
      continue;
    }
    // Two tiers with one cname share the first one's port.
    if (!port->second.valid()) continue;
    // Ownership of the port moves into the bridge; the map entry stays but is no longer valid,
    // which the check above relies on. If a later tier fails, bridges already started run on until
    // lockedStop or the next start closes `done`.
    auto bridge = webtunnel::DoWebTunnel(*runtime_, ep->second.addr.str() + ":" + webtunnel::kWebSocketPort,
                                         std::move(port->second), wgAddress, serverName, *s.done, settings_);
    if (!bridge) {
      LOG_ERROR("[webtunnel] Failed to start webtunnel err:{}", bridge.error());
      return errResp(ErrCodeOperationFailed, bridge.error().text());
    }
  }
  return {};
}

void WebTunnelBridges::lockedStop(Slice& s) {
  if (s.done) {
    s.done->close();
    s.done.reset();
  }
}

}  // namespace service

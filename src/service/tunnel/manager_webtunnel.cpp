// The web tunnel switch and the web tunnel steps of set-up: reserving the
// loopback ports, then starting the bridges. Tear-down closes the bridges'
// stop signal in lockedDeleteTunnels.
#include "base/log.h"
#include "service/tunnel/manager.h"
#include "service/tunnel/wgclient.h"

namespace service {
namespace {

// Used by the early refusal in HandleWebTunnel and by the port reservation, so both report the
// same text.
constexpr const char* kMissingOrgName = "Failed to setup webtunnel connection, missing org name";

}  // namespace

// Works on a copy and fills in only the paths left empty: a configured keyFile is kept while an
// empty caFile gets the default location. settings_ itself stays unchanged.
webtunnel::WebTunnelSettings TunnelManager::webTunnelSettings() const {
  webtunnel::WebTunnelSettings s = settings_.webTunnel;
  if (s.keyFile.empty()) s.keyFile = host_->paths->resolve(webtunnel::kLoginKeyPath);
  if (s.certFile.empty()) s.certFile = host_->paths->resolve(webtunnel::kLoginCertPath);
  if (s.caFile.empty()) s.caFile = host_->paths->resolve(webtunnel::kLoginCACertPath);
  return s;
}

JsonErrResponse TunnelManager::HandleWebTunnel(const WebTunnelConfig* cfg) {
  // Held to the end, so the comparison, the stored switch and the rebuild are one step to other
  // users of the state.
  auto locked = common_.lock();
  State& c = *locked;
  if (!cfg) {
    LOG_ERROR("configuration is nil, failed to update web tunnel");
    return errResp(ErrCodeInvalidRequest, "configuration is nil, failed to update web tunnel");
  }
  // Only Enable is compared. An equal switch returns success without saving or rebuilding
  // anything.
  if (cfg->Enable == c.webTunnel.Enable) {
    LOG_INFO("no change in web tunnel configuration {}", *cfg);
    return {};
  }
  // Switching on a tunnel in force without an organisation name would tear
  // it down for a set-up bound to fail: refused, nothing changes.
  if (cfg->Enable && c.tunnelConfig && c.bConfig.OrgName.empty()) {
    LOG_ERROR("{}", kMissingOrgName);
    return errResp(ErrCodeOperationFailed, kMissingOrgName);
  }
  c.webTunnel = *cfg;
  if (!c.tunnelConfig) {
    LOG_INFO("webtunnel config changed:{}, tunnel not connected, so return", *cfg);
    // Saved now: the switch must survive a restart before any tunnel.
    if (auto r = lockedSaveConfigToFile(c); !r)
      LOG_ERROR("Failed to save web tunnel configuration to file, err: {} ", r.error());
    return {};
  }
  // Rebuilt with the new switch; the new set-up's outcome is its own.
  auto inForce = c.tunnelConfig;
  // inForce was copied before this call, so the set-up after it does not depend on what the
  // tear-down leaves in c.tunnelConfig.
  lockedDeleteTunnels(c);
  (void)lockedSetupTunnels(c, *inForce);
  return {};
}

// Reserves one loopback UDP port per resolved endpoint. A tier whose reservation fails is left out
// and the others go on: with three endpoints and one failure, out holds two entries and the call
// succeeds.
JsonErrResponse TunnelManager::lockedReserveWebTunnelPorts(State& c, const EndpointTable& endpoints,
                                                           WebTunnelReservation& out) {
  if (c.bConfig.OrgName.empty()) {
    LOG_ERROR("{}", kMissingOrgName);
    return errResp(ErrCodeOperationFailed, kMissingOrgName);
  }
  std::optional<base::Error> lastErr;
  for (const auto& [cname, ep] : endpoints) {
    auto port = webtunnel::TunToWebReserveUdpPort();
    if (!port) {
      lastErr = port.error();
      continue;
    }
    out.local[cname] = platform::WgEndpoint{*platform::IPv4::parse("127.0.0.1"), port->port()};
    out.ports.emplace(cname, std::move(*port));
  }
  // An error only when nothing was reserved. With no endpoints at all there is no lastErr, hence
  // the general message.
  if (out.ports.empty()) {
    if (lastErr) return errResp(ErrCodeOperationFailed, lastErr->text());
    return errResp(ErrCodeOperationFailed, "Failed to setup webtunnel connection, no access tier endpoint resolved");
  }
  return {};
}

// Needs the WireGuard device to exist already, because the bridges are told its listen port.
JsonErrResponse TunnelManager::lockedStartWebTunnels(State& c, const EndUserServiceTunnelConfig& cfg,
                                                     WebTunnelReservation& reserved) {
  const EndpointTable& endpoints = reserved.resolved;
  auto dev = c.wgClient->Device(c.deviceName);
  if (!dev) {
    LOG_ERROR("[webtunnel] Failed to get the device {} and its port", c.deviceName);
    return errResp(ErrCodeOperationFailed, dev.error().text());
  }
  LOG_INFO("[webtunnel] Received the device {} and port {}", c.deviceName, dev->listenPort);
  const std::string wgAddress = fmt::format("127.0.0.1:{}", dev->listenPort);

  // Bridges of an earlier set-up are told to stop, then a new signal is made. Handing the closed
  // one to new bridges would stop them too.
  if (c.webTunnelDoneCh) c.webTunnelDoneCh->close();
  c.webTunnelDoneCh.emplace();
  if (!runtime_) return errResp(ErrCodeOperationFailed, "[webtunnel] no runtime to run the bridges on");

  const std::string serverName = webtunnel::webTunnelServerName(c.bConfig.OrgName);
  const auto settings = webTunnelSettings();
  for (const auto& at : items(cfg.AccessTiers)) {
    auto port = reserved.ports.find(at.CName);
    if (port == reserved.ports.end()) {
      LOG_ERROR("[webtunnel] Failed to find the local endpoint for ac:{}", at.CName);
      continue;
    }
    // This table holds the tiers' real addresses, where the bridge connects; the loopback
    // addresses in reserved.local are for WireGuard's peers.
    auto ep = endpoints.find(at.CName);
    if (ep == endpoints.end()) {
      LOG_ERROR("[webtunnel] Failed to find the AccessTier tunnel endpoint IP address for ac:{}", at.CName);
      continue;
    }
    // Two tiers with one cname share the first one's port.
    if (!port->second.valid()) continue;
    // Moving the port out passes its ownership to the bridge and leaves the map entry in place,
    // which the valid() check above relies on for a repeated cname.
    auto bridge = webtunnel::DoWebTunnel(*runtime_, ep->second.addr.str() + ":" + webtunnel::kWebSocketPort,
                                         std::move(port->second), wgAddress, serverName, *c.webTunnelDoneCh,
                                         settings);
    // The first failure ends the set-up. Bridges started in earlier rounds are not stopped here;
    // they keep running until webTunnelDoneCh is closed.
    if (!bridge) {
      LOG_ERROR("[webtunnel] Failed to start webtunnel err:{}", bridge.error());
      return errResp(ErrCodeOperationFailed, bridge.error().text());
    }
  }
  return {};
}

}  // namespace service

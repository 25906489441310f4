// Operations of the tunnel manager whose subsystems are not part of this
// build yet. Each refuses visibly instead of pretending to work.
#include "service/hostdns/dns_manager.h"
#include "service/tunnel/manager.h"

namespace service {
namespace {

JsonErrResponse unavailable(const char* op) {
  LOG_ERROR("{} is not available in this build", op);
  JsonErrResponse r;
  r.ErrorCode = ErrCodeOperationFailed;
  r.ErrorDescription = fmt::format("{} is not available in this build", op);
  return r;
}

}  // namespace

void TunnelManager::AcFQDNsHandler(const ATAddress&) { unavailable(__func__); }

JsonErrResponse TunnelManager::HandleBaseConfig(const BaseConfig&) { return unavailable(__func__); }
BaseConfigStatusResponse TunnelManager::HandleBaseConfigStatus() {
  unavailable(__func__);
  return {};
}
bool TunnelManager::IsFQDNServedByCvlFeatures(const std::string&) {
  unavailable(__func__);
  return false;
}
void TunnelManager::ProcessDnsChangeEvent(const DnsConfig&) { unavailable(__func__); }
base::Status TunnelManager::RestoreBaseConfigFromFile() { return base::fail(unavailable(__func__).ErrorDescription); }
void TunnelManager::URLFilterExcDomainsHandler(const URLFilterExcDomains&) { unavailable(__func__); }

// Only the routing part: the full primary-DNS change processing replaces it.
base::Status TunnelManager::lockedProcessPrimaryDnsChange(State& c, const GWInfo& gw, const std::string& label) {
  DnsConfig previous = c.dnsMgr->GetPrimaryDnsConfig();
  if (c.gw.ifIndex != gw.ifIndex || c.gw.ip != gw.ip) {
    LOG_INFO("[{}]: gateway info changed, previous/new:{} / {}", label, c.gw, gw);
    c.gw = gw;
    (void)lockedReconfigureExcRoutesGW(c, label);
  }
  if (c.tunnelConfig && !items(c.tunnelConfig->AccessTiers).empty())
    (void)reconfigureExcRoutesForDnsServer(c, label, previous);
  if (alwaysOnRuleInForce(c)) {
    LOG_INFO("[{}]: configure trusted network service tunnel", label);
    auto trusted = checkGWHWAddrIsTrusted(c);
    base::Status handled = trusted ? lockedHandleTrustedNWTunnel(c, *trusted) : base::Status(std::unexpected(trusted.error()));
    if (!handled) LOG_ERROR("[{}]: Failed to configure Trusted Network with Service Tunnel {}", label, handled.error());
  }
  if (auto r = lockedSaveConfigToFile(c); !r)
    LOG_ERROR("[{}]: Failed to save DNS configuration to file to reconfigure, err: {} ", label, r.error());
  return {};
}

}  // namespace service


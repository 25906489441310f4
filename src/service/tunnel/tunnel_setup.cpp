// Tunnel set-up and tear-down.
#include <algorithm>
#include <cctype>
#include <thread>

#include "base/log.h"
#include "service/tunnel/provider.h"
#include "service/tunnel/wgclient.h"

namespace service {
namespace {

JsonErrResponse errResp(int64_t code, std::string description) {
  JsonErrResponse r;
  r.ErrorCode = code;
  r.ErrorDescription = std::move(description);
  return r;
}

void lowerAll(StringList& list) {
  if (!list) return;
  for (auto& s : *list)
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
}

}  // namespace

bool provider::alwaysOnRuleInForce() const {
  const auto& t = common.bConfig.TrustedNetworksConfig;
  return t && !items(t->MacAddresses).empty() && t->DisableServiceTunnel;
}

base::Status provider::validateTunnelConfig(EndUserServiceTunnelConfig* cfg) {
  if (!cfg) {
    LOG_ERROR("tunnel config is nil");
    return base::fail("tunnel config is nil");
  }
  if (items(cfg->AccessTiers).empty()) {
    LOG_INFO("missing access tier configs");
    return base::fail("missing access tier configs");
  }
  const auto& nr = cfg->EndUserConfig.NameResolution;
  if (isDnsFilterEnabled(common.bConfig) && nr && !items(nr->NameServers).empty()) {
    LOG_ERROR("org has dns filter enabled, dns server cannot be configured");
    return base::fail("org has dns filter enabled, dns server cannot be configured");
  }
  for (const auto& at : *cfg->AccessTiers) {
    if (at.SiteName.empty()) {
      LOG_INFO("access tier sitename not specified");
      return base::fail("access tier sitename not specified");
    }
    if (at.CName.empty()) {
      LOG_INFO("access tier cname not specified");
      return base::fail("access tier cname not specified");
    }
  }
  for (auto& at : *cfg->AccessTiers) {
    lowerAll(at.Domains);
    if (at.PublicDomains) {
      lowerAll(at.PublicDomains->Include);
      lowerAll(at.PublicDomains->Exclude);
    }
  }
  return {};
}

JsonErrResponse provider::SetupTunnels(const EndUserServiceTunnelConfig& in) {
  std::unique_lock lk(common.mu);
  EndUserServiceTunnelConfig cfg = in;
  if (auto r = validateTunnelConfig(&cfg); !r) return errResp(ErrCodeInvalidRequest, r.error().text());
  if (common.tunnelConfig && *common.tunnelConfig == cfg) {
    LOG_INFO("received same tunnel configuration, skip updating..., {}", cfg);
    return {};
  }
  LOG_INFO("Cleanup existing configurations");
  (void)lockedDelAllAccessTierConfigs();

  if (alwaysOnRuleInForce()) {
    if (auto r = storeAlwaysONTunnelConfig(&cfg); !r) LOG_ERROR("{}", r.error());
    common.savedAlwaysONTunnelConfig = std::make_shared<const EndUserServiceTunnelConfig>(cfg);
    auto gw = routes_.getGWInfo();
    if (!gw) {
      LOG_ERROR("skip tunnel configuration, failed to determine gateway details, err:{}", gw.error());
      return errResp(ErrCodeOperationFailed, gw.error().text());
    }
    common.gw = *gw;
    // The trusted-gateway check joins here with the trusted-network handling.
  } else {
    common.savedAlwaysONTunnelConfig.reset();
    deleteAlwaysONTunnelConfig();
  }
  return lockedSetupTunnels(cfg);
}

JsonErrResponse provider::lockedSetupTunnels(const EndUserServiceTunnelConfig& cfg) {
  LOG_INFO("Start tunnel configurations, {}, org:{}", cfg, common.bConfig.OrgName);
  setMTU(cfg.MTU);
  if (auto r = setClient(cfg.EndUserConfig); !r) return errResp(ErrCodeOperationFailed, r.error().text());
  auto [endpoints, resolveErr] = deriveSTunnelEndPoints(items(cfg.AccessTiers));
  if (!resolveErr) return errResp(ErrCodeOperationFailed, resolveErr.error().text());
  LOG_INFO("web tunnel configuration, {}", common.webTunnel);
  if (auto r = addAllAccessTiersToConfig(cfg, endpoints); !r) return errResp(ErrCodeOperationFailed, r.error().text());

  JsonErrResponse result;
  // Completion: a failure from here on tears everything down again.
  struct Completion {
    provider& p;
    JsonErrResponse& result;
    ~Completion() {
      if (result.ErrorCode > 0) {
        LOG_INFO("Cleanup configuration on tunnel setup failure, err:{}", result.ErrorDescription);
        p.lockedDeleteTunnels();
        return;
      }
      if (p.common.continuousPingInterval != 0) p.lockedStartContinuousPing();
    }
  } completion{*this, result};

  common.tunnelConfig = std::make_shared<const EndUserServiceTunnelConfig>(cfg);
  lockedPublishSnapshots();
  (void)lockedSaveConfigToFile();

  if (auto r = common.wgClient->ConfigureDevice(common.deviceName, common.wireguardConfig); !r) {
    LOG_ERROR("Failed to configure WireGuard device {}, err: {}", common.deviceName, r.error());
    return result = errResp(ErrCodeOperationFailed, r.error().text());
  }

  if (auto nw = addAllTunnelNWConfigs(cfg); nw.ErrorCode > 0) return result = nw;

  std::vector<std::string> ips;
  for (const auto& peer : common.wireguardConfig.peers) {
    if (!peer.endpoint) continue;
    std::string ip = peer.endpoint->addr.str();
    if (std::find(ips.begin(), ips.end(), ip) == ips.end()) ips.push_back(ip);
  }
  result.Data = ips;
  LOG_INFO("AccessTier endpoints, [{}]", fmt::join(ips, " "));

  auto health = lockedGetServiceTunnelHealthStatus();
  if (!health) {
    LOG_ERROR("Failed to get tunnel status, err:{}", health.error());
    result.ErrorCode = ErrCodeTunnelStatus;
    result.ErrorDescription = health.error().text();
    return result;
  }
  if (health->health == "Healthy" || health->health == "PartiallyHealthy") return result;
  LOG_WARN("Tunnel status is DOWN {}", health->health);
  result.ErrorCode = ErrCodeTunnelDown;
  result.ErrorDescription = "Tunnel status is DOWN";
  return result;
}

JsonErrResponse provider::addAllTunnelNWConfigs(const EndUserServiceTunnelConfig& cfg) {
  for (const auto& at : items(cfg.AccessTiers)) {
    std::vector<std::string> dests = {at.TunnelIPAddress + "/32"};
    for (const auto& c : items(at.CIDRs)) dests.push_back(c);
    if (at.PublicCIDRs)
      for (const auto& c : items(at.PublicCIDRs->Include)) dests.push_back(c);
    for (const auto& d : dests)
      if (auto r = routes_.addRoute(luid, d, deviceIP); !r) LOG_ERROR("{}", r.error());
  }
  auto gw = routes_.getGWInfo();
  if (!gw) {
    LOG_ERROR("Failed to find default GateWay to configure routes for exclude CIDRs, err:{}", gw.error());
    return errResp(ErrCodeOperationFailed, gw.error().text());
  }
  common.gw = *gw;

  if (!isDnsFilterEnabled(common.bConfig)) {
    if (auto r = lockedStartTunnelDnsProxy(cfg); !r) return errResp(ErrCodeDnsProxyStart, r.error().text());
  }

  auto done = std::make_shared<base::BoundedQueue<bool>>(1);
  auto tiers = items(cfg.AccessTiers);
  std::thread pinger([this, tiers, done] { PingAllAccessTiers(tiers, done); });
  LOG_INFO("Waiting for ping to finish");
  done->pop();
  pinger.join();
  return {};
}

base::Status provider::lockedDelAllTunnelNWConfigs() {
  if (!common.tunnelConfig || items(common.tunnelConfig->AccessTiers).empty()) return {};
  base::Status result;
  for (const auto& at : items(common.tunnelConfig->AccessTiers)) {
    LOG_INFO("Del Route {}", at.TunnelIPAddress);
    if (!at.PublicCIDRs) continue;
    for (const auto& c : items(at.PublicCIDRs->Exclude)) {
      if (auto r = routes_.delRoute(c); !r) {
        LOG_ERROR("Route delete failed for exclude CIDR: {}, err: {}", c, r.error());
        result = r;
      }
    }
  }
  if (!isDnsFilterEnabled(common.bConfig)) lockedStopDnsProxy();
  return result;
}

void provider::lockedDeleteTunnels() {
  if (common.webTunnelDoneCh) {
    common.webTunnelDoneCh->close();
    common.webTunnelDoneCh.reset();
  }
  lockedStopContinuousPing();
  (void)lockedDelAllAccessTierConfigs();
  LOG_INFO("try to delete tunnel configuration from the file {}", configFilePath());
  if (auto r = lockedSaveConfigToFile(); !r) LOG_ERROR("failed to save updated configuration to file, err:{}", r.error());
}

base::Status provider::lockedDelAllAccessTierConfigs() {
  LOG_INFO("Delete all AccessTier configs");
  if (!common.tunnelConfig || items(common.tunnelConfig->AccessTiers).empty()) return {};
  (void)lockedDelAllTunnelNWConfigs();
  if (auto r = netsh_->DelIPAddress(common.deviceName, deviceIP, "ipv4"); !r) LOG_ERROR("{}", r.error());
  if (host_->ipHelper)
    if (auto r = routes_.flushRoutes(luid); !r) LOG_ERROR("{}", r.error());
  common.tunnelConfig.reset();
  lockedPublishSnapshots();
  common.wireguardConfig.peers.clear();
  if (auto r = common.wgClient->ConfigureDevice(common.deviceName, common.wireguardConfig); !r) {
    LOG_ERROR("Failed to delete WireGuard device configurations: {}", r.error());
    return r;
  }
  return {};
}

void provider::DeleteTunnels() {
  std::unique_lock lk(common.mu);
  LOG_INFO("Delete tunnels");
  lockedDeleteTunnels();
  common.savedAlwaysONTunnelConfig.reset();
  deleteAlwaysONTunnelConfig();
}

void provider::DelTunnelsByConfig(const EndUserServiceTunnelConfig& cfg) {
  std::unique_lock lk(common.mu);
  common.tunnelConfig = std::make_shared<const EndUserServiceTunnelConfig>(cfg);
  lockedPublishSnapshots();
  (void)lockedDelAllAccessTierConfigs();
}

}  // namespace service

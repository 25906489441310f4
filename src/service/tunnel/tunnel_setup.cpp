// Tunnel set-up and tear-down.
#include <algorithm>
#include <cctype>
#include <thread>

#include "base/log.h"
#include "base/memory.h"
#include "base/strings.h"
#include "service/hostdns/dns_manager.h"
#include "service/routing/exc_route_store.h"
#include "service/routing/fqdn_cache.h"
#include "service/tunnel/manager.h"
#include "service/tunnel/wgclient.h"

namespace service {
namespace {

void lowerAll(StringList& list) {
  if (!list) return;
  for (auto& s : *list) s = base::lower(s);
}

}  // namespace

base::Status TunnelManager::validateTunnelConfig(const State& c, EndUserServiceTunnelConfig* cfg) {
  if (!cfg) {
    LOG_ERROR("tunnel config is nil");
    return base::fail("tunnel config is nil");
  }
  if (items(cfg->AccessTiers).empty()) {
    LOG_INFO("missing access tier configs");
    return base::fail("missing access tier configs");
  }
  const auto& nr = cfg->EndUserConfig.NameResolution;
  if (isDnsFilterEnabled(c.bConfig) && nr && !items(nr->NameServers).empty()) {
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

JsonErrResponse TunnelManager::SetupTunnels(const EndUserServiceTunnelConfig& in) {
  auto locked = common_.lock();
  State& c = *locked;
  EndUserServiceTunnelConfig cfg = in;
  if (auto r = validateTunnelConfig(c, &cfg); !r) return errResp(ErrCodeInvalidRequest, r.error().text());
  if (c.tunnelConfig && *c.tunnelConfig == cfg) {
    LOG_INFO("received same tunnel configuration, skip updating..., {}", cfg);
    return {};
  }
  LOG_INFO("Cleanup existing configurations");
  (void)lockedDelAllAccessTierConfigs(c);

  if (TrustedNetworks::ruleInForce(c.bConfig)) {
    if (auto r = savedFiles_.storeAlwaysOn(cfg); !r) LOG_ERROR("{}", r.error());
    c.trusted.alwaysOn = std::make_shared<const EndUserServiceTunnelConfig>(cfg);
    auto gw = routes_.getGWInfo();
    if (!gw) {
      LOG_ERROR("skip tunnel configuration, failed to determine gateway details, err:{}", gw.error());
      return errResp(ErrCodeOperationFailed, gw.error().text());
    }
    // The next gateway event then runs the full processing.
    if (isDnsFilterEnabled(c.bConfig) && !sameGateway(c.gw, *gw)) hostDns_->SetDnsEventSkipped(true);
    c.gw = *gw;
    auto trusted = trusted_.lockedGatewayTrusted(c.trusted, c.gw);
    if (!trusted) {
      auto text = fmt::format("failed while checking for trusted network for service tunnel {}", trusted.error());
      LOG_ERROR("{}", text);
      return errResp(ErrCodeTrustedNetworkCheck, text);
    }
    if (*trusted) {
      LOG_INFO("detected trusted network, skip tunnel configuration");
      return errResp(ErrCodeTrustedNetworkDetected, "detected trusted network, skip tunnel configuration");
    }
  } else {
    c.trusted.alwaysOn.reset();
    savedFiles_.deleteAlwaysOn();
  }
  return lockedSetupTunnels(c, cfg);
}

JsonErrResponse TunnelManager::lockedSetupTunnels(State& c, const EndUserServiceTunnelConfig& cfg) {
  LOG_INFO("Start tunnel configurations, {}, org:{}", cfg, c.bConfig.OrgName);
  // Everything that can refuse the configuration (the key, the device
  // address, the tiers' endpoints, their peers) is decided before the host
  // is touched, so a refusal here leaves nothing behind. The peer list is
  // built afresh for every set-up.
  WebTunnelReservation webTunnel;
  auto device = lockedPlanDevice(c, cfg, webTunnel);
  if (!device) return errResp(ErrCodeOperationFailed, device.error().text());

  JsonErrResponse result;
  // Completion: a failure from here on tears everything down again, which
  // undoes every host change this set-up recorded.
  struct Completion {
    TunnelManager& p;
    State& c;
    JsonErrResponse& result;
    ~Completion() {
      if (result.ErrorCode > 0) {
        LOG_INFO("Cleanup configuration on tunnel setup failure, err:{}", result.ErrorDescription);
        p.lockedDeleteTunnels(c);
        return;
      }
      p.excludeRoutes_.lockedAddDefault(*c.hostChanges, c.gw, c.dnsMgr->GetPrimaryDnsConfig(),
                                        isDnsFilterEnabled(c.bConfig));
      if (c.pings.interval != 0) p.pings_.lockedStart(c.pings, c.tunnelConfig.get());
    }
  } completion{*this, c, result};

  lockedSetMTU(c, cfg.MTU);
  if (auto r = setClient(c, cfg.EndUserConfig); !r) return result = errResp(ErrCodeOperationFailed, r.error().text());

  // Domain keys of an earlier configuration never match under this one,
  // also before the evaluation below (which runs with public domains only).
  c.fqdnIPCache->PruneFqdnCache(items(cfg.AccessTiers));
  c.tunnelConfig = std::make_shared<const EndUserServiceTunnelConfig>(cfg);
  lockedPublishSnapshots(c);
  (void)lockedSaveConfigToFile(c);

  c.wireguardConfig = std::move(*device);
  if (auto r = lockedPushDeviceConfig(c, nullptr); !r) {
    LOG_ERROR("Failed to configure WireGuard device {}, err: {}", c.deviceName, r.error());
    return result = errResp(ErrCodeOperationFailed, r.error().text());
  }
  if (c.webTunnel.config.Enable)
    if (auto r = webTunnel_.lockedStart(c.webTunnel, c.bConfig.OrgName, *c.wgClient, c.deviceName, cfg, webTunnel);
        r.ErrorCode > 0)
      return result = r;

  if (auto nw = addAllTunnelNWConfigs(c, cfg); nw.ErrorCode > 0) return result = nw;

  std::vector<std::string> ips;
  for (const auto& peer : c.wireguardConfig.peers) {
    if (!peer.endpoint) continue;
    std::string ip = peer.endpoint->addr.str();
    if (std::find(ips.begin(), ips.end(), ip) == ips.end()) ips.push_back(ip);
  }
  result.Data = ips;
  LOG_INFO("AccessTier endpoints, [{}]", fmt::join(ips, " "));

  auto health = getServiceTunnelHealthStatus(*c.wgClient, c.deviceName, c.tunnelConfig.get());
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

JsonErrResponse TunnelManager::addAllTunnelNWConfigs(State& c, const EndUserServiceTunnelConfig& cfg) {
  const auto& tiers = items(cfg.AccessTiers);
  for (const auto& at : tiers) {
    std::vector<std::string> dests = {at.TunnelIPAddress + "/32"};
    for (const auto& c : items(at.CIDRs)) dests.push_back(c);
    if (at.PublicCIDRs)
      for (const auto& c : items(at.PublicCIDRs->Include)) dests.push_back(c);
    for (const auto& d : dests)
      if (auto r = c.hostChanges->addRoute(kScopeTunnel, c.luid, d, c.deviceIP); !r) LOG_ERROR("{}", r.error());
  }
  auto gw = routes_.getGWInfo();
  if (!gw) {
    LOG_ERROR("Failed to find default GateWay to configure routes for exclude CIDRs, err:{}", gw.error());
    return errResp(ErrCodeOperationFailed, gw.error().text());
  }
  c.gw = *gw;

  RoutingNotes notes = routingNotes(tiers);
  if (notes.exclusions) excludeRoutes_.lockedAddTierCidrs(c.excludeRoutes, *c.hostChanges, c.gw, tiers);
  bool filter = isDnsFilterEnabled(c.bConfig);
  if (auto r = hostDns_->InitHostDnsDetails(DnsConfig{}, filter); !r) LOG_ERROR("{}", r.error());
  if (auto r = lockedSaveConfigToFile(c); !r)
    LOG_ERROR("Failed to save primary DNS configuration to file, err: {} ", r.error());
  if (notes.publicDomains) evaluateWgConfigAndFqdnCache(c, tiers);

  if (!filter) {
    if (auto r = lockedStartTunnelDnsProxy(c, cfg); !r) return errResp(ErrCodeDnsProxyStart, r.error().text());
    if (hasNameServers(&cfg))
      if (auto r = hostDns_->ReconfigureHostDns(); !r)
        return errResp(ErrCodeOperationFailed, fmt::format("Failed to take over host DNS, err:{}", r.error()));
    hostDns_->StartPrimaryDnsWatcher(hostDns_->GetPrimaryDnsConfig());
    lockedStartGWWatcher(c);
  }

  LOG_INFO("Waiting for ping to finish");
  pings_.pingAll(tiers);
  if (auto r = hostDns_->SetDnsConfig(cfg, c.luid); !r) return errResp(ErrCodeOperationFailed, r.error().text());
  return {};
}

// Routes and addresses are removed through the host change record, which
// holds exactly those the tunnel made: never a route the host had before.
base::Status TunnelManager::lockedDelAllTunnelNWConfigs(State& c) {
  if (!c.tunnelConfig || items(c.tunnelConfig->AccessTiers).empty()) return {};
  const auto& tiers = items(c.tunnelConfig->AccessTiers);
  RoutingNotes notes = routingNotes(tiers);
  base::Status result = excludeRoutes_.lockedRemoveTierCidrs(*c.hostChanges, tiers);
  (void)hostDns_->DelDnsConfig(c.luid);
  if (!isDnsFilterEnabled(c.bConfig)) {
    dnsProxy_.lockedStop(c.dnsProxy);
    if (hasNameServers(c.tunnelConfig.get())) hostDns_->ResetHostDns();
  }
  if (notes.publicDomains) ExcludeRoutes::lockedRemoveDomainIPs(*c.hostChanges, c.fqdnIPCache->GetExcDomainIPList());
  ExcludeRoutes::lockedRemoveRest(c.excludeRoutes, *c.hostChanges, notes.exclusions);
  c.fqdnIPCache->CleanupDnsCacheIfNeccessary();
  return result;
}

void TunnelManager::lockedDeleteTunnels(State& c) {
  WebTunnelBridges::lockedStop(c.webTunnel);
  TunnelPings::lockedStop(c.pings);
  (void)lockedDelAllAccessTierConfigs(c);
  LOG_INFO("try to delete tunnel configuration from the file {}", savedFiles_.configPath());
  if (auto r = lockedSaveConfigToFile(c); !r) LOG_ERROR("failed to save updated configuration to file, err:{}", r.error());
}

base::Status TunnelManager::lockedDelAllAccessTierConfigs(State& c) {
  LOG_INFO("Delete all AccessTier configs");
  (void)lockedDelAllTunnelNWConfigs(c);
  // Every address, route and MTU the tunnel set, newest first, and nothing
  // the host had of its own. Also after a set-up that failed before its
  // configuration was in force.
  c.hostChanges->undo(kScopeDomainRoutes);
  c.hostChanges->undo(kScopeTunnel);
  ExcludeRoutes::lockedRemoveDefault(*c.hostChanges, c.gw);
  if (c.tunnelConfig) {
    c.tunnelConfig.reset();
    lockedPublishSnapshots(c);
  }
  if (c.wireguardConfig.peers.empty()) return {};
  c.wireguardConfig.peers.clear();
  if (auto r = lockedPushDeviceConfig(c, nullptr); !r) {
    LOG_ERROR("Failed to delete WireGuard device configurations: {}", r.error());
    return r;
  }
  return {};
}

void TunnelManager::DeleteTunnels() {
  lockedDeleteTunnelsAsAsked(*common_.lock());
  base::releaseFreeMemory();
}

void TunnelManager::lockedDeleteTunnelsAsAsked(State& c) {
  LOG_INFO("Delete tunnels");
  lockedDeleteTunnels(c);
  c.trusted.alwaysOn.reset();
  savedFiles_.deleteAlwaysOn();
}

void TunnelManager::deleteTunnelsAfterForTest(const std::function<void()>& fn) {
  auto c = common_.lock();
  fn();
  lockedDeleteTunnelsAsAsked(*c);
}

void TunnelManager::DelTunnelsByConfig(const EndUserServiceTunnelConfig& cfg) {
  auto c = common_.lock();
  c->tunnelConfig = std::make_shared<const EndUserServiceTunnelConfig>(cfg);
  lockedPublishSnapshots(*c);
  (void)lockedDelAllAccessTierConfigs(*c);
}

// The start-up clean-up. The record holds what an earlier run changed on
// the host and did not undo (it ended without its clean-up), exclude routes
// included: exactly that is undone, newest first. Changes that went with
// that run's adapter are gone already and are reported as such.
//
// The exclude-route file goes first: each destination it lists loses the
// routes this service recorded for it (never one the host had of its own).
void TunnelManager::DelFromExcRouteStore() {
  auto c = common_.lock();
  LOG_INFO("Deleting route from exclude store");
  excludeRoutes_.lockedRemoveRecorded(c->excludeRoutes, *c->hostChanges);
  c->hostChanges->undo();
  lockedRepairHostDnsAtStart(*c);
}

}  // namespace service

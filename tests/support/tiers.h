#pragma once
// Access tiers and service tunnels as the desktop application sends them,
// built the same way by every test that sets a tunnel up.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "crypto/base64.h"
#include "service/records/config.h"

namespace testsupport {

// A WireGuard key (base64) every byte of which is `seed`.
inline std::string wgKey(uint8_t seed) { return crypto::base64Encode(std::string(32, static_cast<char>(seed))); }

// A tier at `endpoint` (an IP literal, so no name lookup is needed) whose id,
// site and public key all follow from `seed`.
inline service::EnduserFacingAccessTierInfo accessTier(uint8_t seed, const std::string& endpoint,
                                                       const std::string& tunnelIP) {
  service::EnduserFacingAccessTierInfo t;
  t.AccessTierID = "at-" + std::to_string(seed);
  t.CName = endpoint;
  t.SiteName = "site-" + std::to_string(seed);
  t.UDPPortNumber = 51820;
  t.WireguardPublicKey = wgKey(seed);
  t.TunnelIPAddress = tunnelIP;
  return t;
}

// The device's side: private key of seed 0x42 and address 10.200.0.100.
inline service::EndUserServiceTunnelConfig serviceTunnel(std::string id,
                                                         std::vector<service::EnduserFacingAccessTierInfo> tiers) {
  service::EndUserServiceTunnelConfig c;
  c.ServiceTunnelID = std::move(id);
  c.EndUserConfig.WireguardPrivateKey = wgKey(0x42);
  c.EndUserConfig.LocalIpAddress = "10.200.0.100";
  c.AccessTiers = std::move(tiers);
  return c;
}

}  // namespace testsupport

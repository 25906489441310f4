#pragma once
// Trusted networks: hardware addresses of an organisation's trusted
// routers, and the lookup of the default gateway's hardware address (one
// ICMP echo so that the host resolves the neighbour, then the ARP table).

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/host.h"
#include "service/records/config.h"
#include "service/routing/routes.h"

namespace service {

// An IEEE 802 MAC-48, EUI-64 or 20-octet IPoIB address ("00-1A-2B-3C-4D-5E",
// "00:1a:...", "001a.2b3c.4d5e") in canonical form: lower-case hexadecimal
// octets joined by ":". None when the text is not one.
std::optional<std::string> canonicalHardwareAddr(const std::string& text);

// The hardware address `arp -a` lists for `ip`, with "-" turned into ":".
base::Result<std::string> hardwareAddrFromArpTable(const std::string& arpOutput, const std::string& ip);

// Sends one echo request to `ip` (its outcome is not awaited beyond
// `echoWait` nor used) and reads the gateway's entry from `arp -a`.
base::Result<std::string> gatewayHardwareAddr(const platform::Host& host, const std::string& ip,
                                              std::chrono::milliseconds echoWait);

// Trusted networks: behind one of the organisation's trusted routers the
// always-on tunnel stays down, elsewhere it comes up.
class TrustedNetworks {
 public:
  // Its slice of the manager's state.
  struct Slice {
    std::set<std::string> routers;  // canonical hardware addresses
    // The always-on tunnel, as last saved.
    std::shared_ptr<const EndUserServiceTunnelConfig> alwaysOn;
  };
  enum class Action { Skip, Connect, Disconnect };

  TrustedNetworks(platform::HostPtr host, Routes routes, std::chrono::milliseconds echoWait)
      : host_(std::move(host)), routes_(std::move(routes)), echoWait_(echoWait) {}

  // Whether the configuration keeps the tunnel down in trusted networks.
  static bool ruleInForce(const BaseConfig& cfg);
  static void lockedSetRouters(Slice& s, const std::vector<std::string>& addrs);
  // The routers of a new base configuration; false when it has none (the
  // always-on tunnel is then forgotten too).
  static bool lockedUpdate(Slice& s, const BaseConfig& cfg);
  // Whether the gateway is a trusted router; an unknown gateway `gw` is
  // looked up first.
  base::Result<bool> lockedGatewayTrusted(const Slice& s, GWInfo& gw);
  static Action action(bool tunnelUp, bool gwTrusted);

 private:
  base::Result<bool> matchGateway(const Slice& s, const std::string& gwIP);

  platform::HostPtr host_;
  Routes routes_;
  std::chrono::milliseconds echoWait_;
};

}  // namespace service

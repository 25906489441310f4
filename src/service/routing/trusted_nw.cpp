/*
 * Decides whether the default gateway is one of the configured trusted routers, and what the
 * tunnel should do about it. Configured addresses are brought to one canonical spelling and kept
 * as a set in the slice; the gateway's address is read from the ARP table, brought to the same
 * spelling and looked up there. The set therefore has to be filled through lockedSetRouters or
 * lockedUpdate before lockedGatewayTrusted can answer true. The answer, with the tunnel's present
 * state, then goes through action().
 */
#include "service/routing/trusted_nw.h"

#include <cctype>
#include <vector>

#include "base/log.h"
#include "base/quote.h"
#include "platform/icmp.h"
#include "platform/process.h"

namespace service {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // tolower is undefined for negative values, so the char passes through unsigned char first.
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool validOctetCount(size_t n) { return n == 6 || n == 8 || n == 20; }

// Keeps empty parts, so "00:" gives "00" and "", and an empty text gives one empty part. The parts
// are views into `s`, which must outlive them.
std::vector<std::string_view> splitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    auto p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) return out;
    start = p + 1;
  }
}

}  // namespace

std::optional<std::string> canonicalHardwareAddr(const std::string& text) {
  std::vector<int> octets;
  auto hexRun = [&](std::string_view group, size_t digits) {
    // The exact length check also keeps group[i + 1] in range, as both lengths in use, 2 and 4,
    // are even.
    if (group.size() != digits) return false;
    for (size_t i = 0; i < digits; i += 2) {
      int hi = hexValue(group[i]), lo = hexValue(group[i + 1]);
      if (hi < 0 || lo < 0) return false;
      octets.push_back(hi * 16 + lo);
    }
    return true;
  };
  // One separator is chosen for the whole text. A mix such as "00:1a-2b" is split at ":" only, and
  // the group "1a-2b" then fails the length check.
  char sep = text.find(':') != std::string::npos ? ':' : text.find('-') != std::string::npos ? '-' : '.';
  auto groups = splitOn(text, sep);
  // Dotted text has two octets to a group: "001a.2b3c.4d5e" is three groups of 4 digits, giving 6
  // octets.
  size_t digits = sep == '.' ? 4 : 2;
  for (auto g : groups)
    if (!hexRun(g, digits)) return std::nullopt;
  if (!validOctetCount(octets.size())) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < octets.size(); ++i) out += fmt::format("{}{:02x}", i ? ":" : "", octets[i]);
  return out;
}

base::Result<std::string> hardwareAddrFromArpTable(const std::string& arpOutput, const std::string& ip) {
  for (auto line : splitOn(arpOutput, '\n')) {
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      size_t start = i;
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    if (fields.size() < 3 || fields[0] != ip) continue;
    std::string mac(fields[1]);
    for (auto& c : mac)
      if (c == '-') c = ':';
    return mac;
  }
  return base::fail(fmt::format("failed to find the mac address for the ip:{}", ip));
}

base::Result<std::string> gatewayHardwareAddr(const platform::Host& host, const std::string& ip,
                                              std::chrono::milliseconds echoWait) {
  // Only so that the neighbour shows in the ARP table: the reply is not needed.
  if (auto target = platform::IPv4::parse(ip); target && host.pinger) (void)host.pinger->Echo(*target, echoWait);
  if (!host.processes) return base::fail("exec: \"arp\": executable file not found in %PATH%");
  auto out = host.processes->Run("arp", {"-a"});
  if (!out) {
    fmt::print("Error executing arp command: {}\n", out.error());
    return std::unexpected(out.error());
  }
  return hardwareAddrFromArpTable(out->output, ip);
}

bool TrustedNetworks::ruleInForce(const BaseConfig& cfg) {
  const auto& t = cfg.TrustedNetworksConfig;
  return t && !items(t->MacAddresses).empty() && t->DisableServiceTunnel;
}

// Builds the new set aside and then replaces the old one, so routers dropped from the
// configuration do not linger. An invalid address is logged and skipped without losing the others.
// "00-1A-2B-3C-4D-5E" and "001a.2b3c.4d5e" end up as one entry.
void TrustedNetworks::lockedSetRouters(Slice& s, const std::vector<std::string>& addrs) {
  LOG_INFO("new trusted router hardware addresses:{}", base::quoteList(addrs));
  std::set<std::string> trusted;
  for (const auto& a : addrs) {
    auto canonical = canonicalHardwareAddr(a);
    if (!canonical) {
      LOG_ERROR("trusted network hardware address is invalid, {}", a);
      continue;
    }
    trusted.insert(*canonical);
  }
  s.routers = std::move(trusted);
}

// The routers are taken over even when DisableServiceTunnel is off; ruleInForce checks that flag
// separately.
bool TrustedNetworks::lockedUpdate(Slice& s, const BaseConfig& cfg) {
  if (cfg.TrustedNetworksConfig && !items(cfg.TrustedNetworksConfig->MacAddresses).empty()) {
    lockedSetRouters(s, *cfg.TrustedNetworksConfig->MacAddresses);
    return true;
  }
  LOG_INFO("trusted network not configured");
  s.routers.clear();
  s.alwaysOn.reset();
  return false;
}

base::Result<bool> TrustedNetworks::lockedGatewayTrusted(const Slice& s, GWInfo& gw) {
  // Checked first, so that without routers neither the route lookup nor the arp command is run.
  // The set is also empty when every configured address was invalid.
  if (s.routers.empty()) {
    LOG_INFO("trusted router hardware address is not set");
    return false;
  }
  if (gw.ip.empty()) {
    auto found = routes_.getGWInfo();
    if (!found) {
      LOG_WARN("failed to determine gateway details, err:{}", found.error());
      return std::unexpected(found.error());
    }
    LOG_INFO("missing gateway information, while checking for trusted router, gw:{}", *found);
    // Written back through the reference, so the caller's state keeps the gateway for later
    // checks.
    gw = *found;
  }
  return matchGateway(s, gw.ip);
}

base::Result<bool> TrustedNetworks::matchGateway(const Slice& s, const std::string& gwIP) {
  auto mac = gatewayHardwareAddr(*host_, gwIP, echoWait_);
  if (!mac) {
    LOG_ERROR("[AlwaysON] failed to figure out the gateway mac address, continue to start the tunnel, {}", mac.error());
    return std::unexpected(mac.error());
  }
  if (mac->empty()) {
    base::Error err("zero length MAC address");
    LOG_ERROR("[AlwaysON] zero length MAC address, continue to start the tunnel, {}", err);
    return std::unexpected(err);
  }
  LOG_INFO("[AlwaysON] network gateway MAC address:{}", *mac);
  // An address that cannot be parsed is looked up as it stands. It cannot match, because the set
  // holds canonical addresses only.
  std::string canonical = canonicalHardwareAddr(*mac).value_or(*mac);
  if (!s.routers.contains(canonical)) return false;
  LOG_INFO("[AlwaysON] gateway MAC address matched the trusted router mac address: {}, skip starting the tunnel", *mac);
  return true;
}

TrustedNetworks::Action TrustedNetworks::action(bool up, bool gwTrusted) {
  if (gwTrusted && up) {
    LOG_INFO("tunnel connected in trusted network, disconnect it");
    return Action::Disconnect;
  }
  if (gwTrusted) {
    LOG_INFO("tunnel not connected in trusted network, nothing to do");
    return Action::Skip;
  }
  if (up) {
    LOG_INFO("tunnel connected, nothing to do");
    return Action::Skip;
  }
  LOG_INFO("tunnel not connected, connect it");
  return Action::Connect;
}

}  // namespace service

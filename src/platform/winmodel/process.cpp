/*
 * Simulates the console programs netsh, route, arp and ipconfig against an in-memory machine.
 * SimProcessRunner::Run takes the machine from the host, logs the command line, gives injected
 * faults their turn, and then picks a handler by program name. Handlers parse their arguments,
 * read or change the shared SimMachine and return console text with an exit status. A bad command
 * is thus a normal result with status 1, while an unknown program or a vanished host is an error
 * of the call itself. Helpers for parameters, interface lookup and column layout are shared
 * between the commands.
 */
#include "platform/winmodel/process.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/winmodel/iphelper.h"

namespace platform::winmodel {
namespace {

// Console programs write CRLF line ends through a pipe.
constexpr const char* NL = "\r\n";

using base::lower;

// A space goes in once there is text before it, so empty leading arguments leave no blanks in
// front.
std::string join(std::span<const std::string> args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// ok() passes its text through unchanged, so callers supply their own line ends; failed() takes a
// bare message and appends the line end itself.
ProcessOutput ok(std::string out = {}) { return {std::move(out), 0}; }
ProcessOutput failed(std::string_view line) { return {std::string(line) + NL, 1}; }

// The whole text must be decimal digits that fit 32 bits. "12a", "-1", "+1", the empty string and
// 4294967296 all give nullopt rather than a partial or wrapped number.
std::optional<uint32_t> parseUint(std::string_view s) {
  uint32_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc{} || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// ---- netsh -------------------------------------------------------------

// netsh parameters: "tag=value" or, in the command's declared order, bare
// values. Tags are case-insensitive; surrounding double quotes are dropped.
struct Params {
  // Keyed by lowercase tag. has() tells a tag given with an empty value ("name=") from one that
  // was left out, while get() returns an empty string for both.
  std::map<std::string, std::string> values;
  bool has(const std::string& k) const { return values.count(k) != 0; }
  std::string get(const std::string& k) const {
    auto it = values.find(k);
    return it == values.end() ? std::string() : it->second;
  }
};

// Strips one outer pair of quotes; a lone or unmatched quote stays part of the value.
std::string unquote(std::string v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
  return v;
}

std::optional<Params> parseParams(std::span<const std::string> args, std::vector<std::string> tags) {
  Params p;
  size_t next = 0;
  for (const auto& a : args) {
    // The first equals sign splits the argument, so the value may contain further ones; a bare
    // value that contains one is read as a tag.
    auto eq = a.find('=');
    std::string tag;
    if (eq != std::string::npos) {
      tag = lower(a.substr(0, eq));
      if (std::find(tags.begin(), tags.end(), tag) == tags.end()) return std::nullopt;
      p.values[tag] = unquote(a.substr(eq + 1));
      // Tagged values can move the position forward but not back. After address=... comes first, a
      // following bare value goes to the tag after address, not to name.
      auto pos = std::find(tags.begin(), tags.end(), tag) - tags.begin();
      next = std::max(next, static_cast<size_t>(pos) + 1);
      continue;
    }
    while (next < tags.size() && p.has(tags[next])) ++next;
    if (next >= tags.size()) return std::nullopt;
    p.values[tags[next++]] = unquote(a);
  }
  return p;
}

const char* kMissingParams =
    "One or more essential parameters were not entered.\r\nVerify the required parameters, and reenter them.";

// An interface named by its friendly name (any case) or its index.
SimAdapter* findInterface(SimMachine& m, const std::string& name) {
  // Names are tried before numbers, so an adapter named "12" hides the one with index 12. The
  // result points into m.adapters and stays owned by the machine.
  for (auto& [luid, a] : m.adapters)
    if (iequals(a.name, name)) return &a;
  if (auto idx = parseUint(name)) return m.adapterByIndex(*idx);
  return nullptr;
}

// The message depends on how the caller named the interface: a number reports a missing element,
// other text a syntax error.
ProcessOutput unknownInterface(const std::string& name) {
  return failed(parseUint(name) ? kErrNotFound : kErrFileSyntax);
}

// Four blanks plus a 38-wide label put the value at column 42, counted from zero. showDnsServers
// pads its continuation lines to the same 42.
std::string field(std::string_view label, std::string_view value) {
  return fmt::format("    {:<38}{}{}", std::string(label) + ":", value, NL);
}

std::string showAddress(const SimMachine& m, const SimAdapter& a) {
  std::string out = fmt::format("{}Configuration for interface \"{}\"{}", NL, a.name, NL);
  out += field("DHCP enabled", a.dhcpEnabled ? "Yes" : "No");
  for (const auto& p : a.addresses) {
    out += field("IP Address", p.addr.str());
    out += field("Subnet Prefix", fmt::format("{} (mask {})", p.masked().str(), maskText(p.bits)));
  }
  for (const auto& r : m.routes) {
    if (r.luid != a.luid || r.destination.bits != 0 || r.nextHop == IPv4{}) continue;
    out += field("Default Gateway", r.nextHop.str());
    out += field("Gateway Metric", std::to_string(r.metric));
  }
  out += field("InterfaceMetric", std::to_string(a.ipv4Metric));
  return out;
}

std::string showDnsServers(const SimAdapter& a) {
  std::string out = fmt::format("{}Configuration for interface \"{}\"{}", NL, a.name, NL);
  auto servers = a.dnsServers();
  const char* label = a.dnsFromDhcp ? "DNS servers configured through DHCP" : "Statically Configured DNS Servers";
  if (servers.empty()) {
    out += field(label, "None");
  } else {
    // The first server shares the label's line and the others stand below it, aligned with its
    // value.
    for (size_t i = 0; i < servers.size(); ++i)
      out += i == 0 ? field(label, servers[i].str()) : fmt::format("{:<42}{}{}", "", servers[i].str(), NL);
  }
  out += field("Register with which suffix", "Primary only");
  return out;
}

std::string invalidAddress(const std::string& v, const char* family = "IPv4") {
  return fmt::format("Invalid address parameter ({}). It should be a valid {} address.", v, family);
}

// Serves both the address and the DNS listing, chosen by dns. Without a name it lists every
// adapter.
ProcessOutput netshShowAddress(SimMachine& m, std::span<const std::string> args, bool dns) {
  auto p = parseParams(args, {"name"});
  if (!p) return failed(kErrInvalidParameter);
  std::string out;
  if (p->has("name")) {
    auto* a = findInterface(m, p->get("name"));
    if (!a) return unknownInterface(p->get("name"));
    out = dns ? showDnsServers(*a) : showAddress(m, *a);
  } else {
    std::vector<const SimAdapter*> all;
    for (const auto& [luid, a] : m.adapters) all.push_back(&a);
    // The map is ordered by LUID, so the listing is sorted by interface index. The pointers stay
    // valid because nothing here changes m.adapters.
    std::sort(all.begin(), all.end(), [](auto* x, auto* y) { return x->ifIndex < y->ifIndex; });
    for (const auto* a : all) out += dns ? showDnsServers(*a) : showAddress(m, *a);
  }
  return ok(out + NL);
}

// All addresses and the mask are checked before the machine is touched, so a rejected command
// leaves it as it was. The type, subinterface, store and skipassource tags are accepted, and take
// their positional slots, but have no effect.
ProcessOutput netshAddAddress(SimMachine& m, std::span<const std::string> args) {
  auto p = parseParams(
      args, {"name", "address", "mask", "gateway", "gwmetric", "type", "subinterface", "store", "skipassource"});
  if (!p) return failed(kErrInvalidParameter);
  if (!p->has("name") || !p->has("address")) return failed(kMissingParams);
  auto* a = findInterface(m, p->get("name"));
  if (!a) return unknownInterface(p->get("name"));
  std::string addrText = p->get("address");
  auto prefix = IPv4Prefix::parse(addrText);
  if (!prefix) return failed(invalidAddress(addrText));
  if (addrText.find('/') == std::string::npos) {
    if (!p->has("mask")) return failed(kMissingParams);
    auto bits = maskBits(p->get("mask"));
    if (!bits) return failed(fmt::format("Invalid mask parameter ({}).", p->get("mask")));
    prefix->bits = *bits;
  }
  std::optional<IPv4> gw;
  // The word "none" in the gateway slot counts as no gateway, which lets later positional values
  // still be given.
  if (p->has("gateway") && !iequals(p->get("gateway"), "none")) {
    gw = IPv4::parse(p->get("gateway"));
    if (!gw) return failed(invalidAddress(p->get("gateway")));
  }
  // The address goes in first: if it is refused, no default route is added for its gateway.
  if (!m.addAddress(*a, *prefix)) return failed(kErrExists);
  if (gw) {
    // A missing or unreadable gwmetric becomes 0 instead of an error.
    auto metric = parseUint(p->get("gwmetric")).value_or(0);
    m.addRoute(ForwardRow{a->luid, a->ifIndex, IPv4Prefix{IPv4{}, 0}, *gw, metric, IpProtoNetmgmt});
  }
  return ok();
}

ProcessOutput netshDeleteAddress(SimMachine& m, bool ipv6, std::span<const std::string> args) {
  auto p = parseParams(args, {"name", "address", "gateway", "store"});
  if (!p) return failed(kErrInvalidParameter);
  if (!p->has("name")) return failed(kMissingParams);
  auto* a = findInterface(m, p->get("name"));
  if (!a) return unknownInterface(p->get("name"));
  std::string addrText = p->get("address");
  // The IPv6 form ends here in failure either way: text without a colon is reported as a bad
  // address, anything else as not found. An omitted address arrives as an empty string and takes
  // the first path.
  if (ipv6) {
    // The machine has no IPv6 addresses to delete.
    if (addrText.find(':') == std::string::npos) return failed(invalidAddress(addrText, "IPv6"));
    return failed(kErrNotFound);
  }
  if (!p->has("address")) return failed(kMissingParams);
  auto ip = IPv4::parse(addrText);
  if (!ip) return failed(invalidAddress(addrText));
  if (!m.removeAddress(*a, *ip)) return failed(kErrNotFound);
  return ok();
}

// Replaces the whole server list. Source "dhcp" drops the static servers and returns to the
// assigned ones; "static" takes one address, or "none" for an empty static list. Further servers
// are appended with netshAddDnsServers.
ProcessOutput netshSetDnsServers(SimMachine& m, std::span<const std::string> args) {
  auto p = parseParams(args, {"name", "source", "address", "register", "validate"});
  if (!p) return failed(kErrInvalidParameter);
  if (!p->has("name") || !p->has("source")) return failed(kMissingParams);
  auto* a = findInterface(m, p->get("name"));
  if (!a) return unknownInterface(p->get("name"));
  std::string source = lower(p->get("source"));
  if (source == "dhcp") {
    a->staticDns.clear();
    a->dnsFromDhcp = true;
    return ok();
  }
  if (source != "static") return failed(kErrInvalidParameter);
  if (!p->has("address")) return failed(kMissingParams);
  std::string addr = p->get("address");
  if (iequals(addr, "none")) {
    a->staticDns.clear();
    a->dnsFromDhcp = false;
    return ok();
  }
  auto ip = IPv4::parse(addr);
  if (!ip) return failed(invalidAddress(addr));
  a->staticDns = {*ip};
  a->dnsFromDhcp = false;
  return ok();
}

ProcessOutput netshAddDnsServers(SimMachine& m, std::span<const std::string> args) {
  auto p = parseParams(args, {"name", "address", "index", "validate"});
  if (!p) return failed(kErrInvalidParameter);
  if (!p->has("name") || !p->has("address")) return failed(kMissingParams);
  auto* a = findInterface(m, p->get("name"));
  if (!a) return unknownInterface(p->get("name"));
  auto ip = IPv4::parse(p->get("address"));
  if (!ip) return failed(invalidAddress(p->get("address")));
  // Adding a server to an interface on DHCP-assigned servers makes its list static.
  if (a->dnsFromDhcp) {
    a->staticDns.clear();
    a->dnsFromDhcp = false;
  }
  // The duplicate check compares parsed addresses and comes before the index is read, so an
  // existing server can't be moved by adding it again.
  if (std::find(a->staticDns.begin(), a->staticDns.end(), *ip) != a->staticDns.end())
    return failed("The object is already in the list.");
  size_t at = a->staticDns.size();
  if (p->has("index")) {
    auto idx = parseUint(p->get("index"));
    if (!idx || *idx == 0) return failed(kErrInvalidParameter);
    // The index counts from 1 and is capped at the end of the list. With two servers, index 1
    // inserts in front, and index 9 becomes min(8, 2) = 2, which appends.
    at = std::min<size_t>(*idx - 1, at);
  }
  a->staticDns.insert(a->staticDns.begin() + static_cast<long>(at), *ip);
  return ok();
}

ProcessOutput netshDeleteDnsServers(SimMachine& m, std::span<const std::string> args) {
  auto p = parseParams(args, {"name", "address", "validate"});
  if (!p) return failed(kErrInvalidParameter);
  if (!p->has("name") || !p->has("address")) return failed(kMissingParams);
  auto* a = findInterface(m, p->get("name"));
  if (!a) return unknownInterface(p->get("name"));
  if (iequals(p->get("address"), "all")) {
    // Deleting all leaves an empty static list; it does not switch the interface back to DHCP.
    a->staticDns.clear();
    a->dnsFromDhcp = false;
    return ok();
  }
  auto ip = IPv4::parse(p->get("address"));
  if (!ip) return failed(invalidAddress(p->get("address")));
  auto it = std::find(a->staticDns.begin(), a->staticDns.end(), *ip);
  // Servers assigned by DHCP can't be deleted one by one, so in that mode a single address is
  // reported as not found.
  if (a->dnsFromDhcp || it == a->staticDns.end()) return failed(kErrNotFound);
  a->staticDns.erase(it);
  return ok();
}

// The stored settings are printed exactly as they were given, without reformatting the JSON.
std::string advProxyText(const SimMachine& m) {
  std::string out = fmt::format("{}Current WinHTTP advanced proxy settings:{}{}", NL, NL, NL);
  if (!m.winHttpAdvProxy) return out + "    Direct access (no proxy server)." + NL + NL;
  return out + *m.winHttpAdvProxy + NL + NL;
}

ProcessOutput netshSetAdvProxy(SimMachine& m, const Paths* paths, std::span<const std::string> args) {
  auto p = parseParams(args, {"setting-scope", "settings-file", "settings"});
  if (!p) return failed(kErrInvalidParameter);
  // Comparing the two has() results rejects both bad cases at once: neither source given, and both
  // given.
  if (!p->has("setting-scope") || (p->has("settings-file") == p->has("settings"))) return failed(kMissingParams);
  std::string scope = lower(p->get("setting-scope"));
  if (scope != "machine" && scope != "user") return failed(kErrInvalidParameter);
  std::string content = p->get("settings");
  if (p->has("settings-file")) {
    std::string path = p->get("settings-file");
    // With a Paths object the file name is resolved through it first; a null pointer means the
    // name is opened as written.
    std::ifstream in(paths ? paths->resolve(path) : path, std::ios::binary);
    if (!in) return failed(kErrFileNotFound);
    std::stringstream ss;
    ss << in.rdbuf();
    content = ss.str();
  }
  // The text must parse as JSON before anything is stored, so malformed input keeps the previous
  // settings and scope. The keys inside are not looked at.
  if (!nlohmann::json::accept(content)) return failed(kErrInvalidParameter);
  m.winHttpAdvProxy = content;
  m.winHttpAdvProxyScope = scope;
  return ok(advProxyText(m));
}

ProcessOutput notFound(std::span<const std::string> args) {
  return failed(fmt::format("The following command was not found: {}.", join(args)));
}

}  // namespace

// Matches the command words case-insensitively but hands the handlers the original arguments,
// since names and paths must keep their case. A null paths is allowed.
ProcessOutput runNetsh(SimMachine& m, const Paths* paths, std::span<const std::string> args) {
  // A missing word reads as an empty string, so short commands fail the comparisons below and end
  // in notFound without an index check at each one.
  auto word = [&](size_t i) { return i < args.size() ? lower(args[i]) : std::string(); };
  if (args.empty()) return failed("The following command was not found: .");
  if (word(0) == "interface" && (word(1) == "ipv4" || word(1) == "ip" || word(1) == "ipv6")) {
    bool ipv6 = word(1) == "ipv6";
    std::string verb = word(2), obj = word(3);
    // subspan(4) is valid only with at least four arguments, hence the guard; a command with no
    // parameters passes an empty span.
    auto rest = args.size() > 4 ? args.subspan(4) : std::span<const std::string>{};
    if (!ipv6) {
      if (verb == "show" && (obj == "address" || obj == "addresses")) return netshShowAddress(m, rest, false);
      if (verb == "show" && (obj == "dnsservers" || obj == "dnsserver")) return netshShowAddress(m, rest, true);
      if (verb == "add" && obj == "address") return netshAddAddress(m, rest);
      if (verb == "set" && (obj == "dnsservers" || obj == "dnsserver" || obj == "dns"))
        return netshSetDnsServers(m, rest);
      if (verb == "add" && (obj == "dnsservers" || obj == "dnsserver" || obj == "dns"))
        return netshAddDnsServers(m, rest);
      if (verb == "delete" && (obj == "dnsservers" || obj == "dnsserver" || obj == "dns"))
        return netshDeleteDnsServers(m, rest);
    }
    // This is the one command shared by both families; the others need the IPv4 context, so their
    // ipv6 forms are reported as not found.
    if (verb == "delete" && obj == "address") return netshDeleteAddress(m, ipv6, rest);
    return notFound(args);
  }
  // On a machine without advanced proxy support the winhttp commands fall through to the same
  // answer as an unknown command.
  if (word(0) == "winhttp" && m.winHttpAdvProxySupported) {
    if ((word(1) == "advproxy" && word(2) == "show" && args.size() == 3) ||
        (word(1) == "show" && word(2) == "advproxy" && args.size() == 3))
      return ok(advProxyText(m));
    if (word(1) == "set" && word(2) == "advproxy") return netshSetAdvProxy(m, paths, args.subspan(3));
    if (word(1) == "reset" && word(2) == "advproxy" && args.size() == 3) {
      // Back to no settings at all, in any scope.
      m.winHttpAdvProxy.reset();
      m.winHttpAdvProxyScope.clear();
      return ok(advProxyText(m));
    }
  }
  return notFound(args);
}

// ---- route ---------------------------------------------------------------

namespace {

const char* kRouteUsage =
    "\r\nManipulates network routing tables.\r\n\r\n"
    "ROUTE [-f] [-p] [-4|-6] command [destination]\r\n"
    "                  [MASK netmask]  [gateway] [METRIC metric]  [IF interface]\r\n";

// The interface whose subnet holds `gw`.
SimAdapter* onLinkInterface(SimMachine& m, IPv4 gw) {
  // Host addresses with 32 bits are skipped because their subnet holds no neighbour. If several
  // adapters match, the first in map order, by LUID, wins.
  for (auto& [luid, a] : m.adapters)
    for (const auto& p : a.addresses)
      if (p.bits < 32 && p.contains(gw)) return &a;
  return nullptr;
}

}  // namespace

// Parses the arguments once for delete, change and add, then applies the command to the routing
// table.
ProcessOutput runRoute(SimMachine& m, std::span<const std::string> all) {
  std::vector<std::string> args;
  for (const auto& a : all) {
    auto l = lower(a);
    // These switches are dropped wherever they stand and change nothing in the model. -6 is not
    // among them, so as the first argument it is taken for a command and yields the usage text.
    if (l == "-f" || l == "-p" || l == "-4") continue;
    args.push_back(a);
  }
  // The usage text already ends with a line end, so it is returned directly instead of through
  // failed(), which would add another.
  if (args.empty()) return {kRouteUsage, 1};
  std::string cmd = lower(args[0]);

  if (cmd == "print") {
    std::string out = fmt::format("IPv4 Route Table{}Active Routes:{}", NL, NL);
    out += fmt::format("{:>18} {:>17} {:>17} {:>15} {:>6}{}", "Network Destination", "Netmask", "Gateway", "Interface",
                       "Metric", NL);
    for (const auto& r : m.routes) {
      auto* a = m.adapterByLuid(r.luid);
      std::string ifAddr = a && !a->addresses.empty() ? a->addresses.front().addr.str() : "";
      std::string gw = r.nextHop == IPv4{} ? "On-link" : r.nextHop.str();
      // The printed metric is the route's own plus the interface's: 5 on an interface with 25
      // shows 30. A route whose adapter is gone shows its own metric and a blank interface.
      uint32_t metric = r.metric + (a ? a->ipv4Metric : 0);
      out += fmt::format("{:>18} {:>17} {:>17} {:>15} {:>6}{}", r.destination.addr.str(), maskText(r.destination.bits),
                         gw, ifAddr, metric, NL);
    }
    return ok(out);
  }
  if (cmd != "delete" && cmd != "change" && cmd != "add") return {kRouteUsage, 1};
  std::string verbText = cmd == "delete" ? "deletion" : cmd == "change" ? "change" : "addition";
  auto routeFailed = [&](std::string_view why) {
    return failed(fmt::format("The route {} failed: {}", verbText, why));
  };

  if (args.size() < 2) return {kRouteUsage, 1};
  auto dest = IPv4Prefix::parse(args[1]);
  if (!dest) return failed(fmt::format("route: bad destination address {}", args[1]));
  std::optional<IPv4> gw;
  std::optional<uint32_t> metric, ifIndex;
  // Keywords may come in any order and consume the argument after them. A keyword at the very end
  // has no value, so it falls through to the last branch and is reported as a bad gateway, as is a
  // second address.
  for (size_t i = 2; i < args.size(); ++i) {
    std::string k = lower(args[i]);
    bool hasValue = i + 1 < args.size();
    if (k == "mask" && hasValue) {
      auto bits = maskBits(args[++i]);
      if (!bits) return failed(fmt::format("route: bad mask {}", args[i]));
      dest->bits = *bits;
    } else if (k == "metric" && hasValue) {
      metric = parseUint(args[++i]);
      if (!metric) return failed(fmt::format("route: bad metric {}", args[i]));
    } else if (k == "if" && hasValue) {
      ifIndex = parseUint(args[++i]);
      if (!ifIndex) return failed(fmt::format("route: bad interface {}", args[i]));
    } else if (!gw && IPv4::parse(args[i])) {
      gw = IPv4::parse(args[i]);
    } else {
      return failed(fmt::format("route: bad gateway address {}", args[i]));
    }
  }
  if (dest->masked() != *dest)
    return routeFailed("The specified mask parameter is invalid. (Destination & Mask) != Destination.");
  // For delete and change, IF narrows which existing routes qualify; it does not name a new
  // interface.
  auto matches = [&](const ForwardRow& r) { return r.destination == *dest && (!ifIndex || r.ifIndex == *ifIndex); };

  if (cmd == "delete") {
    // Removes every matching route, not just the first; giving a gateway limits this to routes
    // through it.
    size_t n = m.removeRoutesIf([&](const ForwardRow& r) { return matches(r) && (!gw || r.nextHop == *gw); });
    if (n == 0) return routeFailed(kErrNotFound);
    return ok(std::string(" OK!") + NL);
  }
  if (!gw) return {kRouteUsage, 1};
  if (cmd == "change") {
    // The first route to the destination is changed whatever its present gateway is, since the
    // gateway argument is the new value.
    auto it = std::find_if(m.routes.begin(), m.routes.end(), matches);
    if (it == m.routes.end()) return routeFailed(kErrNotFound);
    // A gateway on another interface's subnet moves the route there.
    SimAdapter* target = *gw == IPv4{} ? nullptr : onLinkInterface(m, *gw);
    // Copied before the edit so that the Deleted notification below carries the old values and the
    // Added one the new.
    ForwardRow old = *it;
    if (target && target->luid != it->luid) {
      it->luid = target->luid;
      it->ifIndex = target->ifIndex;
    }
    it->nextHop = *gw;
    // Without METRIC the route keeps the metric it had, whereas add falls back to 1.
    if (metric) it->metric = *metric;
    m.routesReplaced();
    m.routeChanged(NotificationType::Deleted, old);
    m.routeChanged(NotificationType::Added, *it);
    return ok(std::string(" OK!") + NL);
  }
  // add
  SimAdapter* a = ifIndex ? m.adapterByIndex(*ifIndex) : onLinkInterface(m, *gw);
  // With IF the index alone picks the interface; without it, the gateway must lie in some
  // adapter's subnet.
  if (!a)
    return routeFailed(
        "Either the interface index is wrong or the gateway does not lie on the same network as the interface. "
        "Check the IP Address Table for the machine.");
  ForwardRow row{a->luid, a->ifIndex, *dest, *gw, metric.value_or(1), IpProtoNetmgmt};
  // The metric is not part of a route's identity here: the same destination, gateway and interface
  // with another metric still counts as existing.
  for (const auto& r : m.routes)
    if (r.luid == row.luid && r.destination == row.destination && r.nextHop == row.nextHop)
      return routeFailed(kErrExists);
  m.addRoute(row);
  return ok(std::string(" OK!") + NL);
}

// ---- arp -------------------------------------------------------------------

ProcessOutput runArp(SimMachine& m, std::span<const std::string> args) {
  const char* usage =
      "\r\nDisplays and modifies the IP-to-Physical address translation tables used by\r\n"
      "address resolution protocol (ARP).\r\n\r\n"
      "ARP -s inet_addr eth_addr [if_addr]\r\nARP -d inet_addr [if_addr]\r\n"
      "ARP -a [inet_addr] [-N if_addr] [-v]\r\n";
  auto flag = args.empty() ? std::string() : lower(args[0]);
  if (flag == "-a" || flag == "-g") {
    std::optional<IPv4> only;
    // A second argument of -N means no address was given, so the listing is unfiltered; otherwise
    // it must be an IPv4 address.
    if (args.size() >= 2 && lower(args[1]) != "-n") {
      only = IPv4::parse(args[1]);
      if (!only) return {usage, 1};
    }
    std::vector<const SimAdapter*> ifs;
    // Adapters without an address are left out, which is what makes addresses.front() valid in the
    // heading below.
    for (const auto& [luid, a] : m.adapters)
      if (!a.addresses.empty() && a.ifType != IfTypeSoftwareLoopback) ifs.push_back(&a);
    std::sort(ifs.begin(), ifs.end(), [](auto* x, auto* y) { return x->ifIndex < y->ifIndex; });
    std::string out;
    for (const auto* a : ifs) {
      std::string rows;
      for (const auto& e : m.arp) {
        if (e.ifIndex != a->ifIndex || (only && e.addr != *only)) continue;
        rows += fmt::format("  {:<22}{:<22}{:<10}{}", e.addr.str(), e.physicalAddress, e.dynamic ? "dynamic" : "static",
                            NL);
      }
      // An interface with no matching entry gets no heading, so an empty result overall means
      // nothing matched.
      if (rows.empty()) continue;
      out += fmt::format("{}Interface: {} --- 0x{:x}{}", NL, a->addresses.front().addr.str(), a->ifIndex, NL);
      out += fmt::format("  {:<22}{:<22}{}{}", "Internet Address", "Physical Address", "Type", NL);
      out += rows;
    }
    if (out.empty()) return failed("No ARP Entries Found.");
    return ok(out);
  }
  if (flag == "-d" && args.size() >= 2) {
    auto ip = IPv4::parse(args[1]);
    if (!ip) return {usage, 1};
    // The entry is removed on every interface that has it; an interface address after it is not
    // read.
    if (std::erase_if(m.arp, [&](const SimArpEntry& e) { return e.addr == *ip; }) == 0)
      return failed(fmt::format("The ARP entry deletion failed: {}", kErrNotFound));
    return ok();
  }
  if (flag == "-s" && args.size() >= 3) {
    auto ip = IPv4::parse(args[1]);
    if (!ip) return {usage, 1};
    SimAdapter* a = onLinkInterface(m, *ip);
    if (!a) return failed(fmt::format("The ARP entry addition failed: {}", kErrInvalidParameter));
    // Erasing first makes -s a replacement: the address ends up with a single static entry on that
    // interface, while entries on other interfaces stay.
    std::erase_if(m.arp, [&](const SimArpEntry& e) { return e.addr == *ip && e.ifIndex == a->ifIndex; });
    m.arp.push_back(SimArpEntry{a->ifIndex, *ip, lower(args[2]), false});
    return ok();
  }
  return {usage, 1};
}

// ---- ipconfig ----------------------------------------------------------------

ProcessOutput runIpconfig(SimMachine& m, std::span<const std::string> args) {
  std::string header = fmt::format("{}Windows IP Configuration{}{}", NL, NL, NL);
  // /flushdns must stand alone. Together with the plain listing below it is the full set of
  // supported forms; other arguments get the usage text and status 1.
  if (args.size() == 1 && (iequals(args[0], "/flushdns") || iequals(args[0], "-flushdns"))) {
    // The model keeps no cache to empty here; the count is the flush's one lasting effect.
    ++m.dnsCacheFlushes;
    return ok(header + "Successfully flushed the DNS Resolver Cache." + NL);
  }
  if (args.empty()) {
    std::string out = header;
    std::vector<const SimAdapter*> ifs;
    for (const auto& [luid, a] : m.adapters)
      if (a.ifType != IfTypeSoftwareLoopback) ifs.push_back(&a);
    std::sort(ifs.begin(), ifs.end(), [](auto* x, auto* y) { return x->ifIndex < y->ifIndex; });
    for (const auto* a : ifs) {
      out += fmt::format("{}Unknown adapter {}:{}{}", NL, a->name, NL, NL);
      for (const auto& p : a->addresses) {
        out += fmt::format("   IPv4 Address. . . . . . . . . . . : {}{}", p.addr.str(), NL);
        out += fmt::format("   Subnet Mask . . . . . . . . . . . : {}{}", maskText(p.bits), NL);
      }
    }
    return ok(out);
  }
  return {fmt::format("{}Error: unrecognized or incomplete command line.{}{}USAGE:{}    ipconfig [/allcompartments] "
                      "[/? | /all | /renew [adapter] | /release [adapter] | /flushdns | /displaydns]{}",
                      NL, NL, NL, NL, NL),
          1};
}

// Reduces a path to the name used for dispatch: C:\Windows\System32\NETSH.EXE becomes netsh.
// Either slash is accepted, and a file called just ".exe" keeps its name.
std::string programName(std::string_view program) {
  auto slash = program.find_last_of("\\/");
  if (slash != std::string_view::npos) program.remove_prefix(slash + 1);
  std::string name = lower(program);
  if (name.size() > 4 && name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

// Runs one program to completion inside the host's with() callback, so the log entry, fault checks
// and command all act on the same machine reference.
base::Result<ProcessOutput> SimProcessRunner::Run(const std::string& program, const std::vector<std::string>& args) {
  // The runner holds the host weakly; once the host is destroyed, calls fail here instead of
  // reaching a dead machine.
  auto h = host_.lock();
  if (!h) return base::fail("The device is not ready for use.");
  std::string text = program;
  for (const auto& a : args) text += " " + a;
  return h->with([&](SimMachine& m) -> base::Result<ProcessOutput> {
    // Logged before the faults are consulted, so commands that are made to fail still appear in
    // the log.
    m.commandLog.push_back(text);
    // A process.Run fault fails the call itself, as if the program had not started. A command
    // fault, checked second, instead plays a finished program with its own output and exit status.
    if (auto f = m.takeFault("process.Run")) return std::unexpected(*f);
    if (auto f = SimMachine::takeCommandFault(m.commandFaults, text)) return ProcessOutput{f->output, f->exitStatus};
    std::string name = programName(program);
    if (name == "netsh") return runNetsh(m, paths_.get(), args);
    if (name == "route") return runRoute(m, args);
    if (name == "arp") return runArp(m, args);
    if (name == "ipconfig") return runIpconfig(m, args);
    return base::fail(kErrFileNotFound);
  });
}

}  // namespace platform::winmodel

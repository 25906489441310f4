/*
 * Turns a SimMachine into JSON text and back, and keeps its forwarding table current through
 * journal lines. encodeMachine builds one object with a member per part, and decodeMachine lays
 * such an object over a base machine. The small readers throw on bad input, which decodeMachine
 * turns into an error result. For route bursts, routeDelta compares two tables, encodeRouteDelta
 * writes the difference as a line, and replayRouteJournal applies the lines whose generation
 * matches. loadMachineFile ties this together: it decodes first, since the text names the
 * generation, then replays.
 */
#include "platform/winmodel/machine_file.h"

#include <iterator>
#include <map>
#include <tuple>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "fmt/format.h"

namespace platform::winmodel {

using base::json::Json;

namespace {

// Texts of the value types, as netsh and the IP helper print them.
Json texts(const std::vector<IPv4>& v) {
  Json out = Json::array();
  for (const auto& a : v) out.push_back(a.str());
  return out;
}
Json texts(const std::vector<IPv4Prefix>& v) {
  Json out = Json::array();
  for (const auto& a : v) out.push_back(a.str());
  return out;
}

// Throws on text that does not parse, as prefix and guid do, because it runs deep inside row and
// list readers that have no error result. decodeMachine and replayRouteJournal catch the
// exception.
IPv4 ipv4(const Json& j) {
  auto ip = IPv4::parse(j.get<std::string>());
  if (!ip) throw std::runtime_error("not an IPv4 address: " + j.get<std::string>());
  return *ip;
}
IPv4Prefix prefix(const Json& j) {
  auto p = IPv4Prefix::parse(j.get<std::string>());
  if (!p) throw std::runtime_error("not an IPv4 prefix: " + j.get<std::string>());
  return *p;
}
Guid guid(const Json& j) {
  auto g = Guid::parse(j.get<std::string>());
  if (!g) throw std::runtime_error("not a GUID: " + j.get<std::string>());
  return *g;
}
// T has to be named by the caller, since it appears in neither argument. If `one` throws on an
// element, the list built so far is dropped and the caller's target is not assigned.
template <typename T, typename F>
std::vector<T> listOf(const Json& j, F&& one) {
  std::vector<T> out;
  for (const auto& e : j) out.push_back(one(e));
  return out;
}

// The member names have to stay in step with adapterFrom, which looks each one up by the same
// text.
Json adapterJson(const SimAdapter& a) {
  Json j = Json::object();
  j["luid"] = a.luid;
  j["if_index"] = a.ifIndex;
  j["guid"] = a.guid.str();
  j["name"] = a.name;
  j["tunnel_type"] = a.tunnelType;
  j["wireguard"] = a.wireGuard;
  // Stored as a yes or no: a state other than Up is written as false and comes back as Down.
  j["wireguard_up"] = a.state == WgAdapterState::Up;
  j["mtu"] = a.mtu;
  j["if_type"] = a.ifType;
  j["flags"] = a.flags;
  j["oper_status"] = a.operStatus;
  j["ipv4_metric"] = a.ipv4Metric;
  j["automatic_metric"] = a.useAutomaticMetric;
  j["dhcp"] = a.dhcpEnabled;
  j["addresses"] = texts(a.addresses);
  j["physical_address"] = a.physicalAddress;
  j["static_dns"] = texts(a.staticDns);
  j["dhcp_dns"] = texts(a.dhcpDns);
  j["dns_from_dhcp"] = a.dnsFromDhcp;
  j["search_list"] = a.searchList;
  j["dhcp_domain"] = a.dhcpDomain;
  return j;
}

// at() throws on an absent member, so one missing entry fails the whole decode. A new field read
// this way would make files written before it unreadable; value() with a default avoids that.
SimAdapter adapterFrom(const Json& j) {
  SimAdapter a;
  a.luid = j.at("luid").get<Luid>();
  a.ifIndex = j.at("if_index").get<uint32_t>();
  a.guid = guid(j.at("guid"));
  a.name = j.at("name").get<std::string>();
  a.tunnelType = j.at("tunnel_type").get<std::string>();
  a.wireGuard = j.at("wireguard").get<bool>();
  a.state = j.at("wireguard_up").get<bool>() ? WgAdapterState::Up : WgAdapterState::Down;
  a.mtu = j.at("mtu").get<uint32_t>();
  a.ifType = j.at("if_type").get<uint32_t>();
  a.flags = j.at("flags").get<uint32_t>();
  a.operStatus = j.at("oper_status").get<uint32_t>();
  a.ipv4Metric = j.at("ipv4_metric").get<uint32_t>();
  a.useAutomaticMetric = j.at("automatic_metric").get<bool>();
  a.dhcpEnabled = j.at("dhcp").get<bool>();
  a.addresses = listOf<IPv4Prefix>(j.at("addresses"), prefix);
  a.physicalAddress = j.at("physical_address").get<std::string>();
  a.staticDns = listOf<IPv4>(j.at("static_dns"), ipv4);
  a.dhcpDns = listOf<IPv4>(j.at("dhcp_dns"), ipv4);
  a.dnsFromDhcp = j.at("dns_from_dhcp").get<bool>();
  a.searchList = j.at("search_list").get<std::vector<std::string>>();
  // Optional: an adapter object without it loads with an empty domain.
  a.dhcpDomain = j.value("dhcp_domain", std::string());
  return a;
}

Json routeJson(const ForwardRow& r) {
  Json j = Json::object();
  j["luid"] = r.luid;
  j["if_index"] = r.ifIndex;
  j["destination"] = r.destination.str();
  j["next_hop"] = r.nextHop.str();
  j["metric"] = r.metric;
  j["protocol"] = r.protocol;
  return j;
}

// Reads rows of the state file and of the journal alike, so its member names must match both
// routeJson and the text built in encodeRouteDelta.
ForwardRow routeFrom(const Json& j) {
  ForwardRow r;
  r.luid = j.at("luid").get<Luid>();
  r.ifIndex = j.at("if_index").get<uint32_t>();
  r.destination = prefix(j.at("destination"));
  r.nextHop = ipv4(j.at("next_hop"));
  r.metric = j.at("metric").get<uint32_t>();
  r.protocol = j.at("protocol").get<uint32_t>();
  return r;
}

// Values keep their type: {"name", "type", "data"} with lists as arrays,
// numbers as numbers and binary data as hexadecimal text.
Json registryJson(const SimRegistryTree& reg) {
  // The map's own key, the lower-case path, is not written: registryFrom derives it again from
  // `path`, which keeps its spelling.
  Json keys = Json::array();
  for (const auto& [lower, k] : reg.keys) {
    Json values = Json::array();
    for (const auto& [name, v] : k.values) {
      Json data;
      // RegBinary goes through regValueText, while the other alternatives convert to JSON
      // directly. Both number types end up as plain JSON numbers, so the type member is what lets
      // regValueFrom tell a REG_DWORD from a REG_QWORD.
      std::visit(
          [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, RegBinary>)
              data = regValueText(v);
            else
              data = x;
          },
          v);
      values.push_back(Json{{"name", name}, {"type", regTypeName(v)}, {"data", data}});
    }
    keys.push_back(Json{{"path", k.path}, {"values", std::move(values)}});
  }
  return Json{{"keys", std::move(keys)}};
}

// The type text picks the alternative of RegValue. An unlisted type throws, so the load fails
// instead of silently losing the value.
RegValue regValueFrom(const Json& j) {
  auto type = j.at("type").get<std::string>();
  const Json& d = j.at("data");
  if (type == "REG_SZ") return d.get<std::string>();
  if (type == "REG_MULTI_SZ") return d.get<std::vector<std::string>>();
  if (type == "REG_DWORD") return d.get<uint32_t>();
  if (type == "REG_QWORD") return d.get<uint64_t>();
  if (type == "REG_BINARY") {
    auto hex = d.get<std::string>();
    RegBinary b;
    // Two digits make one byte: "0aff" gives 0x0a and 0xff. The bound i + 1 < size keeps substr on
    // full pairs, and empty text gives no bytes. stoul throws when a pair holds no digit to read,
    // which fails the decode.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) b.bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return b;
  }
  throw std::runtime_error("unknown registry value type: " + type);
}

SimRegistryTree registryFrom(const Json& j) {
  SimRegistryTree reg;
  auto keys = j.find("keys");
  // Without a keys member the result is an empty tree, which decodeMachine still puts in place of
  // the base's registry.
  if (keys == j.end()) return reg;
  for (const auto& k : *keys) {
    SimRegKey key;
    key.path = k.at("path").get<std::string>();
    for (const auto& v : k.at("values")) key.values.emplace_back(v.at("name").get<std::string>(), regValueFrom(v));
    // Two paths that differ only in case share one entry, and the later one wins. std::move is
    // only a cast here: the path is still whole when the index is computed, because the move
    // happens in the assignment itself.
    reg.keys[base::lower(key.path)] = std::move(key);
  }
  return reg;
}

}  // namespace

namespace {

// With withRoutes false the routes member is still present but empty. Decoding such a text would
// clear the forwarding table, so it serves for comparison and not as a state file.
Json machineJson(const SimMachine& m, bool withRoutes) {
  Json network = Json::object();
  Json adapters = Json::array();
  for (const auto& [luid, a] : m.adapters) adapters.push_back(adapterJson(a));
  network["adapters"] = std::move(adapters);
  Json routes = Json::array();
  if (withRoutes)
    for (const auto& r : m.routes) routes.push_back(routeJson(r));
  network["routes"] = std::move(routes);
  Json arp = Json::array();
  for (const auto& e : m.arp)
    arp.push_back(Json{{"if_index", e.ifIndex},
                       {"address", e.addr.str()},
                       {"physical_address", e.physicalAddress},
                       {"dynamic", e.dynamic}});
  network["neighbours"] = std::move(arp);
  network["next_if_index"] = m.nextIfIndex;
  network["next_luid"] = m.nextLuid;

  Json dnsClient = Json::object();
  Json rules = Json::array();
  for (const auto& r : m.nrptRules)
    rules.push_back(Json{{"name", r.name.str()},
                         {"version", r.version},
                         {"namespaces", r.namespaces},
                         {"name_servers", r.nameServers},
                         {"display_name", r.displayName}});
  dnsClient["nrpt_rules"] = std::move(rules);
  dnsClient["next_nrpt_seed"] = m.nextNrptSeed;
  dnsClient["cache_flushes"] = m.dnsCacheFlushes;

  Json winHttp = Json::object();
  winHttp["advproxy_supported"] = m.winHttpAdvProxySupported;
  // null stands for no setting at all, which keeps it apart from a setting that is an empty
  // string.
  winHttp["advproxy"] = m.winHttpAdvProxy ? Json(*m.winHttpAdvProxy) : Json(nullptr);
  winHttp["advproxy_scope"] = m.winHttpAdvProxyScope;

  Json doc = Json::object();
  doc["network"] = std::move(network);
  doc["dns_client"] = std::move(dnsClient);
  doc["winhttp"] = std::move(winHttp);
  doc["wireguard_driver"] = Json{{"version", m.wgDriverVersion}};
  doc["registry"] = registryJson(m.registry);
  // A machine without hosts writes no member, and decodeMachine then leaves the base's hosts as
  // they are.
  if (!m.hosts.empty()) {
    Json hosts = Json::object();
    for (const auto& [name, ips] : m.hosts) hosts[name] = texts(ips);
    doc["hosts"] = std::move(hosts);
  }
  return doc;
}

std::vector<ForwardRow> routesFrom(const Json& list) { return listOf<ForwardRow>(list, routeFrom); }

// Removes, for each row of `gone`, the first equal row still in `routes`.
void removeRows(std::vector<ForwardRow>& routes, const std::vector<ForwardRow>& gone) {
  if (gone.empty()) return;
  using Key = std::tuple<Luid, uint32_t, uint32_t, uint8_t, uint32_t, uint32_t, uint32_t>;
  // A tuple has the ordering that std::map needs. It must cover the same fields as sameRow, or a
  // removal would hit other rows than routeDelta meant.
  auto key = [](const ForwardRow& r) {
    return Key{r.luid, r.ifIndex, r.destination.addr.value, r.destination.bits, r.nextHop.value, r.metric,
               r.protocol};
  };
  // Counts how many copies of each row are still to go, so one pass over the table is enough. With
  // A twice in `gone`, the routes A B A A become B A: the first two matches use up the count and
  // the third stays.
  std::map<Key, size_t> left;
  for (const auto& r : gone) ++left[key(r)];
  // The lambda holds `left` by reference, so any copies the algorithm makes of it still share one
  // set of counts.
  std::erase_if(routes, [&](const ForwardRow& r) {
    auto it = left.find(key(r));
    if (it == left.end() || it->second == 0) return false;
    --it->second;
    return true;
  });
}

}  // namespace

std::string encodeMachine(const SimMachine& m, uint64_t journal) {
  Json doc = machineJson(m, true);
  // Generation 0 is left out, and decodeMachine reads an absent member as 0, so loadMachineFile
  // does not look for a journal.
  if (journal != 0) doc["routes_journal"] = journal;
  return base::json::dump(doc, 1);
}

std::string encodeMachineButRoutes(const SimMachine& m) { return base::json::dump(machineJson(m, false), 1); }

RouteDelta routeDelta(std::span<const ForwardRow> before, std::span<const ForwardRow> after) {
  // Walks both tables once, in order. From A B C to A C D, A matches, B is skipped as removed, C
  // matches and D starts the added rows. From A B C to A X C, nothing left matches X, so B and C
  // are removed and X and C added.
  RouteDelta d;
  size_t i = 0;
  for (size_t j = 0; j < after.size(); ++j) {
    while (i < before.size() && !sameRow(before[i], after[j])) d.removed.push_back(before[i++]);
    // `before` is used up, so after[j] and all that follows it were appended.
    if (i == before.size()) {
      d.added.assign(after.begin() + static_cast<std::ptrdiff_t>(j), after.end());
      return d;
    }
    ++i;
  }
  // `after` ended first: the rows of `before` not yet matched are gone.
  d.removed.insert(d.removed.end(), before.begin() + static_cast<std::ptrdiff_t>(i), before.end());
  return d;
}

bool sameRow(const ForwardRow& a, const ForwardRow& b) {
  return a.luid == b.luid && a.ifIndex == b.ifIndex && a.destination == b.destination && a.nextHop == b.nextHop &&
         a.metric == b.metric && a.protocol == b.protocol;
}

std::string encodeRouteDelta(const RouteDelta& d, uint64_t journal) {
  // Numbers and address texts only, so written directly (learnt routes
  // come by thousands); the same text the JSON writer gives.
  std::string out;
  auto rows = [&](const std::vector<ForwardRow>& list) {
    out += '[';
    for (size_t i = 0; i < list.size(); ++i) {
      const auto& r = list[i];
      // Doubled braces are fmt's way to print a single one. The comma goes before each row but the
      // first, so an empty list comes out as [].
      fmt::format_to(std::back_inserter(out),
                     "{}{{\"luid\":{},\"if_index\":{},\"destination\":\"{}\",\"next_hop\":\"{}\",\"metric\":{},"
                     "\"protocol\":{}}}",
                     i ? "," : "", r.luid, r.ifIndex, r.destination.str(), r.nextHop.str(), r.metric, r.protocol);
    }
    out += ']';
  };
  fmt::format_to(std::back_inserter(out), "{{\"journal\":{},\"removed\":", journal);
  rows(d.removed);
  out += ",\"added\":";
  rows(d.added);
  // The line feed has to come last, since replayRouteJournal takes a line as whole once it finds
  // one.
  out += "}\n";
  return out;
}

void replayRouteJournal(SimMachine& m, std::string_view text, uint64_t journal) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    // A line without its end was cut short by the writer's death: it never
    // took effect.
    if (nl == std::string_view::npos) return;
    // Lines are applied in file order, because a later line may remove rows that an earlier one
    // added.
    auto line = base::json::parse(text.substr(0, nl));
    text.remove_prefix(nl + 1);
    // A line that does not parse ends the replay instead of being skipped, as the lines after it
    // may build on its changes.
    if (!line || !line->is_object()) return;
    try {
      // A line of another generation is passed over and the replay goes on. A line without the
      // member throws and ends it.
      if (line->at("journal").get<uint64_t>() != journal) continue;
      removeRows(m.routes, routesFrom(line->at("removed")));
      for (auto& r : routesFrom(line->at("added"))) m.routes.push_back(r);
      m.routesReplaced();
    } catch (const std::exception&) {
      return;
    }
  }
}

base::Result<SimMachine> loadMachineFile(const std::string& path, SimMachine base, uint64_t* generation) {
  auto text = base::readFile(path);
  if (!text) return std::unexpected(text.error());
  uint64_t journal = 0;
  auto m = decodeMachine(*text, std::move(base), &journal);
  // Handed out before the decode result is checked, so the caller gets it even when a later part
  // of the text was bad; it is 0 if the text was no JSON object.
  if (generation) *generation = journal;
  if (!m) return m;
  if (journal == 0) return m;
  auto lines = base::readFile(path + kRouteJournalSuffix);
  if (!lines) {
    // No journal file counts as an empty one. Another read error fails the load, since the table
    // could lack rows without anyone noticing.
    if (base::isNotExist(lines.error())) return m;
    return std::unexpected(lines.error());
  }
  replayRouteJournal(*m, *lines, journal);
  return m;
}

// `m` is the caller's base taken by value, so a failure halfway drops a partly changed copy. A
// part absent from the text keeps the base's values, but a part that is present must have all its
// required members.
base::Result<SimMachine> decodeMachine(std::string_view text, SimMachine m, uint64_t* journal) {
  auto doc = base::json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return base::fail("the machine state is not a JSON object");
  try {
    if (journal) *journal = doc->value("routes_journal", uint64_t{0});
    if (auto it = doc->find("network"); it != doc->end()) {
      const Json& n = *it;
      // Cleared first, or adapters known only to the base would survive beside those of the text.
      m.adapters.clear();
      for (const auto& a : n.at("adapters")) {
        auto adapter = adapterFrom(a);
        m.adapters.insert_or_assign(adapter.luid, std::move(adapter));
      }
      m.routes = listOf<ForwardRow>(n.at("routes"), routeFrom);
      // Called after m.routes has been written directly, as replayRouteJournal does after each
      // line.
      m.routesReplaced();
      m.arp = listOf<SimArpEntry>(n.at("neighbours"), [](const Json& e) {
        return SimArpEntry{e.at("if_index").get<uint32_t>(), ipv4(e.at("address")),
                           e.at("physical_address").get<std::string>(), e.at("dynamic").get<bool>()};
      });
      m.nextIfIndex = n.at("next_if_index").get<uint32_t>();
      m.nextLuid = n.at("next_luid").get<Luid>();
    }
    if (auto it = doc->find("dns_client"); it != doc->end()) {
      const Json& d = *it;
      m.nrptRules = listOf<SimNrptRule>(d.at("nrpt_rules"), [](const Json& r) {
        return SimNrptRule{guid(r.at("name")), r.at("version").get<uint32_t>(),
                           r.at("namespaces").get<std::vector<std::string>>(),
                           r.at("name_servers").get<std::vector<std::string>>(),
                           r.at("display_name").get<std::string>()};
      });
      m.nextNrptSeed = d.at("next_nrpt_seed").get<uint64_t>();
      m.dnsCacheFlushes = d.at("cache_flushes").get<int>();
    }
    if (auto it = doc->find("winhttp"); it != doc->end()) {
      const Json& w = *it;
      m.winHttpAdvProxySupported = w.at("advproxy_supported").get<bool>();
      const Json& proxy = w.at("advproxy");
      m.winHttpAdvProxy = proxy.is_null() ? std::nullopt : std::optional(proxy.get<std::string>());
      m.winHttpAdvProxyScope = w.at("advproxy_scope").get<std::string>();
    }
    if (auto it = doc->find("wireguard_driver"); it != doc->end()) m.wgDriverVersion = it->at("version").get<uint32_t>();
    if (auto it = doc->find("registry"); it != doc->end()) m.registry = registryFrom(*it);
    if (auto it = doc->find("hosts"); it != doc->end()) {
      m.hosts.clear();
      // A name with an empty address list gets no entry, since the entry is created by its first
      // address.
      for (const auto& [name, ips] : it->items())
        for (const auto& ip : ips) m.hosts[name].push_back(ipv4(ip));
    }
  } catch (const std::exception& e) {
    // Missing members, wrong types and the throws of the small readers all end here as one error
    // result.
    return base::fail(fmt::format("machine state: {}", e.what()));
  }
  // The text does not hold `pending`, so it starts empty instead of carrying over what the base
  // had.
  m.pending = {};
  return m;
}

void endWireGuardOwner(SimMachine& m) {
  // The luids are collected first, so that removeAdapter does not run while the loop is still
  // walking m.adapters.
  std::vector<Luid> gone;
  for (const auto& [luid, a] : m.adapters)
    if (a.wireGuard) gone.push_back(luid);
  for (Luid l : gone) m.removeAdapter(l);
}

}  // namespace platform::winmodel

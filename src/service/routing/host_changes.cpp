/*
 * Changes the host's network settings (addresses, routes, MTU, registry values, WinHTTP proxy) and
 * keeps a list of those changes, mirrored in a file, so that they can be taken back even by a
 * later run. The adding methods look at the present state first, record what they are about to
 * change, then touch the host, and forget the record again if that fails. The file is a journal: a
 * change appends a line, forgetting it appends the same line marked as forgotten, and
 * decodeHostChanges replays both. The constructor loads what an earlier run left, and undo,
 * removeRoutes and repointRoute work from the list. No method here locks the list, so calls must
 * be serialised by the caller.
 */
#include "service/routing/host_changes.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <tuple>
#include <type_traits>
#include <unordered_set>
#include <variant>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "platform/paths.h"

namespace service {

using base::json::Json;
using Kind = HostChange::Kind;

namespace {

// Holds no secret, but like the service's other data files only the service
// reads it.
constexpr mode_t kRecordFileMode = 0600;

// These texts are also the "kind" values in the record file. changeFrom compares against the same
// literals, so changing one here makes existing records unreadable.
const char* kindText(Kind k) {
  switch (k) {
    case Kind::Address:
      return "address";
    case Kind::Route:
      return "route";
    case Kind::Mtu:
      return "mtu";
    case Kind::RegistryValue:
      return "registry value";
    case Kind::WinHttpProxy:
      return "winhttp proxy";
  }
  return "";
}

std::string describe(const HostChange& c) {
  switch (c.kind) {
    case Kind::Address:
      return fmt::format("address {} on {}", c.address, c.interfaceName);
    case Kind::Route:
      return fmt::format("route {} via {} on interface luid {}", c.destination, c.nextHop, c.luid);
    case Kind::Mtu:
      return fmt::format("mtu {} of interface luid {}", c.previousMtu, c.luid);
    case Kind::RegistryValue:
      return fmt::format("registry value {}\\{}{}", c.registryKey, c.valueName,
                         c.previousValue ? "" : " (did not exist)");
    case Kind::WinHttpProxy:
      return fmt::format("WinHTTP proxy settings{}", c.previousSettings ? "" : " (direct access)");
  }
  return "";
}

// Registry values as the record writes them: {"type": ..., "data": ...},
// binary data as hexadecimal text.
Json regValueJson(const platform::RegValue& v) {
  Json j = Json::object();
  // The type is stored beside the data because a bare JSON number does not say whether it was a
  // dword or a qword, and undoing must write back the same type.
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          j["type"] = "sz";
          j["data"] = x;
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          j["type"] = "multi_sz";
          j["data"] = x;
        } else if constexpr (std::is_same_v<T, uint32_t>) {
          j["type"] = "dword";
          j["data"] = x;
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          j["type"] = "qword";
          j["data"] = x;
        } else {
          // What remains is binary data, two digits a byte: the bytes 10 and 255 become "0aff".
          std::string hex;
          for (uint8_t b : x.bytes) hex += fmt::format("{:02x}", b);
          j["type"] = "binary";
          j["data"] = hex;
        }
      },
      v);
  return j;
}

// Inverse of regValueJson. Missing fields or fields of the wrong JSON type throw; changeFrom, its
// caller, turns that into an error.
base::Result<platform::RegValue> regValueFrom(const Json& j) {
  const std::string type = j.at("type").get<std::string>();
  const Json& data = j.at("data");
  if (type == "sz") return platform::RegValue(data.get<std::string>());
  if (type == "multi_sz") return platform::RegValue(data.get<std::vector<std::string>>());
  if (type == "dword") return platform::RegValue(data.get<uint32_t>());
  if (type == "qword") return platform::RegValue(data.get<uint64_t>());
  if (type == "binary") {
    const std::string hex = data.get<std::string>();
    if (hex.size() % 2 != 0) return base::fail("odd length of binary registry data");
    platform::RegBinary b;
    for (size_t i = 0; i < hex.size(); i += 2) {
      unsigned v = 0;
      for (size_t k = i; k < i + 2; ++k) {
        const char ch = hex[k];
        // Lower-case digits only, which is what regValueJson writes.
        const int d = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : -1;
        if (d < 0) return base::fail("binary registry data is not hexadecimal");
        // Two digits make a byte: "3f" gives 3, then 3 * 16 + 15 = 63.
        v = v * 16 + static_cast<unsigned>(d);
      }
      b.bytes.push_back(static_cast<uint8_t>(v));
    }
    return platform::RegValue(std::move(b));
  }
  return base::fail(fmt::format("unknown registry value type \"{}\"", type));
}

}  // namespace

// Callers keep the returned handle in a local variable, so that it spans a whole batch of route
// changes. It is null on a host without an IP helper.
std::shared_ptr<void> HostChanges::holdChanges() {
  return host_->ipHelper ? host_->ipHelper->HoldChanges() : nullptr;
}

namespace {

// The field names are the file format and must match those changeFrom reads. A missing earlier
// value is written as an explicit null, because changeFrom rejects a line where the "previous"
// field is absent.
Json changeJson(const HostChange& c) {
  Json j = Json::object();
  j["scope"] = c.scope;
  j["kind"] = kindText(c.kind);
  switch (c.kind) {
    case Kind::Address:
      j["interface"] = c.interfaceName;
      j["address"] = c.address;
      break;
    case Kind::Route:
      j["luid"] = c.luid;
      j["destination"] = c.destination;
      j["next_hop"] = c.nextHop;
      break;
    case Kind::Mtu:
      j["luid"] = c.luid;
      j["previous_mtu"] = c.previousMtu;
      break;
    case Kind::RegistryValue:
      j["key"] = c.registryKey;
      j["name"] = c.valueName;
      j["previous"] = c.previousValue ? regValueJson(*c.previousValue) : Json(nullptr);
      break;
    case Kind::WinHttpProxy:
      j["settings_file"] = c.settingsFile;
      j["previous"] = c.previousSettings ? Json(*c.previousSettings) : Json(nullptr);
      break;
  }
  return j;
}

// Exceptions from absent or mistyped fields end here as an error, so a damaged line can be skipped
// instead of stopping the load.
base::Result<HostChange> changeFrom(const Json& j) {
  try {
    HostChange c;
    c.scope = j.at("scope").get<std::string>();
    std::string kind = j.at("kind").get<std::string>();
    if (kind == "address") {
      c.kind = Kind::Address;
      c.interfaceName = j.at("interface").get<std::string>();
      c.address = j.at("address").get<std::string>();
    } else if (kind == "route") {
      c.kind = Kind::Route;
      c.luid = j.at("luid").get<platform::Luid>();
      c.destination = j.at("destination").get<std::string>();
      c.nextHop = j.at("next_hop").get<std::string>();
    } else if (kind == "mtu") {
      c.kind = Kind::Mtu;
      c.luid = j.at("luid").get<platform::Luid>();
      c.previousMtu = j.at("previous_mtu").get<uint32_t>();
    } else if (kind == "registry value") {
      c.kind = Kind::RegistryValue;
      c.registryKey = j.at("key").get<std::string>();
      c.valueName = j.at("name").get<std::string>();
      // Null leaves previousValue unset, which makes undoOne delete the registry value rather than
      // restore one.
      if (const Json& prev = j.at("previous"); !prev.is_null()) {
        auto v = regValueFrom(prev);
        if (!v) return std::unexpected(v.error());
        c.previousValue = std::move(*v);
      }
    } else if (kind == "winhttp proxy") {
      c.kind = Kind::WinHttpProxy;
      c.settingsFile = j.at("settings_file").get<std::string>();
      if (const Json& prev = j.at("previous"); !prev.is_null()) c.previousSettings = prev.get<std::string>();
    } else {
      return base::fail(fmt::format("unknown change kind \"{}\"", kind));
    }
    return c;
  } catch (const std::exception& e) {
    return base::fail(e.what());
  }
}

// Removes the newest change equal to `c`.
bool eraseNewest(std::vector<HostChange>& changes, const HostChange& c) {
  auto it = std::find(changes.rbegin(), changes.rend(), c);
  if (it == changes.rend()) return false;
  // A reverse iterator's base() is one element further on, hence the step by one. For [A, B, A]
  // and c = A the last element goes and [A, B] remains.
  changes.erase(std::next(it).base());
  return true;
}

// Texts JSON writes as they are (no escapes): scope names and address texts.
bool plainText(std::string_view s) {
  // Quotes, backslashes, control characters and non-ASCII text fail this test and go through the
  // JSON writer instead.
  return std::all_of(s.begin(), s.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == ' ' || ch == '.' ||
           ch == '/' || ch == ':' || ch == '-' || ch == '_';
  });
}

}  // namespace

// One line of the journal. The closing newline is part of the format: decodeHostChanges takes a
// last line without it as cut short. A forgotten line repeats every field of the change, since
// replay finds the change by equality.
std::string changeLine(const HostChange& c, bool forgotten) {
  // Learnt routes come by thousands: their lines are written directly, the
  // same text the JSON writer gives.
  if (c.kind == Kind::Route && plainText(c.scope) && plainText(c.destination) && plainText(c.nextHop))
    return fmt::format(
        "{{\"scope\":\"{}\",\"kind\":\"{}\",\"luid\":{},\"destination\":\"{}\",\"next_hop\":\"{}\"{}}}\n", c.scope,
        kindText(c.kind), c.luid, c.destination, c.nextHop, forgotten ? ",\"forgotten\":true" : "");
  Json j = changeJson(c);
  if (forgotten) j["forgotten"] = true;
  return base::json::dump(j) + "\n";
}

// The compact form of the record, one line for each change still in force and no forgotten ones.
// The constructor also compares the file with this text.
std::string encodeHostChanges(const std::vector<HostChange>& changes) {
  std::string out;
  for (const auto& c : changes) out += changeLine(c, false);
  return out;
}

base::Result<std::vector<HostChange>> decodeHostChanges(std::string_view text, std::vector<std::string>* unreadable) {
  std::vector<HostChange> out;
  // Earlier runs wrote the whole record as one document.
  if (text.starts_with("{\"changes\"") || text.starts_with("{\n")) {
    // If this does not parse as such a document, the text is read line by line below. Unlike
    // there, one bad entry here fails the whole load, and `unreadable` stays empty.
    auto doc = base::json::parse(text);
    if (doc && doc->is_object() && doc->contains("changes")) {
      try {
        for (const auto& j : doc->at("changes")) {
          auto c = changeFrom(j);
          if (!c) return std::unexpected(c.error());
          out.push_back(std::move(*c));
        }
      } catch (const std::exception& e) {
        return base::fail(e.what());
      }
      return out;
    }
  }
  while (!text.empty()) {
    auto nl = text.find('\n');
    // A line without its end was cut short by a death while writing it. A
    // change it recorded was not made yet (the record is written first); one
    // it forgot is undone again at the next start and reported gone.
    if (nl == std::string_view::npos) break;
    auto line = text.substr(0, nl);
    // This moves only the start of `text`; `line` still points into the same buffer, which the
    // caller must keep alive during the call.
    text.remove_prefix(nl + 1);
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    // One damaged line costs its own change only; the rest still undo.
    auto j = base::json::parse(line);
    base::Result<HostChange> c = base::fail("not a change");
    if (j && j->is_object()) c = changeFrom(*j);
    if (!c) {
      if (unreadable) unreadable->push_back(fmt::format("{} ({})", line, c.error()));
      continue;
    }
    // Replay in file order: the lines A, B, forgotten A leave [B]. A forgotten line without a
    // matching change has no effect.
    if (j->value("forgotten", false)) eraseNewest(out, *c);
    else out.push_back(std::move(*c));
  }
  return out;
}

HostChanges::HostChanges(platform::HostPtr host, NetshInterfacePtr netsh, std::string path)
    : host_(std::move(host)), netsh_(std::move(netsh)), routes_(host_, netsh_), path_(std::move(path)) {
  // An empty path means changes are kept in memory only.
  if (path_.empty()) return;
  auto text = base::readFile(path_);
  if (!text) {
    // A file that does not exist is the normal case, because persist removes it once no change is
    // left. Other read errors mark the record as not intact.
    if (!base::isNotExist(text.error())) {
      LOG_ERROR("failed to read the host change record {}, err:{}", path_, text.error());
      intact_ = false;
    }
    return;
  }
  // Anything but one line per change (forgotten lines, a cut last line, an
  // earlier format, an unreadable file) is replaced at the next write.
  rewrite_ = true;
  std::vector<std::string> unreadable;
  auto loaded = decodeHostChanges(*text, &unreadable);
  if (!loaded) {
    LOG_ERROR("host change record {} is unreadable and is dropped, err:{}", path_, loaded.error());
    intact_ = false;
    return;
  }
  for (const auto& line : unreadable) LOG_ERROR("host change record {}: unreadable line skipped: {}", path_, line);
  // A skipped line is a change that cannot be undone from the list, and intact_ carries that on to
  // the class's users.
  intact_ = unreadable.empty();
  changes_ = std::move(*loaded);
  // Equal texts mean the file is already in compact form and can be appended to. Otherwise the
  // flag stays set and the first write replaces the whole file.
  rewrite_ = *text != encodeHostChanges(changes_);
  fileLines_ = changes_.size();
  if (!changes_.empty()) LOG_INFO("host change record holds {} changes of an earlier run", changes_.size());
}

// Appending keeps a burst's cost to its own size; the file is rewritten
// whole only when forgotten lines outnumber the changes it holds.
void HostChanges::persist(std::string_view lines, size_t count) {
  // Callers update changes_ before calling: both the removal of an empty record and the full
  // rewrite below go by the list, not by `lines`.
  if (path_.empty()) return;
  if (changes_.empty()) {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    if (ec) LOG_ERROR("failed to remove the host change record {}, err:{}", path_, ec.message());
    fileLines_ = 0;
    rewrite_ = false;
    return;
  }
  // With 10 changes the limit is 2 * 10 + 64 = 84 lines: the 84th is still appended, the next
  // causes a rewrite down to one line per change. The constant 64 keeps a short list from being
  // rewritten at nearly every call.
  if (!rewrite_ && fileLines_ + count <= 2 * changes_.size() + 64) {
    if (auto r = base::appendFile(path_, lines, kRecordFileMode); r) {
      fileLines_ += count;
      return;
    } else {
      // Falls through to the full rewrite, which covers the lines that could not be appended, as
      // they are already reflected in changes_.
      LOG_ERROR("failed to append to the host change record {}, err:{}", path_, r.error());
    }
  }
  if (auto r = base::writeFileAtomic(path_, encodeHostChanges(changes_), kRecordFileMode); !r) {
    LOG_ERROR("failed to save the host change record {}, err:{}", path_, r.error());
    return;
  }
  fileLines_ = changes_.size();
  rewrite_ = false;
}

// To be called before the host is changed. A run that ends between the two steps then leaves a
// record of a change not made, which undoing copes with; the other way round the change would stay
// on the host unrecorded.
void HostChanges::record(HostChange c) {
  changes_.push_back(std::move(c));
  persist(changeLine(changes_.back(), false), 1);
}

void HostChanges::forget(const HostChange& c) {
  // Nothing is written for a change that is not on the list.
  if (eraseNewest(changes_, c)) persist(changeLine(c, true), 1);
}

// False also covers "could not tell": an unparsable address, no IP helper or a failed adapter
// query. The prefix length is not compared, and the first adapter of that name decides.
bool HostChanges::interfaceHasAddress(const std::string& ifName, const std::string& addr) {
  auto ip = platform::IPv4::parse(addr);
  if (!host_->ipHelper || !ip) return false;
  auto adapters = host_->ipHelper->GetAdapters(platform::GaaFlagIncludeAllInterfaces);
  if (!adapters) return false;
  for (const auto& a : *adapters) {
    if (a.friendlyName != ifName) continue;
    return std::any_of(a.unicastAddresses.begin(), a.unicastAddresses.end(),
                       [&](const platform::IPv4Prefix& p) { return p.addr == *ip; });
  }
  return false;
}

base::Status HostChanges::addAddress(std::string_view scope, const std::string& ifName, const std::string& addr) {
  // An address that is there already belongs to the host and is not recorded, so undoing will not
  // take it away.
  if (addr.empty() || interfaceHasAddress(ifName, addr)) return routes_.configureIPAddress(addr, "ipv4", ifName);
  HostChange c;
  c.kind = Kind::Address;
  c.scope = scope;
  c.interfaceName = ifName;
  c.address = addr;
  record(c);
  auto r = routes_.configureIPAddress(addr, "ipv4", ifName);
  // A failure after netsh added the address still leaves it to undo.
  if (!r && !interfaceHasAddress(ifName, addr)) forget(c);
  return r;
}

// Adds one route and records it unless the host has it. An error comes back only for a destination
// or next hop that cannot be made into a row; if creating the route fails, the record is dropped
// and the result is still success.
base::Status HostChanges::addRoute(std::string_view scope, platform::Luid luid, const std::string& destination,
                                   const std::string& nextHop) {
  auto row = routes_.routeRow(luid, destination, nextHop);
  if (!row) return std::unexpected(row.error());
  if (routes_.hasRoute(*row)) {
    LOG_INFO("route for destination ip:{} next hop:{} exists already, it stays the host's", destination, nextHop);
    return {};
  }
  HostChange c;
  c.kind = Kind::Route;
  c.scope = scope;
  c.luid = luid;
  // The text is taken from the row, not from the caller, so that later lookups compare one uniform
  // spelling.
  c.destination = row->destination.str();
  c.nextHop = row->nextHop.str();
  record(c);
  if (!routes_.createRoute(*row)) forget(c);
  return {};
}

// The same rules as addRoute for many routes, with one query to the host and at most two writes of
// the record. Returns the destinations that could not be made into a row; routes the host refuses
// to create are not among them.
std::vector<std::string> HostChanges::addRoutes(std::string_view scope, const std::vector<RouteSpec>& routes) {
  std::vector<std::string> invalid;
  if (routes.empty()) return invalid;
  // The routes of this batch that are new to it; the host is asked about
  // these alone, not for its whole table, which holds every route learnt so far.
  std::vector<platform::ForwardRow> rows;
  {
    // Duplicates are found on the parsed values, so two spellings of the same route count as one.
    // Were both kept, the second creation would meet the route made by the first.
    std::set<std::tuple<platform::Luid, uint32_t, uint8_t, uint32_t>> seen;
    for (const auto& spec : routes) {
      auto row = routes_.routeRow(spec.luid, spec.destination, spec.nextHop);
      if (!row) {
        invalid.push_back(spec.destination);
        continue;
      }
      if (!seen.emplace(row->luid, row->destination.addr.value, row->destination.bits, row->nextHop.value).second)
        continue;
      rows.push_back(*row);
    }
  }
  if (rows.empty()) return invalid;
  // The answer has one flag per row in the same order. Without an IP helper every flag is false.
  auto present = host_->ipHelper ? host_->ipHelper->HasRoutes(rows)
                                 : base::Result<std::vector<bool>>(std::vector<bool>(rows.size()));
  if (!present) {
    LOG_WARN("reading the host's routes failed, err:{}", present.error());
    // If the host cannot be asked, all routes are treated as new and the creation below decides.
    present = std::vector<bool>(rows.size());
  }
  std::vector<std::pair<HostChange, platform::ForwardRow>> made;
  for (size_t i = 0; i < rows.size(); ++i) {
    if ((*present)[i]) continue;  // the host's own
    const auto& row = rows[i];
    HostChange c;
    c.kind = Kind::Route;
    c.scope = scope;
    c.luid = row.luid;
    c.destination = row.destination.str();
    c.nextHop = row.nextHop.str();
    made.emplace_back(std::move(c), row);
  }
  if (made.empty()) return invalid;
  auto hold = holdChanges();
  std::string lines;
  // The whole batch is on the list and in the file before the first route is created, as record()
  // does for a single change.
  for (const auto& [c, row] : made) {
    changes_.push_back(c);
    lines += changeLine(c, false);
  }
  persist(lines, made.size());
  lines.clear();
  size_t failed = 0;
  for (const auto& [c, row] : made) {
    if (routes_.createRoute(row)) continue;
    // Failed routes are collected and taken back with one more write, instead of one for each.
    if (eraseNewest(changes_, c)) {
      lines += changeLine(c, true);
      ++failed;
    }
  }
  if (failed) persist(lines, failed);
  return invalid;
}

// Undoes the recorded routes of `scope` to these destinations, whatever their interface or next
// hop. Routes not on the list are left alone, and a failure does not stop the rest; the last error
// is returned.
base::Status HostChanges::removeRoutes(std::string_view scope, const std::vector<std::string>& destinations) {
  std::set<std::string> wanted;
  for (const auto& d : destinations) {
    auto p = platform::IPv4Prefix::parse(d);
    wanted.insert(p ? p->masked().str() : d);
  }
  base::Status last;
  auto hold = holdChanges();
  undoWhere(
      [&](const HostChange& c) {
        return c.kind == Kind::Route && c.scope == scope && wanted.contains(c.destination);
      },
      [&](const HostChange& c, const base::Status& r) {
        if (r) return;
        LOG_WARN("could not undo the {} change {} (gone already?), err:{}", c.scope, describe(c), r.error());
        last = r;
      });
  return last;
}

// Asks the list, not the host: a route the host had by itself gives false.
bool HostChanges::hasRoute(std::string_view scope, const std::string& destination) const {
  auto p = platform::IPv4Prefix::parse(destination);
  const std::string dest = p ? p->masked().str() : destination;
  return std::any_of(changes_.begin(), changes_.end(), [&](const HostChange& c) {
    return c.kind == Kind::Route && c.scope == scope && c.destination == dest;
  });
}

base::Status HostChanges::repointRoute(std::string_view scope, const std::string& destination, platform::Luid luid,
                                       const std::string& nextHop) {
  auto row = routes_.routeRow(luid, destination, nextHop);
  if (!row) return std::unexpected(row.error());
  // Copies, not references, because addRoute and forget below change changes_. Collecting first
  // also keeps the new route out of the set to remove.
  std::vector<HostChange> old;
  for (const auto& c : changes_)
    if (c.kind == Kind::Route && c.scope == scope && c.destination == row->destination.str() &&
        (c.luid != row->luid || c.nextHop != row->nextHop.str()))
      old.push_back(c);
  // Only a route recorded earlier is moved. With none, or with one that already points to the new
  // next hop and interface, nothing is added.
  if (old.empty()) return {};
  // Adding comes first; removing the old routes before it would leave the destination without a
  // route of this scope in between.
  if (auto r = addRoute(scope, luid, destination, nextHop); !r) return r;
  base::Status last;
  for (const auto& c : old) {
    if (auto r = undoOne(c); !r) {
      LOG_WARN("could not undo the {} change {} (gone already?), err:{}", c.scope, describe(c), r.error());
      last = r;
    }
    // Also after a failed undo, as in undoWhere, so a route that is already gone does not stay on
    // the list for good.
    forget(c);
  }
  return last;
}

base::Status HostChanges::setMtu(std::string_view scope, platform::Luid luid, uint32_t mtu) {
  if (!host_->ipHelper) return base::fail("no IP helper on this host");
  auto row = host_->ipHelper->GetInterfaceRow(luid);
  if (!row) return std::unexpected(row.error());
  // Nothing to change means nothing to give back, so no record is made.
  if (row->nlMtu == mtu) return {};
  HostChange c;
  c.kind = Kind::Mtu;
  c.scope = scope;
  c.luid = luid;
  // Each call records the value it replaces. Going from 1500 to 1400 to 1300 leaves the records
  // 1500 and 1400, and undoing newest first sets 1400, then 1500.
  c.previousMtu = row->nlMtu;
  record(c);
  row->nlMtu = mtu;
  auto r = host_->ipHelper->SetInterfaceRow(*row);
  if (!r) forget(c);
  return r;
}

bool HostChanges::holds(std::string_view scope) const {
  return std::any_of(changes_.begin(), changes_.end(), [&](const HostChange& c) { return c.scope == scope; });
}

base::Status HostChanges::setRegistryValue(std::string_view scope, const std::string& key, const std::string& name,
                                           const platform::RegValue& value) {
  if (!host_->registry) return base::fail("no registry on this host");
  auto& reg = *host_->registry;
  // The first record of a scope already holds the value from before it. Later calls just set the
  // new value, so undoing returns directly to that first state.
  const bool recorded = std::any_of(changes_.begin(), changes_.end(), [&](const HostChange& c) {
    return c.kind == Kind::RegistryValue && c.scope == scope && c.registryKey == key && c.valueName == name;
  });
  if (recorded) return reg.SetValue(platform::Hive::LocalMachine, key, name, value);
  HostChange c;
  c.kind = Kind::RegistryValue;
  c.scope = scope;
  c.registryKey = key;
  c.valueName = name;
  auto before = reg.GetValue(platform::Hive::LocalMachine, key, name);
  if (before) {
    // Setting what is there already changes nothing to give back.
    if (*before == value) return {};
    c.previousValue = std::move(*before);
  } else if (!platform::isNotExist(before.error())) {
    // The previous value exists perhaps but could not be read. Setting the new one now would leave
    // nothing to restore, so the call ends before touching it.
    return std::unexpected(before.error());
  }
  record(c);
  auto r = reg.SetValue(platform::Hive::LocalMachine, key, name, value);
  if (!r) forget(c);
  return r;
}

// Has three outcomes: an error for text it does not know, an empty optional for direct access, and
// otherwise the settings as JSON text. Output of the title, a line break and "Direct access (no
// proxy server)." therefore gives the empty optional.
base::Result<std::optional<std::string>> parseAdvProxyShow(std::string_view output) {
  constexpr std::string_view kTitle = "Current WinHTTP advanced proxy settings:";
  auto at = output.find(kTitle);
  if (at == std::string_view::npos) return base::fail("unexpected output of netsh winhttp advproxy show");
  std::string_view rest = output.substr(at + kTitle.size());
  const auto first = rest.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return base::fail("unexpected output of netsh winhttp advproxy show");
  rest = rest.substr(first);
  // There is at least one character other than white space here, so the search for the last one
  // succeeds.
  rest = rest.substr(0, rest.find_last_not_of(" \t\r\n") + 1);
  if (rest.starts_with("Direct access")) return std::optional<std::string>();
  // Parsed only as a check; the text is kept as printed because undoOne writes it back to a
  // settings file.
  if (!rest.starts_with("{") || !base::json::parse(rest))
    return base::fail("unexpected output of netsh winhttp advproxy show");
  return std::optional<std::string>(std::string(rest));
}

// Saves the present proxy settings without changing them. The caller must call this before it
// applies its own, or those would be saved as the previous ones. A second call for the same scope
// keeps the first record.
base::Status HostChanges::recordWinHttpProxy(std::string_view scope, const std::string& settingsFile) {
  if (std::any_of(changes_.begin(), changes_.end(),
                  [&](const HostChange& c) { return c.kind == Kind::WinHttpProxy && c.scope == scope; }))
    return {};
  if (!netsh_) return base::fail("no command runner");
  auto out = netsh_->ExecWinsShellCmd("netsh", {"winhttp", "advproxy", "show"});
  if (!out) return std::unexpected(base::wrapf(out.error(), "reading the WinHTTP proxy settings: {}", out.error()));
  auto settings = parseAdvProxyShow(*out);
  if (!settings) return std::unexpected(settings.error());
  HostChange c;
  c.kind = Kind::WinHttpProxy;
  c.scope = scope;
  c.settingsFile = settingsFile;
  c.previousSettings = std::move(*settings);
  record(std::move(c));
  return {};
}

// Takes one change back on the host and leaves the list alone; removing it there is up to the
// caller.
base::Status HostChanges::undoOne(const HostChange& c) {
  switch (c.kind) {
    case Kind::Address:
      return netsh_->DelIPAddress(c.interfaceName, c.address, "ipv4");
    case Kind::Route: {
      auto row = routes_.routeRow(c.luid, c.destination, c.nextHop);
      if (!row) return std::unexpected(row.error());
      return routes_.deleteRoute(*row);
    }
    case Kind::Mtu: {
      if (!host_->ipHelper) return base::fail("no IP helper on this host");
      // The row is read afresh so that only the MTU is put back and the other settings of the
      // interface stay as they are now.
      auto row = host_->ipHelper->GetInterfaceRow(c.luid);
      if (!row) return std::unexpected(row.error());
      row->nlMtu = c.previousMtu;
      return host_->ipHelper->SetInterfaceRow(*row);
    }
    case Kind::RegistryValue: {
      if (!host_->registry) return base::fail("no registry on this host");
      if (c.previousValue)
        return host_->registry->SetValue(platform::Hive::LocalMachine, c.registryKey, c.valueName, *c.previousValue);
      auto r = host_->registry->DeleteValue(platform::Hive::LocalMachine, c.registryKey, c.valueName);
      // A value that is already gone is the state wanted, so this counts as success.
      if (!r && platform::isNotExist(r.error())) return {};
      return r;
    }
    case Kind::WinHttpProxy: {
      if (!netsh_) return base::fail("no command runner");
      if (!c.previousSettings) {
        auto r = netsh_->ExecWinsShellCmd("netsh", {"winhttp", "reset", "advproxy"});
        if (!r) return std::unexpected(r.error());
        return {};
      }
      // The file is written through the resolved path, while ConfigurePAC gets the path as
      // recorded. The write has to come first, since that call refers to the file's contents.
      const std::string path = host_->paths ? host_->paths->resolve(c.settingsFile) : c.settingsFile;
      if (auto w = base::writeFileAtomic(path, *c.previousSettings, 0744); !w) return w;
      return netsh_->ConfigurePAC(c.settingsFile);
    }
  }
  return {};
}

// Undoes all changes of `scope`, or of every scope when it is empty. Failures are logged and not
// returned.
void HostChanges::undo(std::string_view scope) {
  auto hold = holdChanges();
  undoWhere([&](const HostChange& c) { return scope.empty() || c.scope == scope; },
            [](const HostChange& c, const base::Status& r) {
              if (!r)
                LOG_WARN("could not undo the {} change {} (gone already?), err:{}", c.scope, describe(c), r.error());
              else
                LOG_INFO("undid the {} change {}", c.scope, describe(c));
            });
}

// Newest first; every change is forgotten, undone or not, with one write
// of the record for the lot.
void HostChanges::undoWhere(const std::function<bool(const HostChange&)>& which,
                            const std::function<void(const HostChange&, const base::Status&)>& report) {
  // Changes are marked here and erased after the loop, so the indexes stay valid. The record is
  // also written after the loop: if the process ends midway, the file still lists every change and
  // the next start can undo them again.
  std::vector<bool> gone(changes_.size());
  std::string lines;
  size_t count = 0;
  // Runs from the last index down to 0, and not at all for an empty list.
  for (size_t i = changes_.size(); i-- > 0;) {
    if (!which(changes_[i])) continue;
    report(changes_[i], undoOne(changes_[i]));
    gone[i] = true;
    lines += changeLine(changes_[i], true);
    ++count;
  }
  if (count == 0) return;
  size_t i = 0;
  // The predicate is called once per element from front to back, which keeps i in step with
  // `gone`. For [A, B, C] with A and C marked, [B] is left.
  std::erase_if(changes_, [&](const HostChange&) { return gone[i++]; });
  // A tear-down after thousands of learnt routes leaves a few changes.
  if (changes_.capacity() > 4 * changes_.size() + 64) changes_.shrink_to_fit();
  // Must follow the erasure: when no change is left, persist removes the file instead of appending
  // these lines.
  persist(lines, count);
}

}  // namespace service

#pragma once
// The record of what the service changed on the host. Every interface
// address, route and interface setting the service makes goes through it:
// the change is written to the record file before it is made, and undoing
// takes the record, newest first. Tear-down, a failed set-up and the clean-up
// after a crash therefore remove exactly what the service made: something
// the host had already (the same address, the same route) is used, never
// recorded, and so never removed. Routes are removed row by row (interface,
// destination, next hop), never by destination alone.
//
// It generalises the exclude-route file: exclude routes and domain routes
// are recorded here under the scope of what made them.
//
// Not thread-safe: it lives in the tunnel manager's guarded state and runs
// under that lock.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/host.h"
#include "platform/registry.h"
#include "service/routing/netsh.h"
#include "service/routing/routes.h"

namespace service {

// The record file (a Windows path, resolved through the host's paths). It
// exists while the record holds changes.
inline constexpr const char* kHostChangesPath = "/ProgramData/Corvel/corvelwgs/hostchanges";

// Who made a change; each part of the service undoes its own scope.
inline constexpr std::string_view kScopeTunnel = "tunnel";
// Addresses of included domains routed into the tunnel.
inline constexpr std::string_view kScopeDomainRoutes = "domain routes";
// Excluded CIDRs and addresses of excluded domains, via the default gateway.
inline constexpr std::string_view kScopeExcludeRoutes = "exclude routes";
// The host's DNS servers and the filter's block page, via the default gateway.
inline constexpr std::string_view kScopeDefaultExcRoutes = "default exclude routes";
// The machine's proxy auto-configuration (registry values or WinHTTP).
inline constexpr std::string_view kScopePac = "pac";

// One route to make: destination CIDR via next hop on an interface.
struct RouteSpec {
  platform::Luid luid = 0;
  std::string destination;
  std::string nextHop;
};

struct HostChange {
  enum class Kind { Address, Route, Mtu, RegistryValue, WinHttpProxy };
  Kind kind = Kind::Route;
  std::string scope;
  // Address: the interface (by name) and the address given to it.
  std::string interfaceName;
  std::string address;
  // Route: the interface, destination and next hop of the row made. Mtu:
  // the interface and its MTU before the change.
  platform::Luid luid = 0;
  std::string destination;
  std::string nextHop;
  uint32_t previousMtu = 0;
  // RegistryValue: a value under HKEY_LOCAL_MACHINE and what it held before
  // the first change (none: it did not exist).
  std::string registryKey;
  std::string valueName;
  std::optional<platform::RegValue> previousValue;
  // WinHttpProxy: the machine's WinHTTP advanced proxy settings before the
  // first change (none: direct access), and the settings file (a Windows
  // path) through which they are given back.
  std::optional<std::string> previousSettings;
  std::string settingsFile;
  bool operator==(const HostChange&) const = default;
};

class HostChanges {
 public:
  // Loads the record file at `path` (empty: kept in memory only): changes a
  // previous run made and did not undo.
  HostChanges(platform::HostPtr host, NetshInterfacePtr netsh, std::string path);

  // Gives the interface the address (a /32, through the command runner);
  // recorded unless the interface had it already.
  base::Status addAddress(std::string_view scope, const std::string& ifName, const std::string& addr);
  // Routes `destination` on the interface via `nextHop` as Routes::addRoute
  // does; recorded unless that exact route existed already.
  base::Status addRoute(std::string_view scope, platform::Luid luid, const std::string& destination,
                        const std::string& nextHop);
  // addRoute for many routes with one look at the forwarding table and one
  // write of the record: learnt addresses come in bursts. Returns the
  // destinations that did not parse (logged as addRoute logs them).
  std::vector<std::string> addRoutes(std::string_view scope, const std::vector<RouteSpec>& routes);
  // Removes the routes recorded in `scope` to these destinations (exactly
  // the rows made, never another route to the same destination) and forgets
  // them. A destination with no recorded route is left alone. The last
  // failure is returned.
  base::Status removeRoutes(std::string_view scope, const std::vector<std::string>& destinations);
  // Moves the routes recorded in `scope` to `destination` onto a new
  // interface and next hop: the new row is recorded and made before the old
  // one is deleted and forgotten, so a crash leaves at most both recorded.
  base::Status repointRoute(std::string_view scope, const std::string& destination, platform::Luid luid,
                            const std::string& nextHop);
  // Sets the interface's MTU; its earlier value is recorded.
  base::Status setMtu(std::string_view scope, platform::Luid luid, uint32_t mtu);
  // Sets a value under HKEY_LOCAL_MACHINE. What it held before (or that it
  // did not exist) is recorded, unless `scope` holds a record of this value
  // already: undoing gives back what was there before the first change.
  base::Status setRegistryValue(std::string_view scope, const std::string& key, const std::string& name,
                                const platform::RegValue& value);
  // Records the machine's WinHTTP advanced proxy settings (read through
  // netsh) before `scope` changes them, once per scope. `settingsFile` is
  // where undoing writes them back for netsh.
  base::Status recordWinHttpProxy(std::string_view scope, const std::string& settingsFile);
  // True when the record holds a change of `scope`.
  bool holds(std::string_view scope) const;

  // Undoes the changes of `scope` (of every scope when empty), newest first.
  // A failure (the interface or route is gone already) is logged and the
  // change forgotten; none stops the others.
  void undo(std::string_view scope = {});

  const std::vector<HostChange>& changes() const { return changes_; }
  // False when the loaded record had unreadable parts: changes of an
  // earlier run may be missing from it.
  bool intact() const { return intact_; }
  // Whether a route of `scope` to `destination` is on the record.
  bool hasRoute(std::string_view scope, const std::string& destination) const;

 private:
  // Written before the change is made, so that a crash leaves at most a
  // record of something that was not made, never the other way round.
  void record(HostChange c);
  void forget(const HostChange& c);
  // Writes `lines` (`count` of them, made by changeLine) after changes_ took
  // them in.
  void persist(std::string_view lines, size_t count);
  void undoWhere(const std::function<bool(const HostChange&)>& which,
                 const std::function<void(const HostChange&, const base::Status&)>& report);
  // One bookkeeping pass of the host for a burst of changes.
  std::shared_ptr<void> holdChanges();
  bool interfaceHasAddress(const std::string& ifName, const std::string& addr);
  base::Status undoOne(const HostChange& c);

  platform::HostPtr host_;
  NetshInterfacePtr netsh_;
  Routes routes_;
  std::string path_;
  std::vector<HostChange> changes_;
  size_t fileLines_ = 0;  // lines in the record file
  bool rewrite_ = false;  // the file is not (yet) lines of this record
  bool intact_ = true;
};

// The WinHTTP advanced proxy settings that `netsh winhttp advproxy show`
// prints: none for direct access.
base::Result<std::optional<std::string>> parseAdvProxyShow(std::string_view output);

// The record file: one line per change made, and one per change forgotten
// (undone, or never made after all) with "forgotten": true. Appended as
// changes come; a last line cut short by a death is ignored, and so is a
// damaged line. Files of earlier runs, one document {"changes": [...]}, are
// read too.
std::string changeLine(const HostChange& c, bool forgotten);
std::string encodeHostChanges(const std::vector<HostChange>& changes);
// Lines that cannot be read are skipped (and listed in `unreadable`).
base::Result<std::vector<HostChange>> decodeHostChanges(std::string_view text,
                                                        std::vector<std::string>* unreadable = nullptr);

}  // namespace service

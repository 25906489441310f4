#pragma once
// The simulated machine's state file: what a real Windows machine keeps
// while the service restarts (adapters with their addresses and DNS
// settings, the forwarding table, neighbours, NRPT rules, the WinHTTP proxy,
// the WireGuard driver, the registry), as one JSON object with one member per part of the
// machine. A part added later adds its own member; a file without it
// loads with that part's defaults, and members a reader does not
// know are ignored.
//
// Routes change in bursts of thousands (learnt addresses), so rewriting the
// whole file for each burst would make a burst cost as much as the table.
// Changes that only remove rows and append new ones go to a journal beside
// the file instead, one line per burst; the file names the journal
// generation that belongs to it, so lines of an earlier file (left by a
// death between writing a new file and emptying the journal) are ignored,
// as is a last line cut short. Readers go through loadMachineFile.
//
// Not kept: what belongs to running processes or to the test driving the
// machine (command logs, injected faults, ping targets, unreachable
// endpoints, PowerShell sessions, the privileges of the service's process)
// and the WireGuard devices' configuration, which lives in adapters that end
// with the process that made them.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/winmodel/machine.h"

namespace platform::winmodel {

// The file's name in the data root.
inline constexpr const char* kMachineStateFile = "sim-host-machine.json";

// The journal's name: the file's name with this added.
inline constexpr const char* kRouteJournalSuffix = ".routes";

// `journal`: the generation of the journal lines that apply to this text
// (0: none).
std::string encodeMachine(const SimMachine& m, uint64_t journal = 0);
// The text without the forwarding table: the rest of the machine, to tell
// whether anything but routes changed.
std::string encodeMachineButRoutes(const SimMachine& m);
// The machine the text describes: `base` with every part the text holds
// replaced by the text's. `journal` receives the generation the text names.
base::Result<SimMachine> decodeMachine(std::string_view text, SimMachine base, uint64_t* journal = nullptr);
// The machine the file at `path` and its journal describe; `journal`
// receives the file's generation.
base::Result<SimMachine> loadMachineFile(const std::string& path, SimMachine base, uint64_t* journal = nullptr);

// How a forwarding table became another: rows removed (each the first equal
// row left) and rows appended. Small for what bursts do (adding rows,
// deleting some); a row changed in place costs the rows after it.
struct RouteDelta {
  std::vector<ForwardRow> removed;
  std::vector<ForwardRow> added;
  bool empty() const { return removed.empty() && added.empty(); }
  size_t size() const { return removed.size() + added.size(); }
};
RouteDelta routeDelta(std::span<const ForwardRow> before, std::span<const ForwardRow> after);
bool sameRow(const ForwardRow& a, const ForwardRow& b);
// One journal line (with its line feed), and their replay onto `m`.
std::string encodeRouteDelta(const RouteDelta& d, uint64_t journal);
void replayRouteJournal(SimMachine& m, std::string_view lines, uint64_t journal);

// What the machine keeps when the process that created WireGuard adapters
// ends (also by kill -9): the driver removes those adapters, and with them
// their addresses and routes.
void endWireGuardOwner(SimMachine& m);

}  // namespace platform::winmodel

#pragma once
// The simulated machine's state file: what a real Windows machine keeps
// while the service restarts (adapters with their addresses and DNS
// settings, the forwarding table, neighbours, NRPT rules, the WinHTTP proxy,
// the WireGuard driver, the registry), as one JSON object with one member per part of the
// machine. A part added later adds its own member; a file without it
// loads with that part's defaults, and members a reader does not
// know are ignored.
//
// Not kept: what belongs to running processes or to the test driving the
// machine (command logs, injected faults, ping targets, unreachable
// endpoints, PowerShell sessions, the privileges of the service's process)
// and the WireGuard devices' configuration, which lives in adapters that end
// with the process that made them.

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/sim/sim_host.h"

namespace platform::sim {

// The file's name in the data root.
inline constexpr const char* kMachineStateFile = "sim-host-machine.json";

std::string encodeMachine(const SimMachine& m);
// The machine the text describes: `base` with every part the text holds
// replaced by the text's.
base::Result<SimMachine> decodeMachine(std::string_view text, SimMachine base);

// What the machine keeps when the process that created WireGuard adapters
// ends (also by kill -9): the driver removes those adapters, and with them
// their addresses and routes.
void endWireGuardOwner(SimMachine& m);

}  // namespace platform::sim

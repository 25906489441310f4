#pragma once
// The simulated Windows PC: the Windows machine model with the simulated
// devices on it (the WireGuard driver, the scripted pinger, the resolver
// that asks the machine's own DNS server, the privileges) and the simulated
// service control manager. Tests build one, drive the program against it,
// and assert on the resulting state.

#include <memory>
#include <set>

#include "platform/sim/scm.h"
#include "platform/winmodel/machine.h"

namespace platform::sim {

// The simulator's users name the model's parts through it.
using namespace winmodel;

class SimHost : public ModelHost {
 public:
  // Without `initial`, an empty machine (no adapters, no routes).
  static std::shared_ptr<SimHost> create(std::shared_ptr<Paths> paths, std::shared_ptr<SimScm> scm,
                                         SimMachine initial = {});

  SimScm& scm() const { return *scm_; }

 private:
  SimHost() = default;
  std::shared_ptr<SimScm> scm_;
};
using SimHostPtr = std::shared_ptr<SimHost>;

// The simulated PC of this process (kept in the data root's machine file),
// as the backend gives it when CORVEL_PLATFORM is "sim" or unset. The host
// keeps its machine alive.
HostPtr makeProcessHost();

// The addresses listed in CORVEL_SIM_UNREACHABLE (comma-separated).
std::set<IPv4> unreachableFromEnv();

}  // namespace platform::sim

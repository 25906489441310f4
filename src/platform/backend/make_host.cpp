/*
 * Picks the host backend from an environment variable at start. An unknown name is an error and
 * does not fall back to the simulation.
 */
#include "platform/backend/make_host.h"

#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "platform/linux/host/linux_host.h"
#include "platform/linux/system.h"
#include "platform/sim/sim_host.h"

namespace platform {

base::Result<HostPtr> makeHostFor(const HostOptions& options) {
  const char* v = std::getenv("CORVEL_PLATFORM");
  // A variable set to an empty string counts as unset.
  std::string_view backend = v && *v ? v : "sim";
  if (backend == "sim") return sim::makeProcessHost();
  if (backend == "linux") {
    // Checked before the Linux host is made, so a refusal creates nothing. The simulated backend
    // needs no such consent.
    if (linux_::inInitialNetworkNamespace() && !options.allowHostNetwork)
      return base::fail(
          "refusing to start with the Linux backend in the host's own network namespace: it would change the "
          "host's routes, addresses and DNS settings. Run it in a network namespace of its own (ip netns exec), "
          "or pass --allow-host-network to let it change this namespace.");
    return linux_::makeLinuxHost();
  }
  return base::fail(fmt::format("CORVEL_PLATFORM={}: no such backend (sim, linux)", backend));
}

}  // namespace platform

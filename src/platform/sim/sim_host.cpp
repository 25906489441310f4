/*
 * Assembles a simulated machine with the services that act on it. SimHost::create makes the owner
 * first and then gives the services a reference back to it. makeProcessHost builds on that for a
 * whole process: it takes settings from the environment, attaches the state file and the signal
 * handler, and returns a handle that keeps everything alive.
 */
#include "platform/sim/sim_host.h"

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/files.h"
#include "platform/certstore_system.h"
#include "platform/sim/pinger.h"
#include "platform/sim/privileges.h"
#include "platform/sim/resolver.h"
#include "platform/sim/wgdriver.h"
#include "platform/wg_uapi.h"
#include "platform/winmodel/machine_file.h"

namespace platform::sim {

std::shared_ptr<SimHost> SimHost::create(std::shared_ptr<Paths> paths, std::shared_ptr<SimScm> scm,
                                         SimMachine initial) {
  // The constructor is private, which rules out make_shared.
  std::shared_ptr<SimHost> h(new SimHost());
  h->init(std::move(paths), std::move(initial));
  h->scm_ = std::move(scm);
  auto& host = h->services();
  host.scm = h->scm_;
  // The host owns these services, so a shared reference back to it would be a cycle that is never
  // freed.
  host.wgDriver = std::make_shared<SimWgDriver>(h);
  host.pinger = std::make_shared<SimPinger>(h);
  host.privileges = std::make_shared<SimPrivileges>(h);
  host.resolver = std::make_shared<SimResolver>(h);
  host.dialResolver = host.resolver;
  host.certStore = std::make_shared<SystemCertStore>();
  host.wgUserspace = makeUapiBackend();
  return h;
}

std::set<IPv4> unreachableFromEnv() {
  std::set<IPv4> out;
  const char* v = std::getenv("CORVEL_SIM_UNREACHABLE");
  std::string_view list = v ? v : "";
  while (!list.empty()) {
    auto comma = list.find(',');
    // Without a comma the count is npos, which takes the rest of the list.
    auto item = list.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (auto ip = IPv4::parse(item)) out.insert(*ip);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

HostPtr makeProcessHost() {
  auto m = SimMachine::defaultWindowsHost();
  m.unreachableEndpoints = unreachableFromEnv();
  auto paths = std::make_shared<EnvPaths>();
  auto scm = std::make_shared<SimScm>(SimScm::startedAsServiceFromEnv());
  auto h = SimHost::create(paths, scm, std::move(m));
  // The machine outlives the service's process: what the service left on
  // it (also when killed) is there when it starts again.
  std::error_code ec;
  if (std::filesystem::is_directory(paths->dataRoot(), ec)) {
    if (auto r = h->keepStateIn(paths->dataRoot() + "/" + kMachineStateFile); !r)
      fmt::print(stderr, "sim: the machine's state is not kept across restarts: {}\n", r.error());
  }
  // SIGUSR1 writes the machine's state where a demo or an operator can read it.
  std::weak_ptr<SimHost> weak = h;
  // The host holds scm and scm holds this callback, so the callback must not own the host.
  scm->setOnUser1([weak, path = paths->dataRoot() + "/sim-host-state.txt"] {
    if (auto host = weak.lock()) {
      std::string text = host->with([](SimMachine& mm) { return mm.describe(); });
      (void)base::writeFileAtomic(path, text, 0644);
    }
  });
  // The host's services hold the machine weakly: the host handed out owns it.
  HostPtr services = h->host();
  // The aliasing constructor: the pointer leads to the services, while the reference count is that
  // of the SimHost.
  return HostPtr(std::move(h), services.get());
}

}  // namespace platform::sim

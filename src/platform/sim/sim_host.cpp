#include "platform/sim/sim_host.h"

#include "platform/sim/wgdriver.h"

namespace platform::sim {

std::optional<base::Error> SimMachine::takeFault(const std::string& op) {
  auto it = faults.find(op);
  if (it == faults.end()) return std::nullopt;
  base::Error e(it->second.error);
  if (--it->second.count <= 0) faults.erase(it);
  return e;
}

const SimAdapter* SimMachine::adapterByName(const std::string& name) const {
  for (const auto& [luid, a] : adapters)
    if (a.name == name) return &a;
  return nullptr;
}

std::shared_ptr<SimHost> SimHost::create(std::shared_ptr<Paths> paths, std::shared_ptr<SimScm> scm) {
  std::shared_ptr<SimHost> h(new SimHost());
  h->scm_ = std::move(scm);
  auto host = std::make_shared<Host>();
  host->scm = h->scm_;
  host->paths = std::move(paths);
  host->wgDriver = std::make_shared<SimWgDriver>(h);
  h->host_ = host;
  return h;
}

void SimHost::injectFault(const std::string& op, std::string error, int count) {
  std::lock_guard lk(mu_);
  machine_.faults[op] = SimMachine::Fault{std::move(error), count};
}

}  // namespace platform::sim

namespace platform {

HostPtr makeHost() {
  // The process keeps its simulated machine for its whole life.
  static sim::SimHostPtr machine = sim::SimHost::create(
      std::make_shared<EnvPaths>(), std::make_shared<sim::SimScm>(sim::SimScm::startedAsServiceFromEnv()));
  return machine->host();
}

}  // namespace platform

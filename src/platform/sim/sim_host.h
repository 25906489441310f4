#pragma once
// An in-memory Windows machine: the state every simulated host service acts
// on, behind one lock. Tests build one, drive the program against it, and
// assert on the resulting state.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/host.h"
#include "platform/sim/scm.h"

namespace platform::sim {

struct SimAdapter {
  Luid luid = 0;
  uint32_t ifIndex = 0;
  Guid guid;
  std::string name;
  std::string tunnelType;  // set for WireGuard adapters
  uint32_t mtu = 1500;
  WgAdapterState state = WgAdapterState::Down;
  WgDeviceConfig wgConfig;
  bool wireGuard = false;
};

struct SimMachine {
  std::map<Luid, SimAdapter> adapters;
  uint32_t nextIfIndex = 10;
  Luid nextLuid = 0x0006'0000'0000'0000ULL + 1;  // IF_TYPE_PROP_VIRTUAL net LUIDs
  uint32_t wgDriverVersion = 0x0000'000A;  // 0.10

  // Fault injection: the next call of the named operation (e.g.
  // "wg.CreateAdapter") fails with the given text, `count` times.
  struct Fault {
    std::string error;
    int count = 1;
  };
  std::map<std::string, Fault> faults;
  std::optional<base::Error> takeFault(const std::string& op);

  const SimAdapter* adapterByName(const std::string& name) const;
};

class SimHost : public std::enable_shared_from_this<SimHost> {
 public:
  static std::shared_ptr<SimHost> create(std::shared_ptr<Paths> paths, std::shared_ptr<SimScm> scm);

  // Runs `fn` on the machine state under its lock.
  template <typename F>
  auto with(F&& fn) {
    std::lock_guard lk(mu_);
    return fn(machine_);
  }
  void injectFault(const std::string& op, std::string error, int count = 1);

  // The host services backed by this machine.
  HostPtr host() const { return host_; }
  SimScm& scm() const { return *scm_; }

 private:
  SimHost() = default;
  std::mutex mu_;
  SimMachine machine_;
  HostPtr host_;
  std::shared_ptr<SimScm> scm_;
};
using SimHostPtr = std::shared_ptr<SimHost>;

}  // namespace platform::sim

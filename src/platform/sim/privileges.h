#pragma once
// Simulated token privileges: records the privilege kept
// (SimMachine::privilegeKept). Fault: "privileges.DropAllExcept".

#include <memory>

#include "platform/privileges.h"
#include "platform/sim/sim_host.h"

namespace platform::sim {

class SimPrivileges : public Privileges {
 public:
  explicit SimPrivileges(std::weak_ptr<SimHost> host) : host_(std::move(host)) {}
  base::Status DropAllExcept(const std::string& keep) override;

 private:
  std::weak_ptr<SimHost> host_;
};

}  // namespace platform::sim

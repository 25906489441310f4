#pragma once
// The service control manager of a system without Windows' own: Run calls
// the handler in-process on a dispatcher thread, turns SIGTERM and SIGINT
// into Stop and SIGHUP into Interrogate, and keeps every status report.

#include <functional>
#include <string>
#include <vector>

#include "base/lock_guarded.h"
#include "platform/scm.h"

namespace platform {

class InProcessScm : public ServiceControlManager {
 public:
  using Observer = std::function<void(const std::string& serviceName, const ServiceStatus&)>;

  // `observer` sees every report.
  InProcessScm(bool startedAsService, Observer observer);
  // Whether CORVEL_SCM=sim is set: a process that tests start themselves
  // counts as a service.
  static bool startedAsServiceFromEnv();

  base::Result<bool> IsWindowsService() override;
  base::Status Run(const std::string& serviceName, ServiceHandler& handler) override;

  // Sends a control as the manager would; false when no service runs.
  bool Control(ServiceCmd cmd);
  std::vector<ServiceStatus> history() const;
  // Whether Run should turn process signals into controls (tests drive
  // Control directly and leave the process's handlers alone).
  void setHandleSignals(bool on) { handleSignals_ = on; }
  // Runs on SIGUSR1 while the service runs (the demo's "show the machine").
  void setOnUser1(std::function<void()> fn) { onUser1_ = std::move(fn); }

 private:
  void report(const std::string& name, const ServiceStatus& s);

  bool asService_;
  bool handleSignals_ = true;
  std::function<void()> onUser1_;
  Observer observer_;
  struct State {
    std::vector<ServiceStatus> history;
    ServiceStatus current;
    ChangeRequestQueue* requests = nullptr;  // while Run runs
  };
  mutable base::LockGuarded<State> state_;
};

}  // namespace platform

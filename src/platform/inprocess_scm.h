#pragma once
// The simulated service control manager. A process started with
// CORVEL_SCM=sim counts as a service; Run calls the handler in-process on a
// dispatcher thread, turns SIGTERM and SIGINT into Stop and SIGHUP into
// Interrogate, and keeps every status report.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/scm.h"

namespace platform::sim {

class SimScm : public ServiceControlManager {
 public:
  using Observer = std::function<void(const std::string& serviceName, const ServiceStatus&)>;

  // `observer` sees every report (the default one writes a line to stderr).
  explicit SimScm(bool startedAsService, Observer observer = {});
  // Reads CORVEL_SCM from the environment.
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
  mutable std::mutex mu_;
  std::vector<ServiceStatus> history_;
  ServiceStatus current_;
  ChangeRequestQueue* requests_ = nullptr;
};

// Win32 exit code set when the service reports a service-specific one.
inline constexpr uint32_t ErrorServiceSpecificError = 1066;

}  // namespace platform::sim

#pragma once
// Service control manager: the question whether this process is a service,
// and the dispatcher that runs the service handler.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/queue.h"

namespace platform {

enum class ServiceState : uint32_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
  ContinuePending = 5,
  PausePending = 6,
  Paused = 7,
};

enum class ServiceCmd : uint32_t {
  Stop = 1,
  Pause = 2,
  Continue = 3,
  Interrogate = 4,
  Shutdown = 5,
  ParamChange = 6,
};

// Accepted-controls mask bits.
inline constexpr uint32_t AcceptStop = 1;
inline constexpr uint32_t AcceptPauseAndContinue = 2;
inline constexpr uint32_t AcceptShutdown = 4;

struct ServiceStatus {
  ServiceState state = ServiceState::Stopped;
  uint32_t accepts = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;
  uint32_t win32ExitCode = 0;
  uint32_t serviceSpecificExitCode = 0;
  bool operator==(const ServiceStatus&) const = default;
};

struct ChangeRequest {
  ServiceCmd cmd = ServiceCmd::Interrogate;
  uint32_t eventType = 0;
  // The status last reported, as the manager knows it.
  ServiceStatus currentStatus;
};

using ChangeRequestQueue = base::BoundedQueue<ChangeRequest>;
using StatusQueue = base::BoundedQueue<ServiceStatus>;

// Win32 exit code set when the service reports a service-specific one.
inline constexpr uint32_t ErrorServiceSpecificError = 1066;

struct ExecuteResult {
  bool serviceSpecificExitCode = false;
  uint32_t exitCode = 0;
};

class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  // Runs on the dispatcher's own thread for the life of the service. Requests
  // arrive on `requests`; every status report goes to `changes`.
  virtual ExecuteResult Execute(const std::vector<std::string>& args, ChangeRequestQueue& requests,
                                StatusQueue& changes) = 0;
};

class ServiceControlManager {
 public:
  virtual ~ServiceControlManager() = default;
  virtual base::Result<bool> IsWindowsService() = 0;
  // Blocks until the handler's Execute has returned and the service has been
  // reported stopped.
  virtual base::Status Run(const std::string& serviceName, ServiceHandler& handler) = 0;
};

const char* serviceStateName(ServiceState s);
const char* serviceCmdName(ServiceCmd c);

}  // namespace platform

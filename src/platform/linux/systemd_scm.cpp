/*
 * Turns a service status into a line on stderr and a notification text for systemd, by handing
 * notifySystemd to the InProcessScm base as its callback.
 */
#include "platform/linux/systemd_scm.h"

#include <fmt/format.h>

#include "platform/linux/system.h"

namespace platform::linux_ {
namespace {

void notifySystemd(const std::string& name, const ServiceStatus& s) {
  fmt::print(stderr, "{}: service status {}\n", name, serviceStateName(s.state));
  // A failed notification is only printed, so it does not fail the status report itself.
  if (auto r = notifyServiceManager(notifyText(s)); !r)
    fmt::print(stderr, "corvelwgs: cannot notify the service manager: {}\n", r.error().text());
}

}  // namespace

SystemdScm::SystemdScm() : SystemdScm(startedBySystemd() || startedAsServiceFromEnv()) {}

SystemdScm::SystemdScm(bool startedAsService) : InProcessScm(startedAsService, notifySystemd) {}

std::string notifyText(const ServiceStatus& s) {
  switch (s.state) {
    case ServiceState::StartPending: return "STATUS=Starting";
    case ServiceState::Running: return "READY=1\nSTATUS=Running";
    case ServiceState::StopPending: return "STOPPING=1\nSTATUS=Stopping";
    case ServiceState::Stopped:
      // The service-specific code wins over the Win32 one: with win32ExitCode 1066 and a specific
      // code of 3 the text names 3.
      if (s.serviceSpecificExitCode != 0)
        return fmt::format("STATUS=Stopped (service-specific exit code {})", s.serviceSpecificExitCode);
      if (s.win32ExitCode != 0) return fmt::format("STATUS=Stopped (exit code {})", s.win32ExitCode);
      return "STATUS=Stopped";
    default: return fmt::format("STATUS={}", serviceStateName(s.state));
  }
}

}  // namespace platform::linux_

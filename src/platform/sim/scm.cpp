/*
 * Gives the in-process service manager an observer that writes a status report to stderr as one
 * line, for callers that pass none of their own.
 */
#include "platform/sim/scm.h"

#include <unistd.h>

#include <fmt/format.h>

namespace platform::sim {
namespace {

void defaultObserver(const std::string& name, const ServiceStatus& s) {
  std::string accepts;
  if (s.accepts & AcceptStop) accepts += " stop";
  if (s.accepts & AcceptShutdown) accepts += " shutdown";
  if (accepts.empty()) accepts = " none";
  std::string line = fmt::format("scm: service {} status {} (accepts{})", name, serviceStateName(s.state), accepts);
  if (s.state == ServiceState::Stopped)
    line += fmt::format(" exit code {} service-specific {}", s.win32ExitCode, s.serviceSpecificExitCode);
  line += "\n";
  // One write call past stdio's buffers, so the line is out even when the process ends right after
  // it.
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

SimScm::SimScm(bool startedAsService, Observer observer)
    : InProcessScm(startedAsService, observer ? std::move(observer) : Observer(defaultObserver)) {}

}  // namespace platform::sim

/*
 * Gives service states and commands their names as string literals, which callers must not free.
 */
#include "platform/scm.h"

namespace platform {

const char* serviceStateName(ServiceState s) {
  switch (s) {
    case ServiceState::Stopped: return "Stopped";
    case ServiceState::StartPending: return "StartPending";
    case ServiceState::StopPending: return "StopPending";
    case ServiceState::Running: return "Running";
    case ServiceState::ContinuePending: return "ContinuePending";
    case ServiceState::PausePending: return "PausePending";
    case ServiceState::Paused: return "Paused";
  }
  // Reached for a number outside the enum, such as 0 or 8 cast to ServiceState. Having no default
  // label lets the compiler warn when a new state lacks a case.
  return "Unknown";
}

const char* serviceCmdName(ServiceCmd c) {
  switch (c) {
    case ServiceCmd::Stop: return "Stop";
    case ServiceCmd::Pause: return "Pause";
    case ServiceCmd::Continue: return "Continue";
    case ServiceCmd::Interrogate: return "Interrogate";
    case ServiceCmd::Shutdown: return "Shutdown";
    case ServiceCmd::ParamChange: return "ParamChange";
  }
  return "Unknown";
}

}  // namespace platform

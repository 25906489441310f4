#pragma once
// The process's place on a Linux system: its network namespace and the
// service manager (systemd) that may have started it.

#include <string>

#include "base/error.h"

namespace platform::linux_ {

// True when the calling thread shares the network namespace of PID 1 (the host's
// own network; kthreadd's where PID 1 cannot be looked at); also true when
// that cannot be told, so that callers err on the side of leaving the host
// alone.
bool inInitialNetworkNamespace();

// Whether systemd started this process as a service (NOTIFY_SOCKET or
// INVOCATION_ID in the environment).
bool startedBySystemd();

// Sends one state text ("READY=1", "STATUS=...") to the service manager's
// notification socket (NOTIFY_SOCKET: a path, or "@name" for an abstract
// socket). Without one there is nobody to tell: success.
base::Status notifyServiceManager(const std::string& state);

}  // namespace platform::linux_

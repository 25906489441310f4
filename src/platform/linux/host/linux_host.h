#pragma once
// The real Linux host: WireGuard through wireguard-go, addresses, routes and
// neighbours through rtnetlink, real ICMP, systemd as the service manager.
// The Windows facilities the service also uses (registry, group policy,
// NRPT, the WinHTTP proxy, the command interpreters) are the simulated
// host's, kept as data in the data root; their network effects are real
// (see mirror.h).
//
// The host changes only the network namespace it runs in.

#include "base/error.h"
#include "platform/host.h"

namespace platform::linux_ {

// The machine file of the Linux host's Windows facilities, in the data root.
inline constexpr const char* kLinuxHostStateFile = "linux-host-machine.json";

// The service manager: systemd's notification protocol (READY=1,
// STOPPING=1, STATUS=) with SIGTERM and SIGINT as Stop and SIGHUP as
// Interrogate. The process counts as a service when systemd started it, or
// with CORVEL_SCM=sim (tests that start it themselves).
std::shared_ptr<ServiceControlManager> makeSystemdScm();

// The notification texts for a status report.
std::string notifyText(const ServiceStatus& s);

// The host for this process, kept for its whole life.
HostPtr makeLinuxHost();

}  // namespace platform::linux_

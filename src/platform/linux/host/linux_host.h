#pragma once
// The real Linux host: WireGuard through wireguard-go, addresses, routes and
// neighbours through rtnetlink, real ICMP, systemd as the service manager.
// The Windows facilities the service also uses (registry, group policy,
// NRPT, the WinHTTP proxy, the command interpreters) are the Windows
// model's, kept as data in the data root; their network effects are real
// (see mirror.h).
//
// The host changes only the network namespace it runs in.

#include "base/error.h"
#include "platform/host.h"

namespace platform::linux_ {

// The machine file of the Linux host's Windows facilities, in the data root.
inline constexpr const char* kLinuxHostStateFile = "linux-host-machine.json";

// A host for this process; the caller keeps it as long as it runs.
HostPtr makeLinuxHost();

}  // namespace platform::linux_

#pragma once
// The host services a program runs against. One backend fills this at start
// (the simulated Windows host on Linux, the real host later); tests build
// their own. A service a backend does not provide yet is null.

#include <memory>

#include "platform/certstore.h"
#include "platform/grouppolicy.h"
#include "platform/icmp.h"
#include "platform/iphelper.h"
#include "platform/paths.h"
#include "platform/privileges.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/resolver.h"
#include "platform/scm.h"
#include "platform/wireguard.h"

namespace platform {

struct Host {
  std::shared_ptr<ServiceControlManager> scm;
  std::shared_ptr<Paths> paths;
  std::shared_ptr<Registry> registry;
  std::shared_ptr<IpHelper> ipHelper;
  std::shared_ptr<WgDriver> wgDriver;
  // The user-space WireGuard implementation's configuration socket.
  std::shared_ptr<WgDeviceBackend> wgUserspace;
  std::shared_ptr<ProcessRunner> processes;
  std::shared_ptr<PowerShellFactory> powerShell;
  std::shared_ptr<Pinger> pinger;
  std::shared_ptr<GroupPolicy> groupPolicy;
  std::shared_ptr<CertStore> certStore;
  std::shared_ptr<Privileges> privileges;
  std::shared_ptr<Resolver> resolver;
  // Set where the host keeps its own names (the simulated one): the names
  // the programs dial resolve through it too. Null: the system's resolver.
  std::shared_ptr<Resolver> dialResolver;
};
using HostPtr = std::shared_ptr<Host>;

}  // namespace platform

/*
 * Assembles the Linux host from two sources: real implementations for the network, WireGuard,
 * ICMP, name resolution, certificates and systemd, and the Windows model for the registry, group
 * policy and command interpreters. The mirror joins them, sharing one model and one real IP helper
 * among the process runner, PowerShell and IP helper. Construction therefore runs from the model
 * and the real helper to the mirror, and then to the wrappers.
 */
#include "platform/linux/host/linux_host.h"

#include <filesystem>

#include <fmt/format.h>

#include "platform/certstore_system.h"
#include "platform/linux/host/mirror.h"
#include "platform/linux/icmp.h"
#include "platform/linux/iphelper.h"
#include "platform/linux/systemd_scm.h"
#include "platform/linux/wgdriver.h"
#include "platform/resolver_system.h"
#include "platform/winmodel/machine.h"

namespace platform::linux_ {

HostPtr makeLinuxHost() {
  auto paths = std::make_shared<EnvPaths>();
  // The Windows facilities, as data.
  auto data = winmodel::ModelHost::create(paths);
  std::error_code ec;
  // The error_code overload doesn't throw. Without a data root directory the model simply runs
  // with no state file, and a failure to keep state is only a warning.
  if (std::filesystem::is_directory(paths->dataRoot(), ec)) {
    if (auto r = data->keepStateIn(paths->dataRoot() + "/" + kLinuxHostStateFile); !r)
      fmt::print(stderr, "linux host: the Windows settings are not kept across restarts: {}\n", r.error().text());
  }
  auto ids = std::make_shared<InterfaceIds>();
  auto ip = std::make_shared<LinuxIpHelper>(
      ids, std::make_shared<ResolvConf>("/etc/resolv.conf", paths->dataRoot() + "/resolv.conf.original"));
  auto driver = std::make_shared<WireGuardGoDriver>(ip);
  // The mirror holds the machine, and the host's command runners hold the
  // mirror: the machine lives as long as the host.
  auto mirror = std::make_shared<Mirror>(data, ip);

  auto h = std::make_shared<Host>();
  h->scm = std::make_shared<SystemdScm>();
  h->paths = paths;
  h->registry = data->host()->registry;
  h->groupPolicy = data->host()->groupPolicy;
  // The model's helper is passed along as well because DNS settings are written to both sides.
  h->ipHelper = std::make_shared<MirrorIpHelper>(mirror, ip, data->host()->ipHelper);
  h->wgDriver = driver;
  // Taken from the same driver object as wgDriver, so both refer to the same driver.
  h->wgUserspace = driver->uapi();
  h->processes = std::make_shared<MirrorProcessRunner>(mirror, data->host()->processes);
  h->powerShell = std::make_shared<MirrorPowerShellFactory>(mirror, data->host()->powerShell);
  h->pinger = makeIcmpPinger();
  // Dropping capabilities would end the service's own network changes.
  h->privileges = nullptr;
  h->resolver = std::make_shared<SystemResolver>();
  h->dialResolver = nullptr;
  h->certStore = std::make_shared<SystemCertStore>();
  return h;
}

}  // namespace platform::linux_

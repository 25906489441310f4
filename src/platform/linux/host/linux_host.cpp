#include "platform/linux/host/linux_host.h"

#include <filesystem>

#include <fmt/format.h>

#include "platform/certstore_system.h"
#include "platform/linux/host/mirror.h"
#include "platform/linux/icmp.h"
#include "platform/linux/iphelper.h"
#include "platform/linux/system.h"
#include "platform/linux/wgdriver.h"
#include "platform/resolver_system.h"
#include "platform/sim/scm.h"

namespace platform::linux_ {

std::string notifyText(const ServiceStatus& s) {
  switch (s.state) {
    case ServiceState::StartPending:
      return "STATUS=Starting";
    case ServiceState::Running:
      return "READY=1\nSTATUS=Running";
    case ServiceState::StopPending:
      return "STOPPING=1\nSTATUS=Stopping";
    case ServiceState::Stopped:
      if (s.serviceSpecificExitCode != 0)
        return fmt::format("STATUS=Stopped (service-specific exit code {})", s.serviceSpecificExitCode);
      if (s.win32ExitCode != 0) return fmt::format("STATUS=Stopped (exit code {})", s.win32ExitCode);
      return "STATUS=Stopped";
    default:
      return fmt::format("STATUS={}", serviceStateName(s.state));
  }
}

std::shared_ptr<ServiceControlManager> makeSystemdScm() {
  bool asService = startedBySystemd() || sim::SimScm::startedAsServiceFromEnv();
  return std::make_shared<sim::SimScm>(asService, [](const std::string& name, const ServiceStatus& s) {
    fmt::print(stderr, "{}: service status {}\n", name, serviceStateName(s.state));
    if (auto r = notifyServiceManager(notifyText(s)); !r)
      fmt::print(stderr, "corvelwgs: cannot notify the service manager: {}\n", r.error().text());
  });
}

HostPtr makeLinuxHost() {
  static HostPtr host = [] {
    auto paths = std::make_shared<EnvPaths>();
    auto scm = makeSystemdScm();
    // The Windows facilities, as data. The machine's SCM is not used.
    auto data = sim::SimHost::create(paths, std::make_shared<sim::SimScm>(false));
    std::error_code ec;
    if (std::filesystem::is_directory(paths->dataRoot(), ec)) {
      if (auto r = data->keepStateIn(paths->dataRoot() + "/" + kLinuxHostStateFile); !r)
        fmt::print(stderr, "linux host: the Windows settings are not kept across restarts: {}\n", r.error().text());
    }
    auto ids = std::make_shared<InterfaceIds>();
    auto ip = std::make_shared<LinuxIpHelper>(
        ids, std::make_shared<ResolvConf>("/etc/resolv.conf", paths->dataRoot() + "/resolv.conf.original"));
    auto driver = std::make_shared<WireGuardGoDriver>(ip);
    auto mirror = std::make_shared<Mirror>(data, ip);

    auto h = std::make_shared<Host>(*data->host());
    h->scm = scm;
    h->paths = paths;
    h->ipHelper = std::make_shared<MirrorIpHelper>(mirror, ip, data->host()->ipHelper);
    h->wgDriver = driver;
    h->wgUserspace = driver->uapi();
    h->processes = std::make_shared<MirrorProcessRunner>(mirror, data->host()->processes);
    h->powerShell = std::make_shared<MirrorPowerShellFactory>(mirror, data->host()->powerShell);
    h->pinger = makeIcmpPinger();
    // Dropping capabilities would end the service's own network changes.
    h->privileges = nullptr;
    h->resolver = std::make_shared<SystemResolver>();
    h->dialResolver = nullptr;
    h->certStore = std::make_shared<SystemCertStore>();
    // The machine stays alive as long as the host: its services hold it
    // weakly.
    static sim::SimHostPtr keep = data;
    return h;
  }();
  return host;
}

}  // namespace platform::linux_

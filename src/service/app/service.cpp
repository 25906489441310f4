#include "service/app/service.h"

#include <cstdio>

#include <fmt/format.h>

#include "base/crash.h"
#include "base/files.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/logfiles.h"
#include "net/name_lookup.h"
#include "service/api/api_server.h"

#ifndef CORVEL_VERSION
#define CORVEL_VERSION "UNKNOWN"
#endif

namespace service {

const char* const CorvelWGSVersion = CORVEL_VERSION[0] ? CORVEL_VERSION : "UNKNOWN";

using platform::ServiceCmd;
using platform::ServiceState;
using platform::ServiceStatus;

cpxyService::cpxyService(std::string interfaceName_, uint16_t listenPort_, ProviderPtr pr_, DnsEventQueuePtr dnsCh,
                         GWEventQueuePtr gwCh, platform::HostPtr host)
    : interfaceName(std::move(interfaceName_)),
      listenPort(listenPort_),
      version(CorvelWGSVersion),
      pr(std::move(pr_)),
      dnsCh_(std::move(dnsCh)),
      gwCh_(std::move(gwCh)),
      host_(std::move(host)) {}

cpxyService::~cpxyService() {
  if (apiServer_) apiServer_->stop();
  (void)apiTasks_.stop();
}

base::Status cpxyService::startConfigHandler() {
  LOG_INFO("Start configuration handler");
  ServerOptions opts;
  if (host_) opts.paths = host_->paths;
  opts.runtime = runtime;
  opts.configuring = configuring_;
  auto srv = NewServer(pr, std::to_string(listenPort), version, opts);
  if (!srv) {
    LOG_ERROR("Unable to initialize the server, err:{}", srv.error());
    return std::unexpected(srv.error());
  }
  apiServer_ = *srv;
  auto started = apiTasks_.spawn("control API", [server = *srv](base::Signal) {
    if (auto r = serverStart(*server); !r) LOG_ERROR("Server listen returned, err:{}", r.error());
  });
  if (!started) return started;
  // Running is reported after this: a client that connects on seeing it
  // must find the API listening. A failed listen is logged by the task.
  if (auto port = (*srv)->waitListening()) apiPort_ = *port;
  LOG_INFO("Configure handler exiting");
  return {};
}

void cpxyService::cleanup() {
  // Requests admitted before the stop finish first; later ones are refused.
  configuring_->close();
  pr->CleanupConfigs();
  if (commands) commands->PsExit();
}

namespace {

// The start-up clean-up, before the adapter exists: what an earlier run
// left on the host because it ended without its clean-up (killed, or the
// machine lost power). The host change record holds exactly what that run
// changed, so nothing else is touched; the saved tunnel configuration is not
// needed for it.
void DelFromSavedConfig(ServiceLifecycle& pr) {
  LOG_INFO(
      "Delete any lingering configs using config file, some errors might be seen as some configs are removed by OS "
      "when the application exits");
  pr.DelFromExcRouteStore();
  LOG_INFO("Finished deleting prior configurations");
}

}  // namespace

platform::ExecuteResult cpxyService::Execute(const std::vector<std::string>&, platform::ChangeRequestQueue& requests,
                                             platform::StatusQueue& changes) {
  platform::ExecuteResult result{false, 0};
  const bool ran = base::panicCrash([&] {
    changes.push(ServiceStatus{ServiceState::StartPending});

    DelFromSavedConfig(*pr);

    auto adapter = pr->CreateWg(interfaceName);
    if (!adapter) {
      LOG_ERROR("Creation of tunnel interface: {} failed, err: {}", interfaceName, adapter.error());
      result = {true, 1};
      return;
    }
    // Every way out from here sets the adapter down, then closes it (which
    // removes it).
    struct AdapterCloser {
      platform::WgAdapterPtr a;
      ~AdapterCloser() {
        (void)a->SetState(platform::WgAdapterState::Down);
        (void)a->Close();
      }
    } closer{*adapter};
    // Whatever the restore applies is given back on every way out, a failed
    // start and a contained fault included, before the adapter goes.
    struct CleanupOnExit {
      cpxyService& s;
      ~CleanupOnExit() {
        if (!base::panicCrash([&] { s.cleanup(); })) LOG_ERROR("Clean-up on the way out failed");
      }
    } cleanupOnExit{*this};

    pacConfigPath = "/ProgramData/Corvel/corvelwgs/pacconf";
    if (commands) configurePACByWinHttp = commands->CheckAdvProxyCmdSupport();

    if (auto r = pr->RestoreBaseConfigFromFile(); !r)
      LOG_ERROR("Failed to restore base configuration from file, err:{}", r.error());

    if (auto r = startConfigHandler(); !r) {
      stopStartErr_ = r.error();
      LOG_INFO("Config handler error {}", r.error());
      result = {true, 1};
      return;
    }

    // Whatever way Execute leaves, the tasks are stopped and joined before
    // the adapter goes.
    HostEventsPtr events = pr;
    base::TaskGroup tasks;
    (void)tasks.spawn("DNS events", [&](base::Signal stop) { processDnsChangeEvents(events, dnsCh_, stop); });
    (void)tasks.spawn("gateway events", [&](base::Signal stop) { processNwEvents(events, gwCh_, stop); });
    (void)tasks.spawn("DNS cache clean-up", [events](base::Signal stop) { events->BgDnsCacheCleanup(stop); });

    changes.push(ServiceStatus{ServiceState::Running, platform::AcceptStop | platform::AcceptShutdown});

    for (;;) {
      auto req = requests.pop();
      if (!req) break;  // the manager went away
      if (req->cmd == ServiceCmd::Stop || req->cmd == ServiceCmd::Shutdown) break;
      if (req->cmd == ServiceCmd::Interrogate) changes.push(req->currentStatus);
    }

    changes.push(ServiceStatus{ServiceState::StopPending});
    configuring_->close();
    (void)tasks.stop();
  });
  // A contained fault is a failed run, not a normal stop.
  if (!ran) result = {true, 1};
  return result;
}

namespace {

template <typename Event, typename Handle>
void pumpEvents(base::BoundedQueue<Event>& q, const base::Signal& stop, Handle handle) {
  base::panicCrash([&] {
    while (auto ev = q.pop(&stop)) handle(*ev);
  });
}

}  // namespace

void processDnsChangeEvents(HostEventsPtr pr, DnsEventQueuePtr dnsCh, base::Signal stop) {
  pumpEvents(*dnsCh, stop, [&](const DnsConfig& ev) { pr->ProcessDnsChangeEvent(ev); });
}

void processNwEvents(HostEventsPtr pr, GWEventQueuePtr gwCh, base::Signal stop) {
  pumpEvents(*gwCh, stop, [&](const GWInfo& ev) { pr->ProcessGWChangeEvent(ev); });
}

namespace {

// A write cut short by a kill leaves its temporary file beside the saved
// one; it may hold the private key, and nothing ever reads it.
void removeStaleTemps(const platform::Paths& paths) {
  const std::string dir = paths.resolve("C:/ProgramData/Corvel/corvelwgs");
  auto removed = base::removeStaleAtomicWriteTemps(dir);
  if (!removed) {
    LOG_WARN("Removing stale temporary files failed, err:{}", removed.error());
    return;
  }
  for (const auto& f : *removed) LOG_INFO("Removed stale temporary file {}", f);
}

}  // namespace

base::Status StartTunnel(const std::string& interfaceName, uint16_t listenPort, platform::HostPtr host,
                         net::RuntimePtr rt, NetshInterfacePtr commands) {
  LOG_INFO("CorvelWGS version:{}, StartTunnel interface:{} port:{}", CorvelWGSVersion, interfaceName, listenPort);
  removeStaleTemps(*host->paths);
  auto dnsCh = std::make_shared<DnsEventQueue>(1);
  auto gwCh = std::make_shared<GWEventQueue>(1);
  if (auto names = host->dialResolver)
    net::setNameLookup(*rt, [names](const std::string& name) -> base::Result<std::vector<std::string>> {
      auto ips = names->LookupIPv4(name, {});
      if (!ips) return std::unexpected(ips.error());
      std::vector<std::string> out;
      for (const auto& ip : *ips) out.push_back(ip.str());
      return out;
    });
  auto pr = NewProvider(interfaceName, dnsCh, gwCh, host, rt, listenPort, commands);
  if (!pr) {
    LOG_ERROR(pr.error());
    return std::unexpected(pr.error());
  }
  struct Closer {
    ProviderPtr p;
    ~Closer() { (void)p->Close(); }
  } closer{*pr};

  cpxyService svc(interfaceName, listenPort, *pr, dnsCh, gwCh, host);
  svc.runtime = rt;
  svc.commands = commands;
  auto isService = host->scm->IsWindowsService();
  if (!isService || !*isService) {
    LOG_ERROR("Exiting, please run in windows service mode");
    return {};
  }
  LOG_INFO("StartTunnel as windows service");
  auto res = host->scm->Run(kServiceName, svc);
  if (svc.stopStartErr()) {
    LOG_INFO("StartTunnel service run failure");
    return std::unexpected(*svc.stopStartErr());
  }
  return res;
}

namespace {

void writeUsage(const char* program) {
  std::fputs(fmt::format("\nCorvel Wireguard Service version: {} \n\n", CorvelWGSVersion).c_str(), stderr);
  std::fputs(fmt::format("Usage:\n\t[wireguard service] {} --listenport=<listenport> interface_name\n", program).c_str(),
             stderr);
}

}  // namespace

int corvelwgsMain(int argc, char** argv, platform::HostPtr host, net::RuntimePtr runtime) {
  // The program's runtime stops (its threads joined) on every way out.
  struct RuntimeStopper {
    net::RuntimePtr rt;
    ~RuntimeStopper() { rt->stop(); }
  } rtStopper{runtime};
  // One command runner per process, with its PowerShell instance.
  auto commands = NetshNew(host);
  const char* program = argc > 0 ? argv[0] : "corvelwgs";
  uint16_t listenPort = kDefaultListenPort;
  base::FlagSet flags;
  flags.addUint16(&listenPort, "listenport", 'l', kDefaultListenPort, "TCP localhost listen port [optional]");

  auto parsed = flags.parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (parsed.outcome == base::FlagSet::Outcome::Help) {
    writeUsage(program);
    return 0;
  }
  if (parsed.outcome == base::FlagSet::Outcome::Error) {
    std::fputs((parsed.error + "\n").c_str(), stderr);
    writeUsage(program);
    return 2;
  }
  if (parsed.positional.size() > 1 || listenPort == 0) {
    writeUsage(program);
    return 0;
  }
  std::string interfaceName = parsed.positional.empty() ? "wg0" : parsed.positional[0];

  base::panicCrash([&] {
    std::string logPath =
        host->paths->resolve(fmt::format("C:/ProgramData/Corvel/corvelwgs/corvelwgs-port-{}.log", listenPort));
    std::fputs(fmt::format("log file at {}", logPath).c_str(), stdout);
    std::fflush(stdout);
    if (auto r = base::log::setupLogging(logPath); !r) {
      std::fputs(fmt::format("Failed to set up logging: {}\n", r.error()).c_str(), stdout);
      return;
    }
    auto r = StartTunnel(interfaceName, listenPort, host, runtime, commands);
    // Stopped before the log closes: what its last tasks log still lands.
    runtime->stop();
    if (!r) LOG_ERROR(r.error());
  });
  base::log::Global().Close();
  return 0;
}

}  // namespace service

#pragma once
// The service host: the handler the service control manager runs, the
// entry that hands it over, and the event pumps.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/gate.h"
#include "base/signal.h"
#include "base/task_group.h"
#include "platform/host.h"
#include "platform/scm.h"
#include "service/routing/netsh.h"
#include "service/tunnel/manager.h"

namespace service {

// The service's version text, given when the program is built.
extern const char* const CorvelWGSVersion;
inline constexpr const char* kServiceName = "corvelwgs";
// The PAC settings file and whether WinHTTP's advanced proxy command exists;
// set once at service start.
extern std::string pacConfigPath;
extern std::atomic<bool> configurePACByWinHttp;
inline constexpr uint16_t kDefaultListenPort = 8119;

class Server;

class cpxyService : public platform::ServiceHandler {
 public:
  cpxyService(std::string interfaceName, uint16_t listenPort, ProviderPtr pr, DnsEventQueuePtr dnsCh,
              GWEventQueuePtr gwCh, platform::HostPtr host = nullptr);
  // The control API serves until the service object goes, at the end of
  // the process.
  ~cpxyService() override;

  platform::ExecuteResult Execute(const std::vector<std::string>& args, platform::ChangeRequestQueue& requests,
                                  platform::StatusQueue& changes) override;

  const base::Error* stopStartErr() const { return stopStartErr_ ? &*stopStartErr_ : nullptr; }
  // The control API's bound port once it listens (0 before, or when the
  // listen failed).
  uint16_t apiPort() const { return apiPort_; }
  // Builds the control API and serves it on a task of its own.
  base::Status startConfigHandler();

  std::string interfaceName;
  uint16_t listenPort;
  std::string version;
  ProviderPtr pr;
  net::RuntimePtr runtime;     // the control API serves on it
  NetshInterfacePtr commands;  // the program's command runner (may be none)

 private:
  void cleanup();

  std::optional<base::Error> stopStartErr_;
  std::atomic<uint16_t> apiPort_{0};
  DnsEventQueuePtr dnsCh_;
  GWEventQueuePtr gwCh_;
  platform::HostPtr host_;
  std::shared_ptr<Server> apiServer_;
  std::shared_ptr<base::Gate> configuring_ = std::make_shared<base::Gate>();
  base::TaskGroup apiTasks_;
};

// Event pumps: one event at a time, in arrival order, until `stop` closes.
void processDnsChangeEvents(HostEventsPtr pr, DnsEventQueuePtr dnsCh, base::Signal stop);
void processNwEvents(HostEventsPtr pr, GWEventQueuePtr gwCh, base::Signal stop);

// Creates the tunnel manager on the program's runtime and command runner and
// hands the service to the service control manager; returns when the
// service has stopped.
base::Status StartTunnel(const std::string& interfaceName, uint16_t listenPort, platform::HostPtr host,
                         net::RuntimePtr runtime, NetshInterfacePtr commands);

// The program's entry: command line, logging, StartTunnel on `runtime`,
// which it stops on its way out. Returns the process exit status.
int corvelwgsMain(int argc, char** argv, platform::HostPtr host, net::RuntimePtr runtime);

}  // namespace service

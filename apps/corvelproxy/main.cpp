// corvelproxy: carries SSH, TCP and CONNECT streams to services behind an
// access tier over TLS with the user's client certificate.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <signal.h>

#include "base/crash.h"
#include "platform/certstore_system.h"
#include "platform/linux/socket_owner.h"
#include "platform/paths.h"
#include "proxytool/cli/app.h"

int main(int argc, char** argv) {
  base::installCrashHandlers();
  // A peer that goes away must show as a write error, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  proxytool::AppDeps deps;
  deps.paths = std::make_shared<platform::EnvPaths>();
  deps.certStore = std::make_shared<platform::SystemCertStore>();
  // The desktop application's login endpoint port (a test plays the
  // application on a port of its own).
  if (const char* p = std::getenv("CORVEL_APP_LOGIN_PORT"); p && *p) deps.settings.loginPort = p;
  deps.socketOwners = std::make_shared<platform::linux_::ProcSocketOwners>();
  // Tests shorten the RD gateway's waits (milliseconds).
  auto millis = [](const char* name, std::chrono::milliseconds& into) {
    if (const char* p = std::getenv(name); p && *p) into = std::chrono::milliseconds(std::strtoll(p, nullptr, 10));
  };
  millis("CORVEL_RDG_HEAD_TIMEOUT_MS", deps.settings.rdgHandshakeTimeout);
  millis("CORVEL_RDG_HEAD_TIMEOUT_MS", deps.settings.rdgRequestHeadTimeout);
  millis("CORVEL_RDG_PARKED_OUT_MS", deps.settings.rdgParkedOutLifetime);
  return proxytool::Main(std::vector<std::string>(argv, argv + argc), std::move(deps));
}

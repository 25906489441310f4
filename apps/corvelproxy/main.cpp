// corvelproxy: carries SSH, TCP and CONNECT streams to services behind an
// access tier over TLS with the user's client certificate.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <signal.h>

#include "base/crash.h"
#include "platform/certstore_system.h"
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
  return proxytool::Main(std::vector<std::string>(argv, argv + argc), std::move(deps));
}

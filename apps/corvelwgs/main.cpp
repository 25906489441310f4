#include <cstdio>
#include <cstring>
#include <vector>

#include "base/crash.h"
#include "net/runtime.h"
#include "platform/backend/make_host.h"
#include "service/app/service.h"

int main(int argc, char** argv) {
  base::installCrashHandlers();
  // Linux only: consent to change the host's own network (taken out before
  // the service reads its command line).
  platform::HostOptions options;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strcmp(argv[i], "--allow-host-network") == 0) {
      options.allowHostNetwork = true;
      continue;
    }
    args.push_back(argv[i]);
  }
  auto host = platform::makeHostFor(options);
  if (!host) {
    std::fprintf(stderr, "corvelwgs: %s\n", host.error().text().c_str());
    return 1;
  }
  args.push_back(nullptr);
  // The program's one runtime, handed down to everything that runs on it.
  auto runtime = std::make_shared<net::Runtime>();
  return service::corvelwgsMain(static_cast<int>(args.size()) - 1, args.data(), *host, std::move(runtime));
}

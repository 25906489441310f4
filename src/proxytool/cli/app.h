#pragma once
// The program entry of corvelproxy: options, mode, folders, log, login
// check, then the mode's runner for the life of the process.

#include <memory>
#include <string>
#include <vector>

#include "platform/certstore.h"
#include "platform/paths.h"
#include "proxytool/context.h"

namespace proxytool {

struct AppDeps {
  std::shared_ptr<platform::Paths> paths;
  std::shared_ptr<platform::CertStore> certStore;
  std::shared_ptr<platform::SocketOwners> socketOwners;
  Settings settings;
};

// `args` includes the program name. Returns the exit status.
int Main(const std::vector<std::string>& args, AppDeps deps);

}  // namespace proxytool

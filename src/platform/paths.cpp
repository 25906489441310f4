/*
 * Finds the data, home and configuration folders from the environment and maps paths on drive C
 * onto the data root.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace platform {

EnvPaths::EnvPaths() {
  const char* r = std::getenv("CORVEL_DATA_ROOT");
  root_ = (r && *r) ? r : kDefaultDataRoot;
}

std::string EnvPaths::resolve(std::string_view p) const {
  std::string path(p);
  for (char& c : path)
    if (c == '\\') c = '/';
  std::string_view rest = path;
  // "C:\ProgramData\x" becomes "/var/lib/corvel/ProgramData/x" under the default root.
  if (rest.size() >= 2 && (rest[0] == 'C' || rest[0] == 'c') && rest[1] == ':') {
    rest.remove_prefix(2);
  } else if (!rest.starts_with("/ProgramData/") && rest != "/ProgramData") {
    // Slashes are already converted here: "D:\x" comes back as "D:/x".
    return path;
  }
  std::string root = root_;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // A drive path without a leading slash counts from the root: "C:logs" gives root + "/logs".
  if (rest.empty() || rest[0] != '/') return root + "/" + std::string(rest);
  return root + std::string(rest);
}

base::Result<std::string> EnvPaths::homeDir() const {
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return std::string(pw->pw_dir);
  return base::fail("home folder unknown: HOME is not set");
}

base::Result<std::string> EnvPaths::userConfigDir() const {
  // A relative value is ignored, as the XDG convention asks.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x && x[0] == '/') return std::string(x);
  auto home = homeDir();
  if (!home) return std::unexpected(home.error());
  return *home + "/.config";
}

}  // namespace platform

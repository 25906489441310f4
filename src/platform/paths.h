#pragma once
// Where the programs keep their files. Windows data paths
// ("C:/ProgramData/...", "/ProgramData/...") resolve under the data root.

#include <string>
#include <string_view>

#include "base/error.h"

namespace platform {

class Paths {
 public:
  virtual ~Paths() = default;
  // The folder that stands for the system drive.
  virtual std::string dataRoot() const = 0;
  // Maps a Windows path on the system drive onto the local file system;
  // other paths are returned unchanged.
  virtual std::string resolve(std::string_view windowsPath) const = 0;
  // The logged-in user's roaming application-data folder.
  virtual base::Result<std::string> userConfigDir() const = 0;
  virtual base::Result<std::string> homeDir() const = 0;
};

// Paths from the environment: CORVEL_DATA_ROOT (default /var/lib/corvel),
// XDG_CONFIG_HOME or ~/.config, HOME.
class EnvPaths : public Paths {
 public:
  EnvPaths();
  explicit EnvPaths(std::string dataRoot) : root_(std::move(dataRoot)) {}
  std::string dataRoot() const override { return root_; }
  std::string resolve(std::string_view windowsPath) const override;
  base::Result<std::string> userConfigDir() const override;
  base::Result<std::string> homeDir() const override;

 private:
  std::string root_;
};

inline constexpr const char* kDefaultDataRoot = "/var/lib/corvel";

}  // namespace platform

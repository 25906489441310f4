#pragma once
// The service's saved files: the configuration it restores at start and the
// always-on tunnel that trusted networks bring back.

#include <sys/types.h>

#include <chrono>
#include <string>

#include "base/error.h"
#include "service/records/config.h"

namespace service {

// Where they live, as Windows paths (resolved through the host's paths).
inline constexpr const char* kConfigFilePath = "/ProgramData/Corvel/corvelwgs/cwgsconfig";
inline constexpr const char* kAlwaysOnFilePath = "/ProgramData/Corvel/corvelwgs/alwayson_tunnel_config";
// The saved files hold the WireGuard private key: owner only.
inline constexpr mode_t cFileMode = 0600;

base::Status saveConfigToFile(const std::string& path, const storedConfig& sc);
// A saved file that cannot be decoded is moved aside to badFileName.
base::Result<storedConfig> retrieveConfigFromFile(const std::string& path);
std::string badFileName(const std::string& path, std::chrono::system_clock::time_point now);
base::Status storeAlwaysONTunnelConfig(const std::string& path, const EndUserServiceTunnelConfig* cfg);
base::Result<EndUserServiceTunnelConfig> getAlwaysONTunnelConfig(const std::string& path);
void deleteAlwaysONTunnelConfig(const std::string& path);

// The two files at their resolved paths. Holds nothing else: what goes into
// the saved configuration is the caller's to gather.
class SavedFiles {
 public:
  SavedFiles(std::string configPath, std::string alwaysOnPath)
      : configPath_(std::move(configPath)), alwaysOnPath_(std::move(alwaysOnPath)) {}

  const std::string& configPath() const { return configPath_; }
  const std::string& alwaysOnPath() const { return alwaysOnPath_; }

  base::Status save(const storedConfig& sc) const;
  base::Result<storedConfig> load() const { return retrieveConfigFromFile(configPath_); }
  base::Status storeAlwaysOn(const EndUserServiceTunnelConfig& cfg) const {
    return storeAlwaysONTunnelConfig(alwaysOnPath_, &cfg);
  }
  base::Result<EndUserServiceTunnelConfig> alwaysOn() const { return getAlwaysONTunnelConfig(alwaysOnPath_); }
  void deleteAlwaysOn() const { deleteAlwaysONTunnelConfig(alwaysOnPath_); }

 private:
  std::string configPath_;
  std::string alwaysOnPath_;
};

}  // namespace service

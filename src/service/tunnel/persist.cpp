// The saved-configuration file and the always-on tunnel file.
#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "service/hostdns/dns_manager.h"
#include "service/tunnel/provider.h"

namespace service {

// Both paths go through the host's `paths` on each call, so the constants stay in their Windows
// form and the host decides where the files really lie.
std::string provider::configFilePath() const { return host_->paths->resolve(kConfigFilePath); }
std::string provider::alwaysOnFilePath() const { return host_->paths->resolve(kAlwaysOnFilePath); }

// Reads `common` without taking `common.mu`, so the caller must already hold it. The record is
// built afresh from the live state on each save; with no tunnel configuration or no DNS manager,
// that field keeps its default value.
base::Status provider::lockedSaveConfigToFile() {
  std::string path = configFilePath();
  LOG_INFO("save config to file {}", path);
  storedConfig sc;
  sc.common.BConfig = common.bConfig;
  sc.common.DeviceName = common.deviceName;
  if (common.tunnelConfig) sc.common.EndUserServiceTunnelConfig = *common.tunnelConfig;
  if (common.dnsMgr) sc.common.HostPrimaryDnsConfig = common.dnsMgr->GetPrimaryDnsConfig();
  sc.common.WebTunnel = common.webTunnel;
  sc.common.ContinuousPingInterval = common.continuousPingInterval;
  LOG_INFO("Stored config is {}", sc);
  std::string text;
  // The encoder reports failure by throwing, while callers expect a `Status`, so the exception is
  // turned into one here. Nothing has been written at that point, so the previous file is still in
  // place.
  try {
    text = base::json::encode(sc, 1);
  } catch (const std::exception& e) {
    return base::fail(fmt::format("Failed to marshal the tunnel config {}", e.what()));
  }
  if (auto r = base::writeFileAtomic(path, text, cFileMode); !r)
    return base::fail(fmt::format("Failed to write to the file {}", r.error()));
  LOG_INFO("Done writing config to file");
  return {};
}

// An absent, empty or undecodable file all give a default `storedConfig` as a success, so callers
// cannot tell these cases from a saved default. An error means that the file exists but could not
// be read, or that a corrupt one could not be deleted.
base::Result<storedConfig> provider::retrieveConfigFromFile() {
  std::string path = configFilePath();
  auto data = base::readFile(path);
  if (!data) {
    if (base::isNotExist(data.error())) {
      LOG_INFO("The cwgsconfig file not present");
      return storedConfig{};
    }
    return base::fail(fmt::format("Failed to read cwgsconfig file {}", data.error()));
  }
  if (data->empty()) {
    LOG_INFO("No cwgsconfig in the file");
    return storedConfig{};
  }
  auto sc = base::json::decode<storedConfig>(*data);
  if (!sc) {
    LOG_ERROR("Failed to unmarshal cwgsconfig data {}", sc.error());
    std::error_code ec;
    // Only `ec` is tested: a file that has vanished in the meantime makes `remove` return false
    // with `ec` clear, and that is as good as deleted. Once the corrupt file is gone, the next
    // call takes the "not present" path instead of failing on the same data again.
    if (std::filesystem::remove(path, ec); ec) {
      auto err = base::errorf("error deleting config file:{}", ec.message());
      LOG_ERROR(err);
      return std::unexpected(err);
    }
    LOG_WARN("Config file deleted, previous configurations might be lost");
    return storedConfig{};
  }
  LOG_INFO("Retrieved cwgsconfig from file, config:{}", *sc);
  return sc;
}

base::Status provider::storeAlwaysONTunnelConfig(const EndUserServiceTunnelConfig* cfg) {
  // A null configuration counts as success and leaves an existing file untouched; it does not
  // clear it. Removal is the job of `deleteAlwaysONTunnelConfig`.
  if (!cfg) return {};
  LOG_INFO("Saving alwayson tunnel config to file, config: {}", *cfg);
  std::string text;
  try {
    text = base::json::encode(*cfg, 1);
  } catch (const std::exception& e) {
    auto cause = base::Error(e.what());
    return std::unexpected(base::wrapf(cause, "failed to marshal alwayson config {}", cause));
  }
  if (auto r = base::writeFileAtomic(alwaysOnFilePath(), text, cFileMode); !r)
    return std::unexpected(base::wrapf(r.error(), "failed to write alwayson config to file {}", r.error()));
  return {};
}

// Stricter than `retrieveConfigFromFile`: a missing or empty file is an error here, so a success
// means a configuration was decoded. An undecodable file is reported but left on disk.
base::Result<EndUserServiceTunnelConfig> provider::getAlwaysONTunnelConfig() {
  auto data = base::readFile(alwaysOnFilePath());
  if (!data) return std::unexpected(base::wrapf(data.error(), "failed to read alwayson configs from file {}", data.error()));
  if (data->empty()) return base::fail("always on config not present in the file");
  auto cfg = base::json::decode<EndUserServiceTunnelConfig>(*data);
  if (!cfg) return std::unexpected(base::wrapf(cfg.error(), "failed to unmarshal trusted routers HW address {}", cfg.error()));
  return cfg;
}

void provider::deleteAlwaysONTunnelConfig() {
  std::error_code ec;
  // `remove` returns false with `ec` clear when there was no file. `ec.message()` would then
  // describe a success, so the reason is put together by hand. Either way the outcome is only a
  // warning, and the caller is not told.
  if (!std::filesystem::remove(alwaysOnFilePath(), ec) || ec) {
    std::string why = ec ? ec.message() : "remove " + alwaysOnFilePath() + ": no such file or directory";
    LOG_WARN("Failed to remove Service Tunnel Always On config file, err:{}", why);
    return;
  }
  LOG_INFO("Always On config file deleted");
}

}  // namespace service

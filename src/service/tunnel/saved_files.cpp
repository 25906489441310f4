// The saved-configuration file and the always-on tunnel file.
#include "service/tunnel/saved_files.h"

#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"

namespace service {

base::Status SavedFiles::save(const storedConfig& sc) const {
  LOG_INFO("save config to file {}", configPath_);
  LOG_INFO("Stored config is {}", sc);
  if (auto r = saveConfigToFile(configPath_, sc); !r) return r;
  LOG_INFO("Done writing config to file");
  return {};
}

// The text is built in full before the file is touched, so a configuration that cannot be encoded
// leaves the saved one as it was. The encoder's exception ends here and becomes a status.
base::Status saveConfigToFile(const std::string& path, const storedConfig& sc) {
  std::string text;
  try {
    text = base::json::encode(sc, 1);
  } catch (const std::exception& e) {
    return base::fail(fmt::format("Failed to marshal the tunnel config {}", e.what()));
  }
  if (auto r = base::writeFileAtomic(path, text, cFileMode); !r)
    return base::fail(fmt::format("Failed to write to the file {}", r.error()));
  return {};
}

// Whole seconds since the epoch name the file: path "cfg" at 1700000000.9 s gives
// "cfg.bad-1700000000" and, if that exists, "cfg.bad-1700000000-1", then "-2". The name is only
// looked up, not reserved, so use it at once.
std::string badFileName(const std::string& path, std::chrono::system_clock::time_point now) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::string name = fmt::format("{}.bad-{}", path, secs);
  // Two bad files in one second keep both.
  for (int n = 1; std::filesystem::exists(name); ++n) name = fmt::format("{}.bad-{}-{}", path, secs, n);
  return name;
}

// A missing, empty or undecodable file yields a default storedConfig, so the result does not tell
// a first start from lost settings. Errors remain for a file that cannot be read, or a bad one
// that can be neither moved nor removed.
base::Result<storedConfig> retrieveConfigFromFile(const std::string& path) {
  auto data = base::readFile(path);
  if (!data) {
    if (base::isNotExist(data.error())) {
      LOG_INFO("The cwgsconfig file not present");
      return storedConfig{};
    }
    return base::fail(fmt::format("Failed to read cwgsconfig file {}", data.error()));
  }
  // Empty text is not valid JSON: without this check it would be moved aside as a bad file.
  if (data->empty()) {
    LOG_INFO("No cwgsconfig in the file");
    return storedConfig{};
  }
  auto sc = base::json::decode<storedConfig>(*data);
  if (!sc) {
    LOG_ERROR("Failed to unmarshal cwgsconfig data {}", sc.error());
    // Kept aside rather than deleted: it is the evidence of what went wrong.
    const std::string aside = badFileName(path, std::chrono::system_clock::now());
    std::error_code ec;
    std::filesystem::rename(path, aside, ec);
    if (ec) {
      std::error_code rmErr;
      // If the file is already gone, remove returns false with no error set; only rmErr decides,
      // so that counts as deleted.
      if (std::filesystem::remove(path, rmErr); rmErr) {
        auto err = base::errorf("error deleting config file:{}", rmErr.message());
        LOG_ERROR(err);
        return std::unexpected(err);
      }
      LOG_WARN("Config file deleted, previous configurations might be lost");
      return storedConfig{};
    }
    LOG_WARN("Config file moved to {}, previous configurations might be lost", aside);
    return storedConfig{};
  }
  LOG_INFO("Retrieved cwgsconfig from file, config:{}", *sc);
  return sc;
}

// Null is a success that leaves any earlier file in place.
base::Status storeAlwaysONTunnelConfig(const std::string& path, const EndUserServiceTunnelConfig* cfg) {
  if (!cfg) return {};
  LOG_INFO("Saving alwayson tunnel config to file, config: {}", *cfg);
  std::string text;
  try {
    text = base::json::encode(*cfg, 1);
  } catch (const std::exception& e) {
    auto cause = base::Error(e.what());
    return std::unexpected(base::wrapf(cause, "failed to marshal alwayson config {}", cause));
  }
  if (auto r = base::writeFileAtomic(path, text, cFileMode); !r)
    return std::unexpected(base::wrapf(r.error(), "failed to write alwayson config to file {}", r.error()));
  return {};
}

// Stricter than retrieveConfigFromFile: missing and empty files are errors, so no default
// configuration can pass for a tunnel, and a file that does not decode stays where it is.
base::Result<EndUserServiceTunnelConfig> getAlwaysONTunnelConfig(const std::string& path) {
  auto data = base::readFile(path);
  if (!data)
    return std::unexpected(base::wrapf(data.error(), "failed to read alwayson configs from file {}", data.error()));
  if (data->empty()) return base::fail("always on config not present in the file");
  auto cfg = base::json::decode<EndUserServiceTunnelConfig>(*data);
  if (!cfg)
    return std::unexpected(base::wrapf(cfg.error(), "failed to unmarshal trusted routers HW address {}", cfg.error()));
  return cfg;
}

void deleteAlwaysONTunnelConfig(const std::string& path) {
  std::error_code ec;
  // For a missing file remove returns false and leaves ec clear, so that reason is put together by
  // hand.
  if (!std::filesystem::remove(path, ec) || ec) {
    std::string why = ec ? ec.message() : "remove " + path + ": no such file or directory";
    LOG_WARN("Failed to remove Service Tunnel Always On config file, err:{}", why);
    return;
  }
  LOG_INFO("Always On config file deleted");
}

}  // namespace service

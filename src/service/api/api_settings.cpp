#include "service/api/api_settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/log.h"

namespace service {
namespace {

// The description of the desktop application's key: 18 printable ASCII
// characters. Other keys work but are worth a warning.
bool looksLikeAppKey(std::string_view k) {
  if (k.size() != 18) return false;
  for (unsigned char c : k)
    if (c < 0x21 || c > 0x7E) return false;
  return true;
}

}  // namespace

base::Result<std::optional<SigningKey>> readSigningKey(const char* envValue, const std::string& settingsFile) {
  if (envValue && *envValue) return std::optional<SigningKey>(SigningKey(envValue));

  struct stat st {};
  if (::stat(settingsFile.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<SigningKey>();
    return base::fail(fmt::format("cannot read the settings file {}: {}", settingsFile, std::strerror(errno)));
  }
#ifndef _WIN32
  // Anyone else who can read the file can sign requests; anyone who can
  // write it can choose the key.
  if ((st.st_mode & 077) != 0)
    return base::fail(fmt::format("the settings file {} is accessible by group or others (mode {:04o}); "
                                  "it must be readable by its owner only (0600)",
                                  settingsFile, st.st_mode & 07777));
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return base::fail(fmt::format("the settings file {} belongs to user {}, not to this service's user or root",
                                  settingsFile, st.st_uid));
#endif
  std::ifstream in(settingsFile, std::ios::binary);
  if (!in) return base::fail(fmt::format("cannot open the settings file {}", settingsFile));
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = base::json::parse(ss.str());
  if (!j) return base::fail(fmt::format("the settings file {} is not valid JSON: {}", settingsFile, j.error().text()));
  if (!j->is_object()) return base::fail(fmt::format("the settings file {} does not hold a JSON object", settingsFile));
  auto it = j->find(kSigningKeySetting);
  if (it == j->end() || it->is_null()) return std::optional<SigningKey>();
  if (!it->is_string())
    return base::fail(fmt::format("\"{}\" in the settings file {} is not a text", kSigningKeySetting, settingsFile));
  auto key = it->get<std::string>();
  if (key.empty()) return std::optional<SigningKey>();
  return std::optional<SigningKey>(SigningKey(std::move(key)));
}

std::optional<SigningKey> loadSigningKey(const platform::Paths& paths) {
  const std::string file = paths.resolve(kApiSettingsPath);
  auto key = readSigningKey(std::getenv(kSigningKeyEnv), file);
  if (!key) {
    LOG_ERROR("Control API signing key refused: {}; every control API request will be refused", key.error().text());
    return std::nullopt;
  }
  if (!*key) {
    LOG_ERROR("No control API signing key is configured (\"{}\" in {} or the environment variable {}); "
              "every control API request will be refused",
              kSigningKeySetting, file, kSigningKeyEnv);
    return std::nullopt;
  }
  if (!looksLikeAppKey((*key)->secret()))
    LOG_WARN("The control API signing key is not 18 printable ASCII characters; the desktop application may use "
             "another key");
  return *key;
}

}  // namespace service

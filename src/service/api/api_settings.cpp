/*
 * Looks up the control API signing key, with the environment value ahead of the settings file.
 * readSigningKey keeps a failed lookup apart from an unset key. loadSigningKey logs the two
 * differently, then returns nullopt for both.
 */
#include "service/api/api_settings.h"

#include <cstdlib>

#include "base/log.h"
#include "service/tunnel/service_settings.h"

namespace service {
namespace {

// The description of the desktop application's key: 18 printable ASCII
// characters. Other keys work but are worth a warning.
bool looksLikeAppKey(std::string_view k) {
  if (k.size() != 18) return false;
  // The range starts above the space (0x20), so an 18-character key containing a space gets the
  // warning too.
  for (unsigned char c : k)
    if (c < 0x21 || c > 0x7E) return false;
  return true;
}

}  // namespace

base::Result<std::optional<SigningKey>> readSigningKey(const char* envValue, const std::string& settingsFile) {
  if (envValue && *envValue) return std::optional<SigningKey>(SigningKey(envValue));

  auto doc = readSettingsFile(settingsFile);
  if (!doc) return std::unexpected(doc.error());
  // Two layers are checked in turn: the Result above for a failed read, the optional here for
  // having no document.
  if (!*doc) return std::optional<SigningKey>();
  const base::json::Json* j = &**doc;
  auto it = j->find(kSigningKeySetting);
  if (it == j->end() || it->is_null()) return std::optional<SigningKey>();
  // A number or other non-text value is an error rather than an unset key; the message names the
  // setting and file but leaves the value out.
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
  // Only a warning: the key is still returned and used.
  if (!looksLikeAppKey((*key)->secret()))
    LOG_WARN("The control API signing key is not 18 printable ASCII characters; the desktop application may use "
             "another key");
  return *key;
}

}  // namespace service

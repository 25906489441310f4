#pragma once
// Settings of the control API. The signing key is never compiled in and
// never logged: it comes from the environment variable or the service's
// settings file, which must be readable by its owner only.

#include <optional>
#include <string>

#include "base/error.h"
#include "platform/paths.h"
#include "service/api/api_signature.h"
#include "service/tunnel/service_settings.h"

namespace service {

inline constexpr const char* kApiSettingsPath = kServiceSettingsPath;
inline constexpr const char* kSigningKeySetting = "control_api_signing_key";
inline constexpr const char* kSigningKeyEnv = "CORVEL_API_SIGNING_KEY";

// The key from `envValue` when it is set and not empty, else from the
// settings file. None when neither configures one (no file, no key, empty
// key). An error when the file is unsafe (group or other permission bits,
// another owner) or unreadable or malformed; the error never holds the key.
base::Result<std::optional<SigningKey>> readSigningKey(const char* envValue, const std::string& settingsFile);

// readSigningKey with the process environment and the settings file under
// `paths`; every reason for having no key is logged as an error.
std::optional<SigningKey> loadSigningKey(const platform::Paths& paths);

}  // namespace service

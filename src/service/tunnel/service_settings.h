#pragma once
// The service's own settings file: values that belong to no request (the
// control API signing key, the DNS-filtering service's endpoints, the
// connectivity check). It may hold a secret and it steers where name
// resolution goes, so only a file its owner alone can read and write is
// used.

#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace service {

struct ManagerSettings;

inline constexpr const char* kServiceSettingsPath = "C:/ProgramData/Corvel/corvelwgs/settings.json";

// The file's JSON object; none when the file does not exist. An error when
// it is unsafe (group or other permission bits, another owner), unreadable
// or not a JSON object.
base::Result<std::optional<base::json::Json>> readSettingsFile(const std::string& path);

// Takes over the keys the manager knows; a key of the wrong type is an
// error naming it, and nothing is taken over then.
base::Status applyServiceSettings(const base::json::Json& doc, ManagerSettings& s);

}  // namespace service

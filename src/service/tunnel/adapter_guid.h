#pragma once

#include <string>

#include "base/error.h"
#include "platform/types.h"

namespace service {

// The adapter's GUID, derived from its name so that a name always gets the
// same GUID (and a restarted service finds its adapter again).
base::Result<platform::Guid> corvelGUID(const std::string& adapterName);

}  // namespace service

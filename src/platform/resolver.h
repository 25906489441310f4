#pragma once
// The system resolver.

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/signal.h"
#include "platform/types.h"

namespace platform {

class Resolver {
 public:
  virtual ~Resolver() = default;
  // IPv4 addresses of `host` (an IP literal resolves to itself). Blocking;
  // `cancel` closing ends the wait early with an error.
  virtual base::Result<std::vector<IPv4>> LookupIPv4(const std::string& host, base::Signal cancel) = 0;
};

}  // namespace platform

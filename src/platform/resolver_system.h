#pragma once

#include "platform/resolver.h"

namespace platform {

// The operating system's resolver (getaddrinfo). The lookup itself cannot be
// interrupted; a cancelled caller stops waiting and the late answer is
// dropped.
class SystemResolver : public Resolver {
 public:
  base::Result<std::vector<IPv4>> LookupIPv4(const std::string& host, base::Signal cancel) override;
};

}  // namespace platform

#pragma once

#include "base/task_group.h"
#include "platform/resolver.h"

namespace platform {

// The operating system's resolver (getaddrinfo). The lookup itself cannot be
// interrupted; a cancelled caller stops waiting and the late answer is
// dropped. Lookups still running when the resolver goes are joined then.
class SystemResolver : public Resolver {
 public:
  base::Result<std::vector<IPv4>> LookupIPv4(const std::string& host, base::Signal cancel) override;

 private:
  base::TaskGroup lookups_;
};

}  // namespace platform

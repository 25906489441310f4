#pragma once

#include <functional>
#include <string>

#include "base/task_group.h"
#include "platform/resolver.h"

namespace platform {

// The operating system's resolver (getaddrinfo). The lookup itself cannot be
// interrupted; a cancelled caller stops waiting and the late answer is
// dropped. Lookups still running when the resolver goes are joined then.
class SystemResolver : public Resolver {
 public:
  base::Result<std::vector<IPv4>> LookupIPv4(const std::string& host, base::Signal cancel) override;
  base::Result<std::vector<std::string>> LookupIP(const std::string& host, base::Signal cancel) override;

 private:
  // Runs `fn` on a lookup thread; the caller stops waiting when `cancel` closes.
  template <typename T>
  base::Result<T> waitLookup(const std::string& host, base::Signal cancel, std::function<base::Result<T>()> fn);
  base::TaskGroup lookups_;
};

}  // namespace platform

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
  // Every address of `host`, IPv4 and IPv6, as canonical texts. A resolver
  // that knows only IPv4 answers with those.
  virtual base::Result<std::vector<std::string>> LookupIP(const std::string& host, base::Signal cancel) {
    auto v4 = LookupIPv4(host, cancel);
    if (!v4) return std::unexpected(v4.error());
    std::vector<std::string> out;
    out.reserve(v4->size());
    for (const auto& ip : *v4) out.push_back(ip.str());
    return out;
  }
};

}  // namespace platform

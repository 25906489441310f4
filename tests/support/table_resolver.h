#pragma once
// The system resolver as a table that a test changes as it goes: nothing
// leaves the machine. IP literals resolve to themselves. A name may hold
// addresses of both families; LookupIPv4 gives only the IPv4 ones.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/resolver.h"

namespace testsupport {

class TableResolver : public platform::Resolver {
 public:
  base::Result<std::vector<platform::IPv4>> LookupIPv4(const std::string& host, base::Signal) override {
    std::lock_guard lk(mu_);
    ++lookups_[host];
    if (auto ip = platform::IPv4::parse(host)) return std::vector<platform::IPv4>{*ip};
    auto it = table_.find(host);
    if (it == table_.end()) return base::fail("lookup " + host + ": no such host");
    std::vector<platform::IPv4> out;
    for (const auto& a : it->second)
      if (auto ip = platform::IPv4::parse(a)) out.push_back(*ip);
    return out;
  }
  base::Result<std::vector<std::string>> LookupIP(const std::string& host, base::Signal) override {
    std::lock_guard lk(mu_);
    ++lookups_[host];
    if (platform::IPv4::parse(host) || host.find(':') != std::string::npos) return std::vector<std::string>{host};
    auto it = table_.find(host);
    if (it == table_.end()) return base::fail("lookup " + host + ": no such host");
    return it->second;
  }
  void set(const std::string& host, std::vector<std::string> ips) {
    std::lock_guard lk(mu_);
    table_[host] = std::move(ips);
  }
  int lookups(const std::string& host) {
    std::lock_guard lk(mu_);
    return lookups_[host];
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> table_;
  std::map<std::string, int> lookups_;
};

}  // namespace testsupport

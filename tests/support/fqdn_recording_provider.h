#pragma once
// A tunnel manager that records the names the DNS proxy hands back instead
// of routing them.

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "service/tunnel/manager.h"

namespace testsupport {

class FqdnRecordingProvider : public service::TunnelManager {
 public:
  using service::TunnelManager::TunnelManager;
  using Seen = std::vector<std::pair<std::string, std::vector<std::string>>>;
  void ProcessNewFqdnIPList(const std::string& name, const std::vector<std::string>& ips) override {
    std::lock_guard lk(mu_);
    seen_.emplace_back(name, ips);
  }
  dns::PostWork TryProcessNewFqdnIPList(const std::string& name, const std::vector<std::string>& ips) override {
    ProcessNewFqdnIPList(name, ips);
    return {};
  }
  Seen names() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  Seen seen_;
};

}  // namespace testsupport

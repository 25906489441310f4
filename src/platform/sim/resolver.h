#pragma once
// The simulated machine's name resolution: its hosts table first, then its
// own DNS server (kSimHostDnsServer, port 53), never the real machine's
// resolver, so a program on the simulated host looks nothing up outside.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/resolver.h"

namespace platform::sim {

class SimHost;

class SimResolver : public Resolver {
 public:
  explicit SimResolver(std::weak_ptr<SimHost> host) : host_(std::move(host)) {}
  base::Result<std::vector<IPv4>> LookupIPv4(const std::string& host, base::Signal cancel) override;

  // The machine's DNS server (tests may move it to a port of their own)
  // and how long it has to answer.
  std::string server = "127.0.1.53";  // kSimHostDnsServer
  uint16_t port = 53;
  std::chrono::milliseconds timeout{2000};

 private:
  std::weak_ptr<SimHost> host_;
};

}  // namespace platform::sim

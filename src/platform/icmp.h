#pragma once
// ICMP echo.

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/signal.h"
#include "platform/types.h"

namespace platform {

struct PingStats {
  int sent = 0;
  int received = 0;
  std::chrono::nanoseconds minRtt{0}, avgRtt{0}, maxRtt{0};
};

class Pinger {
 public:
  virtual ~Pinger() = default;
  // Sends `count` echoes `interval` apart and waits at most `timeout` in all.
  virtual base::Result<PingStats> Ping(IPv4 target, int count, std::chrono::milliseconds interval,
                                       std::chrono::milliseconds timeout, base::Signal cancel) = 0;
  // One echo; the round-trip time, or an error on time-out.
  virtual base::Result<std::chrono::nanoseconds> Echo(IPv4 target, std::chrono::milliseconds timeout) = 0;
};

}  // namespace platform

#pragma once
// ICMP echo.

#include <chrono>
#include <cstdint>
#include <functional>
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

struct PingReply {
  IPv4 from;
  int bytes = 0;  // size of the ICMP message received
  int seq = 0;
  std::chrono::nanoseconds rtt{0};
};

struct PingOptions {
  int count = 1;                          // echo requests to send; 0 = no limit
  std::chrono::milliseconds interval{1000};  // between requests
  std::chrono::milliseconds timeout{0};      // the whole run; 0 = no limit
  // Called (on the pinging thread) before each request with the number sent
  // so far; may wait (jitter). Optional.
  std::function<void(int sent)> beforeSend;
  // Called for each reply; returning false ends the run. Optional.
  std::function<bool(const PingReply&)> onReply;
};

class Pinger {
 public:
  virtual ~Pinger() = default;
  // Runs until `count` requests were sent and answered or timed out, the
  // time-out ends, `onReply` says stop, or `cancel` closes. An error means
  // the run could not be done (socket, permission), not that nobody answered.
  virtual base::Result<PingStats> Ping(IPv4 target, const PingOptions& opts, base::Signal cancel) = 0;
  // One echo; the round-trip time, or an error on time-out.
  virtual base::Result<std::chrono::nanoseconds> Echo(IPv4 target, std::chrono::milliseconds timeout) = 0;
};

}  // namespace platform

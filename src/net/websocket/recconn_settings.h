#pragma once
// RecConn's timings, apart from RecConn itself so that owners' headers
// stay free of Asio.

#include <chrono>
#include <functional>
#include <memory>

namespace net::websocket {

class WallClock;
using WallClockPtr = std::shared_ptr<WallClock>;

// Timings of RecConn; tests shorten them or inject time and randomness.
struct RecConnSettings {
  std::chrono::milliseconds readDeadline{15000};
  // Dial back-off: minimum × factor^attempt, jittered down to the minimum,
  // capped at the maximum.
  std::chrono::milliseconds minDelay{2000};
  std::chrono::milliseconds maxDelay{8000};
  double factor = 1.5;
  WallClockPtr clock;              // steadyClock() when null
  std::function<double()> random;  // uniform in [0, 1); a seeded engine when null
};

}  // namespace net::websocket

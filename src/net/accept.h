#pragma once
// Accept loops and running out of descriptors. A listener whose accept
// fails for want of descriptors (or kernel memory) is still readable, so
// retrying at once spins a core and floods the log while nothing can be
// accepted; these loops wait, doubling the pause, and log at a bounded rate.

#include <chrono>
#include <cstdint>

#include "net/asio_io.h"

namespace net {

// Failures that pass by themselves: out of descriptors or memory, or a
// connection that went away before it was accepted.
bool isTemporaryAcceptError(const error_code& ec);

// The pause before the next accept after a temporary failure: `min`, then
// doubling up to `max`; reset() after a success.
class AcceptBackoff {
 public:
  explicit AcceptBackoff(std::chrono::milliseconds min = std::chrono::milliseconds(5),
                         std::chrono::milliseconds max = std::chrono::seconds(1))
      : min_(min), max_(max) {}

  std::chrono::milliseconds next() {
    delay_ = delay_.count() == 0 ? min_ : std::min(delay_ * 2, max_);
    ++failures_;
    return delay_;
  }
  void reset() { delay_ = std::chrono::milliseconds(0); }

  // True when a failure should be logged now: the first of a run, then at
  // most once per `every`. `suppressed` is how many went unlogged since.
  bool shouldLog(std::chrono::steady_clock::time_point now, std::uint64_t& suppressed,
                 std::chrono::steady_clock::duration every = std::chrono::seconds(10));

 private:
  std::chrono::milliseconds min_, max_, delay_{0};
  std::uint64_t failures_ = 0, loggedAt_ = 0;
  std::chrono::steady_clock::time_point lastLog_{};
  bool logged_ = false;
};

}  // namespace net

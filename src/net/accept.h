#pragma once
// Accept loops and running out of descriptors. A listener whose accept
// fails for want of descriptors (or kernel memory) is still readable, so
// retrying at once spins a core and floods the log while nothing can be
// accepted; these loops wait, doubling the pause, and log at a bounded rate.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/backoff.h"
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
      : delays_(min, 2.0, max) {}

  std::chrono::milliseconds next() {
    ++failures_;
    return delays_.next();
  }
  void reset() { delays_.reset(); }

  // True when a failure should be logged now: the first of a run, then at
  // most once per `every`. `suppressed` is how many went unlogged since.
  bool shouldLog(std::chrono::steady_clock::time_point now, std::uint64_t& suppressed,
                 std::chrono::steady_clock::duration every = std::chrono::seconds(10));

 private:
  base::Backoff delays_;
  std::uint64_t failures_ = 0, loggedAt_ = 0;
  std::chrono::steady_clock::time_point lastLog_{};
  bool logged_ = false;
};

struct AcceptLoopOptions {
  // The executor of each accepted socket; default: a strand of its own on
  // the acceptor's executor.
  std::function<asio::any_io_executor()> connectionExecutor;
  // Runs before each accept and may wait (while too many connections are
  // still sending their heads).
  std::function<asio::awaitable<void>()> beforeAccept;
  // An accept failed: the pause before the next one, or none to end the
  // loop with `ec`. Default: temporary failures back off, others end it.
  std::function<std::optional<std::chrono::milliseconds>(const error_code& ec)> onError;
  // Checked after every accept and every pause: true ends the loop.
  std::function<bool()> stopped;
  // The timer of the pauses, for an owner that cancels it to stop; default:
  // the loop's own.
  asio::steady_timer* pauseTimer = nullptr;
};

// Accepts until the options end it, handing each connection to
// `onConnection`; a success resets `backoff`. Returns the error that ended
// the loop (none when `stopped` did).
asio::awaitable<error_code> acceptLoop(asio::ip::tcp::acceptor& acceptor, AcceptBackoff& backoff,
                                       std::function<void(asio::ip::tcp::socket)> onConnection,
                                       AcceptLoopOptions options = {});

}  // namespace net

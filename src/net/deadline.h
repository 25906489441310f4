#pragma once
// A time limit on whatever a connection is waiting for: when the current
// phase outlasts its limit the stream is closed, so that the read or write
// in progress ends with an error wherever the code waits. One timer and one
// watcher per connection, re-armed per phase.
//
// Thread rules: used from the strand it was started on (the stream's).

#include <chrono>
#include <memory>

#include "net/stream.h"

namespace net {

class StreamDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the watcher on `ex`; no limit until expiresAfter.
  static std::shared_ptr<StreamDeadline> start(const asio::any_io_executor& ex, StreamPtr stream);

  void expiresAfter(Clock::duration limit);
  // No limit until the next expiresAfter.
  void disarm();
  // Ends the watcher; the stream stays as it is. Idempotent.
  void stop();
  // The stream was closed because a limit passed.
  bool expired() const { return expired_; }

  StreamDeadline(const asio::any_io_executor& ex, StreamPtr stream) : timer_(ex), stream_(std::move(stream)) {}

 private:
  static asio::awaitable<void> watch(std::shared_ptr<StreamDeadline> self);

  asio::steady_timer timer_;
  StreamPtr stream_;
  bool expired_ = false;
  bool stopped_ = false;
};

}  // namespace net

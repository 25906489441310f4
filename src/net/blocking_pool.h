#pragma once
// Threads for calls that may block. Up to `minThreads` threads start as
// needed; beyond that a thread is added only when the oldest queued task
// has waited `starvationDelay` with no thread free or starting (the busy
// ones are blocked), up to `maxThreads`. So quick tasks in bursts are run by
// the few threads there are, in batches, and blocking ones still get
// threads. Threads above `minThreads` end after `idleTime` idle.
//
// The pool owns its threads (workers and the starvation monitor) and joins
// them; it must not be destroyed or stopped on one of them (that aborts).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace net {

class BlockingPool {
 public:
  BlockingPool(size_t minThreads, size_t maxThreads, std::chrono::milliseconds idleTime = std::chrono::seconds(30),
               std::chrono::milliseconds starvationDelay = std::chrono::milliseconds(20));
  ~BlockingPool();  // stop()
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Tasks posted once the pool has stopped are dropped.
  void post(std::function<void()> task);
  // Runs what is queued, then joins every thread. Idempotent.
  void stop();
  size_t queued() const;
  // Threads running or starting.
  size_t threads() const;
  // Whether the calling thread is one of this pool's.
  bool onOwnThread() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace net

#pragma once
// Parallel waits on the runtime's blocking pool instead of threads made for
// the occasion.

#include <functional>
#include <memory>
#include <utility>

#include "base/signal.h"
#include "net/blocking_pool.h"

namespace service {

// Tasks posted to the pool and waited for together. Tasks bring their own
// crash guard.
class PoolTasks {
 public:
  explicit PoolTasks(net::BlockingPool& pool) : pool_(pool) {}
  PoolTasks(const PoolTasks&) = delete;
  PoolTasks& operator=(const PoolTasks&) = delete;
  ~PoolTasks() { wait(); }

  void post(std::function<void()> task) {
    pool_.post([pending = pending_, task = std::move(task)]() mutable {
      task();
      pending.reset();
    });
  }
  // Returns once every task posted has run, or has been dropped by a pool
  // that stopped meanwhile. Nothing is posted after it.
  void wait() {
    pending_.reset();
    allDone_.wait();
  }

 private:
  net::BlockingPool& pool_;
  base::Signal allDone_;
  // The last copy to go, with its task run or dropped, closes allDone_.
  std::shared_ptr<void> pending_{nullptr, [done = allDone_](void*) { done.close(); }};
};

}  // namespace service

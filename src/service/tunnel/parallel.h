#pragma once
// Parallel waits on the runtime's blocking pool instead of threads made for
// the occasion.

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "base/signal.h"
#include "net/blocking_pool.h"

namespace service {

// Runs every task on the pool and returns once each has run, or has been
// dropped by a pool that stopped meanwhile. Tasks bring their own crash guard.
inline void runAllOnPool(net::BlockingPool& pool, std::vector<std::function<void()>> tasks) {
  base::Signal allDone;
  {
    // The last copy to go, run or dropped, closes allDone.
    std::shared_ptr<void> pending(nullptr, [allDone](void*) { allDone.close(); });
    for (auto& t : tasks)
      pool.post([pending, t = std::move(t)]() mutable {
        t();
        pending.reset();
      });
  }
  allDone.wait();
}

}  // namespace service

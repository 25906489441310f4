#pragma once
// Spawning a coroutine that must not take the process down: an exception
// escaping it is logged as a contained panic ("panic detected: ...", with a
// stack trace), the way every task entry point is guarded. Completion
// handlers that drop the exception hide faults; use these instead.

#include <exception>
#include <utility>

#include "base/crash.h"
#include "net/asio.h"

namespace net {

// The completion handler of a guarded spawn.
inline void logEscaped(std::exception_ptr e) noexcept {
  if (e) base::panicCrash([&] { std::rethrow_exception(e); });
}

// `task` is an awaitable<void> or a callable returning one.
template <typename Executor, typename Task>
void spawnGuarded(const Executor& ex, Task&& task) {
  asio::co_spawn(ex, std::forward<Task>(task), [](std::exception_ptr e) { logEscaped(e); });
}

// The same; `then` runs once the task has ended, whether it threw or not
// (clean-up that must not depend on how the task ended).
template <typename Executor, typename Task, typename Then>
void spawnGuarded(const Executor& ex, Task&& task, Then then) {
  asio::co_spawn(ex, std::forward<Task>(task), [then = std::move(then)](std::exception_ptr e) mutable {
    logEscaped(e);
    then();
  });
}

}  // namespace net

#pragma once
// Owner of long-running tasks: each runs on a thread of its own under the
// crash guard, and stop() closes the group's stop signal and joins them all.
// Nothing is detached, so nothing outlives what it uses.
//
// Thread rules: spawn() and stop() may be called from any thread. stop()
// called on one of the group's own tasks fails with an error instead of
// deadlocking; the destructor there (the owner's last reference dropped on
// its own task) joins every other task and lets the calling one finish on
// its own, since a thread cannot join itself.

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/signal.h"

namespace base {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup();  // stop(), also from one of its own tasks
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The signal every task watches; closed by stop().
  Signal stopSignal() const { return stop_; }
  // Starts `fn` on a thread of the group, given the stop signal. Fails once
  // the group is stopping.
  Status spawn(std::string name, std::function<void(Signal)> fn);
  // Closes the stop signal and joins every task. Idempotent; tasks that end
  // on their own are joined here too.
  Status stop();
  // Joins tasks that have ended, without stopping the rest.
  void reap();
  size_t running() const;

 private:
  struct Task {
    std::string name;
    std::thread thread;
    bool done = false;
  };
  // Shared with the task threads, so a task that ends after its group was
  // destroyed (see the destructor) marks itself done in state that lives.
  struct Shared {
    std::mutex mu;
    std::list<Task> tasks;
    bool stopping = false;
  };
  // Stops and joins every task but the calling one, which it hands back.
  Status stopExcept(bool allowSelf, std::optional<std::thread>* self);
  std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
  Signal stop_;
};

}  // namespace base

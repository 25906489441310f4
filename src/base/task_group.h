#pragma once
// Owner of long-running tasks: each runs on a thread of its own under the
// crash guard, and stop() closes the group's stop signal and joins them all.
// Nothing is detached, so nothing outlives what it uses.
//
// Thread rules: spawn() and stop() may be called from any thread but not
// from one of the group's own tasks (a task cannot join itself; stop()
// called there fails with an error instead of deadlocking).

#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/signal.h"

namespace base {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup();  // stop()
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
  mutable std::mutex mu_;
  std::list<Task> tasks_;
  Signal stop_;
  bool stopping_ = false;
};

}  // namespace base

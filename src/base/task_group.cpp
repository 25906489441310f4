/*
 * Runs each task on its own thread and tracks it in a mutex-guarded list that the threads co-own.
 * A finishing task only sets its done flag; the join happens later, in reap(), which every spawn()
 * calls first, or in stopExcept(), which serves both stop() and the destructor.
 */
#include "base/task_group.h"

#include "base/crash.h"

namespace base {

TaskGroup::~TaskGroup() {
  std::optional<std::thread> self;
  (void)stopExcept(true, &self);
  // The calling task cannot join itself; it ends when it returns, touching
  // only the shared state.
  if (self && self->joinable()) self->detach();
}

Status TaskGroup::spawn(std::string name, std::function<void(Signal)> fn) {
  reap();
  std::lock_guard lk(s_->mu);
  if (s_->stopping) return fail(fmt::format("task group stopping: {} not started", name));
  auto& t = s_->tasks.emplace_back();
  t.name = std::move(name);
  // List nodes keep their address when spliced, so this pointer stays valid after reap() or
  // stopExcept() moves the entry. The lock held here also keeps the task from marking itself done
  // before its thread handle is stored.
  Task* self = &t;
  t.thread = std::thread([shared = s_, self, fn = std::move(fn), stop = stop_] {
    panicCrash([&] { fn(stop); });
    std::lock_guard lk(shared->mu);
    self->done = true;
  });
  return {};
}

void TaskGroup::reap() {
  std::list<Task> ended;
  {
    std::lock_guard lk(s_->mu);
    for (auto it = s_->tasks.begin(); it != s_->tasks.end();) {
      auto next = std::next(it);
      if (it->done) ended.splice(ended.end(), s_->tasks, it);
      it = next;
    }
  }
  for (auto& t : ended)
    if (t.thread.joinable()) t.thread.join();
}

Status TaskGroup::stop() { return stopExcept(false, nullptr); }

Status TaskGroup::stopExcept(bool allowSelf, std::optional<std::thread>* self) {
  std::list<Task> all;
  {
    std::lock_guard lk(s_->mu);
    auto own = s_->tasks.end();
    for (auto it = s_->tasks.begin(); it != s_->tasks.end(); ++it)
      if (it->thread.get_id() == std::this_thread::get_id()) own = it;
    if (own != s_->tasks.end() && !allowSelf) return fail(fmt::format("task {} cannot stop its own group", own->name));
    s_->stopping = true;
    if (own != s_->tasks.end()) {
      // Its entry stays in the shared list: the task marks it done there.
      *self = std::move(own->thread);
      auto next = std::next(own);
      // Moves the entries on both sides of the caller's own, leaving that one node behind.
      all.splice(all.end(), s_->tasks, s_->tasks.begin(), own);
      all.splice(all.end(), s_->tasks, next, s_->tasks.end());
    } else {
      all.splice(all.end(), s_->tasks);
    }
  }
  stop_.close();
  // Joined without the mutex, because each ending task needs it to set done.
  for (auto& t : all)
    if (t.thread.joinable()) t.thread.join();
  return {};
}

size_t TaskGroup::running() const {
  std::lock_guard lk(s_->mu);
  size_t n = 0;
  for (const auto& t : s_->tasks) n += t.done ? 0 : 1;
  return n;
}

}  // namespace base

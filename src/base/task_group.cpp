#include "base/task_group.h"

#include "base/crash.h"

namespace base {

TaskGroup::~TaskGroup() { (void)stop(); }

Status TaskGroup::spawn(std::string name, std::function<void(Signal)> fn) {
  reap();
  std::lock_guard lk(mu_);
  if (stopping_) return fail(fmt::format("task group stopping: {} not started", name));
  auto& t = tasks_.emplace_back();
  t.name = std::move(name);
  Task* self = &t;
  t.thread = std::thread([this, self, fn = std::move(fn), stop = stop_] {
    panicCrash([&] { fn(stop); });
    std::lock_guard lk(mu_);
    self->done = true;
  });
  return {};
}

void TaskGroup::reap() {
  std::list<Task> ended;
  {
    std::lock_guard lk(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->done) ended.splice(ended.end(), tasks_, it);
      it = next;
    }
  }
  for (auto& t : ended)
    if (t.thread.joinable()) t.thread.join();
}

Status TaskGroup::stop() {
  std::list<Task> all;
  {
    std::lock_guard lk(mu_);
    for (const auto& t : tasks_)
      if (t.thread.get_id() == std::this_thread::get_id())
        return fail(fmt::format("task {} cannot stop its own group", t.name));
    stopping_ = true;
    all.splice(all.end(), tasks_);
  }
  stop_.close();
  for (auto& t : all)
    if (t.thread.joinable()) t.thread.join();
  return {};
}

size_t TaskGroup::running() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& t : tasks_) n += t.done ? 0 : 1;
  return n;
}

}  // namespace base

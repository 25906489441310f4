#include "net/blocking_pool.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "base/crash.h"

namespace net {

namespace {
thread_local const void* tlsPool = nullptr;
}  // namespace

struct BlockingPool::State {
  using Clock = std::chrono::steady_clock;
  struct Task {
    Clock::time_point queuedAt;
    std::function<void()> fn;
  };
  struct Worker {
    std::thread thread;
    bool done = false;
  };
  mutable std::mutex mu;
  std::condition_variable cv;         // workers wait here for tasks
  std::condition_variable monitorCv;  // the starvation monitor waits here
  std::deque<Task> tasks;
  std::list<Worker> workers;  // ended ones are joined by the next spawn or stop
  std::thread monitor;
  size_t threads = 0;
  size_t idle = 0;
  // Spawned but not yet waiting or running a task: each will take one.
  size_t starting = 0;
  size_t minThreads = 1;
  size_t maxThreads = 1;
  std::chrono::milliseconds idleTime{30000};
  std::chrono::milliseconds starvationDelay{20};
  bool monitorParked = false;  // waiting without a time limit
  bool stopping = false;
  bool stopped = false;

  void spawnLocked();
  void workerLoop(Worker* self);
  void monitorLoop();
  // Tasks are left waiting with every thread busy: the monitor must watch.
  void watchLocked() {
    if (stopping) return;  // stop() owns the monitor now
    if (!monitor.joinable()) monitor = std::thread([this] { monitorLoop(); });
    else if (monitorParked) monitorCv.notify_one();
  }
  // Tasks beyond those the starting threads will take, and none free.
  bool uncoveredLocked() const { return tasks.size() > starting && idle == 0; }
  bool starvingLocked() const {
    return uncoveredLocked() && threads < maxThreads && Clock::now() - tasks[starting].queuedAt >= starvationDelay;
  }
};

void BlockingPool::State::spawnLocked() {
  // Threads that ended idle are joined here, so none is left behind.
  for (auto it = workers.begin(); it != workers.end();) {
    auto next = std::next(it);
    if (it->done) {
      it->thread.join();  // past its last use of the lock: it only returns
      workers.erase(it);
    }
    it = next;
  }
  ++threads;
  ++starting;
  auto& w = workers.emplace_back();
  w.thread = std::thread([this, self = &w] { workerLoop(self); });
}

void BlockingPool::State::workerLoop(Worker* self) {
  tlsPool = this;
  std::unique_lock lk(mu);
  --starting;
  while (true) {
    if (tasks.empty()) {
      if (stopping) break;
      ++idle;
      bool woke = cv.wait_for(lk, idleTime, [&] { return !tasks.empty() || stopping; });
      --idle;
      if (!woke && threads > minThreads) break;
      continue;
    }
    auto task = std::move(tasks.front().fn);
    tasks.pop_front();
    if (uncoveredLocked()) watchLocked();
    lk.unlock();
    base::panicCrash(task);
    task = nullptr;
    lk.lock();
  }
  --threads;
  self->done = true;
}

// While tasks wait and every thread is busy, adds a thread each time the
// oldest task has waited too long.
void BlockingPool::State::monitorLoop() {
  tlsPool = this;
  std::unique_lock lk(mu);
  while (!stopping) {
    if (!uncoveredLocked()) {
      monitorParked = true;
      monitorCv.wait(lk);
      monitorParked = false;
      continue;
    }
    if (starvingLocked()) spawnLocked();
    monitorCv.wait_for(lk, starvationDelay);
  }
}

BlockingPool::BlockingPool(size_t minThreads, size_t maxThreads, std::chrono::milliseconds idleTime,
                           std::chrono::milliseconds starvationDelay)
    : s_(std::make_unique<State>()) {
  s_->minThreads = minThreads;
  s_->maxThreads = std::max<size_t>(maxThreads, 1);
  s_->idleTime = idleTime;
  s_->starvationDelay = starvationDelay;
}

BlockingPool::~BlockingPool() { stop(); }

bool BlockingPool::onOwnThread() const { return tlsPool == s_.get(); }

void BlockingPool::stop() {
  if (onOwnThread()) {
    std::fputs("net::BlockingPool stopped on one of its own threads\n", stderr);
    std::abort();
  }
  std::unique_lock lk(s_->mu);
  if (s_->stopped) return;
  s_->stopping = true;
  s_->cv.notify_all();
  s_->monitorCv.notify_all();
  std::list<State::Worker> all;
  std::thread monitor;
  // Workers run what is queued before they see `stopping`; the monitor may
  // still add one, so the list is taken only once the monitor is gone.
  monitor = std::move(s_->monitor);
  lk.unlock();
  if (monitor.joinable()) monitor.join();
  lk.lock();
  all.splice(all.end(), s_->workers);
  s_->stopped = true;
  lk.unlock();
  for (auto& w : all) w.thread.join();
}

void BlockingPool::post(std::function<void()> task) {
  std::lock_guard lk(s_->mu);
  if (s_->stopping) return;
  s_->tasks.push_back({State::Clock::now(), std::move(task)});
  if (s_->idle > 0) return s_->cv.notify_one();
  if (s_->threads < std::max<size_t>(s_->minThreads, 1)) return s_->spawnLocked();
  if (s_->starvingLocked()) s_->spawnLocked();
  if (s_->uncoveredLocked()) s_->watchLocked();
}

size_t BlockingPool::queued() const {
  std::lock_guard lk(s_->mu);
  return s_->tasks.size();
}

size_t BlockingPool::threads() const {
  std::lock_guard lk(s_->mu);
  return s_->threads;
}

}  // namespace net

/*
 * Runs threads of two kinds: a fixed set that drives one io_context, and a pool whose size follows
 * its load. post queues a task and then wakes an idle worker, starts a new one, or leaves the task
 * to a monitor thread that adds workers while the oldest task stays overdue. Workers, monitor and
 * callers share one State under its mutex, which the Locked methods expect to be held. The
 * detached threads own State jointly, and the pool's destructor waits until they have signed off.
 * The rest converts between address text and host, port and IP values.
 */
#include "dns/runtime.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "dns/asio_detail.h"

namespace dns {

namespace {
thread_local bool tlsIoThread = false;
}  // namespace

bool OnIoThread() { return tlsIoThread; }

IoRuntime::IoRuntime(int threads) : impl_(std::make_unique<Impl>()) {
  for (int i = 0; i < std::max(threads, 1); ++i)
    impl_->threads.emplace_back([this] {
      // Set before run(), so that handlers executed by this thread already see OnIoThread() return
      // true.
      tlsIoThread = true;
      impl_->ioc.run();
    });
}

IoRuntime::~IoRuntime() {
  impl_->work.reset();
  // Without stop(), run() would go on until pending operations had finished, and the joins with
  // it. Must not happen on one of these threads, since a thread cannot join itself.
  impl_->ioc.stop();
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
}

std::shared_ptr<IoRuntime> IoRuntime::Default() {
  // Leaked: tasks may still hold its executor while statics are destroyed.
  static auto* rt = new std::shared_ptr<IoRuntime>(
      std::make_shared<IoRuntime>(static_cast<int>(std::max(2u, std::thread::hardware_concurrency()))));
  return *rt;
}

struct WorkerPool::State {
  using Clock = std::chrono::steady_clock;
  struct Task {
    Clock::time_point queuedAt;
    std::function<void()> fn;
  };
  mutable std::mutex mu;
  std::condition_variable cv;         // workers wait here for tasks
  std::condition_variable monitorCv;  // the starvation monitor waits here
  std::condition_variable doneCv;
  std::deque<Task> tasks;
  size_t threads = 0;
  size_t idle = 0;
  size_t minThreads = 1;
  size_t maxThreads = 1;
  std::chrono::milliseconds idleTime{30000};
  std::chrono::milliseconds starvationDelay{20};
  bool monitorRunning = false;
  bool monitorParked = false;  // waiting without a time limit
  bool stopping = false;

  void spawnLocked(const std::shared_ptr<State>& self);
  void startMonitorLocked(const std::shared_ptr<State>& self);
  // Tasks are left waiting with every thread busy: the monitor must watch.
  void watchLocked(const std::shared_ptr<State>& self) {
    if (!monitorRunning) startMonitorLocked(self);
    else if (monitorParked) monitorCv.notify_one();
  }
  bool starvingLocked() const {
    return !tasks.empty() && idle == 0 && threads < maxThreads &&
           Clock::now() - tasks.front().queuedAt >= starvationDelay;
  }
};

void WorkerPool::State::spawnLocked(const std::shared_ptr<State>& self) {
  ++threads;
  std::thread([s = self] {
    std::unique_lock lk(s->mu);
    while (true) {
      if (s->tasks.empty()) {
        if (s->stopping) break;
        ++s->idle;
        bool woke = s->cv.wait_for(lk, s->idleTime, [&] { return !s->tasks.empty() || s->stopping; });
        --s->idle;
        // wait_for returns the predicate, so false means that time ran out with no task. With
        // minThreads 2, a third idle thread ends here while the other two wait again.
        if (!woke && s->threads > s->minThreads) break;
        continue;
      }
      auto task = std::move(s->tasks.front().fn);
      s->tasks.pop_front();
      // Several posts can notify the same idle worker, as idle stays above zero until it wakes.
      // The worker that takes the first task therefore hands the remainder to the monitor.
      if (!s->tasks.empty() && s->idle == 0) s->watchLocked(s);
      lk.unlock();
      task();
      // Destroys the callable and its captures before the mutex is taken again, so a captured
      // object whose destructor calls post cannot deadlock.
      task = nullptr;
      lk.lock();
    }
    --s->threads;
    s->doneCv.notify_all();
  }).detach();
}

// While tasks wait and every thread is busy, adds a thread each time the
// oldest task has waited too long.
void WorkerPool::State::startMonitorLocked(const std::shared_ptr<State>& self) {
  monitorRunning = true;
  std::thread([s = self] {
    std::unique_lock lk(s->mu);
    while (!s->stopping) {
      if (s->tasks.empty() || s->idle > 0) {
        s->monitorParked = true;
        s->monitorCv.wait(lk);
        s->monitorParked = false;
        continue;
      }
      if (s->starvingLocked()) s->spawnLocked(s);
      s->monitorCv.wait_for(lk, s->starvationDelay);
    }
    s->monitorRunning = false;
    s->doneCv.notify_all();
  }).detach();
}

WorkerPool::WorkerPool(size_t minThreads, size_t maxThreads, std::chrono::milliseconds idleTime,
                       std::chrono::milliseconds starvationDelay)
    : s_(std::make_shared<State>()) {
  s_->minThreads = minThreads;
  s_->maxThreads = std::max<size_t>(maxThreads, 1);
  s_->idleTime = idleTime;
  s_->starvationDelay = starvationDelay;
}

WorkerPool::~WorkerPool() {
  std::unique_lock lk(s_->mu);
  s_->stopping = true;
  s_->cv.notify_all();
  s_->monitorCv.notify_all();
  // The queue is emptied first, as workers leave on stopping when no task is left. Called from one
  // of the pool's own tasks this would wait for ever, because that worker stays counted.
  s_->doneCv.wait(lk, [&] { return s_->threads == 0 && !s_->monitorRunning; });
}

std::shared_ptr<WorkerPool> WorkerPool::Default() {
  static auto* pool = new std::shared_ptr<WorkerPool>(std::make_shared<WorkerPool>(2, 512));
  return *pool;
}

void WorkerPool::post(std::function<void()> task) {
  std::lock_guard lk(s_->mu);
  s_->tasks.push_back({State::Clock::now(), std::move(task)});
  if (s_->idle > 0) return s_->cv.notify_one();
  if (s_->threads < std::max<size_t>(s_->minThreads, 1)) return s_->spawnLocked(s_);
  if (s_->starvingLocked()) s_->spawnLocked(s_);
  // With a minimum of two threads, both busy, a third task stays queued here; the monitor adds a
  // thread once it has waited the delay, 20 ms by default.
  s_->watchLocked(s_);
}

size_t WorkerPool::queued() const {
  std::lock_guard lk(s_->mu);
  return s_->tasks.size();
}

size_t WorkerPool::threads() const {
  std::lock_guard lk(s_->mu);
  return s_->threads;
}

namespace detail {

std::optional<HostPort> splitHostPort(std::string_view addr) {
  HostPort hp;
  std::string_view portText;
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    // For "[::1]:53", close is 4, the host is "::1" and the port text starts at index 6.
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return std::nullopt;
    hp.host = std::string(addr.substr(1, close - 1));
    portText = addr.substr(close + 2);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    if (addr.substr(0, colon).find(':') != std::string_view::npos) return std::nullopt;  // v6 needs brackets
    hp.host = std::string(addr.substr(0, colon));
    portText = addr.substr(colon + 1);
  }
  // Five digits at most keep the sum far from overflow; 99999 still fits and is then refused by
  // the range check.
  if (portText.empty() || portText.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : portText) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + unsigned(c - '0');
  }
  if (port > 65535) return std::nullopt;
  hp.port = static_cast<uint16_t>(port);
  return hp;
}

std::optional<asio::ip::address> parseIp(std::string_view host) {
  error_code ec;
  auto a = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return a;
}

std::string endpointText(const asio::ip::address& a, uint16_t port) {
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(port);
  return a.to_string() + ":" + std::to_string(port);
}

}  // namespace detail
}  // namespace dns

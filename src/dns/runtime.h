#pragma once
// Threads of the DNS code: one io_context carries all socket I/O and the
// query path (never blocked), and a growing pool of worker threads runs the
// handler calls that may block.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace dns {

class IoRuntime {
 public:
  explicit IoRuntime(int threads);
  ~IoRuntime();  // stops the io_context and joins its threads
  IoRuntime(const IoRuntime&) = delete;
  IoRuntime& operator=(const IoRuntime&) = delete;

  // The process-wide runtime (two threads at least), created on first use.
  static std::shared_ptr<IoRuntime> Default();

  struct Impl;  // defined in asio_detail.h
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};
using IoRuntimePtr = std::shared_ptr<IoRuntime>;

// Whether the calling thread is one of an IoRuntime's (and so must not
// block).
bool OnIoThread();

// Runs tasks on worker threads, for calls that may block. Up to
// `minThreads` threads start as needed; beyond that a thread is added only
// when the oldest queued task has waited `starvationDelay` (the busy
// threads are blocked), up to `maxThreads`. So quick tasks in bursts are
// run by the few threads there are, in batches, and blocking ones still
// get threads. Threads above `minThreads` end after `idleTime` idle.
class WorkerPool {
 public:
  WorkerPool(size_t minThreads, size_t maxThreads, std::chrono::milliseconds idleTime = std::chrono::seconds(30),
             std::chrono::milliseconds starvationDelay = std::chrono::milliseconds(20));
  ~WorkerPool();  // runs what is queued, then joins
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  static std::shared_ptr<WorkerPool> Default();

  void post(std::function<void()> task);
  size_t queued() const;
  size_t threads() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};
using WorkerPoolPtr = std::shared_ptr<WorkerPool>;

}  // namespace dns

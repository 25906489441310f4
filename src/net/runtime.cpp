/*
 * Runs one io_context on several I/O threads beside a pool for blocking calls. Each I/O thread
 * stores its runtime's Impl in a thread-local pointer, and stop() uses that mark to detect a call
 * that would join its own thread. The work guard keeps idle threads inside run() until stop().
 */
#include "net/runtime.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "base/crash.h"
#include "net/asio.h"

namespace net {

namespace {

thread_local const void* tlsIoRuntime = nullptr;

// Drops queued handlers without running them; the context stays usable for
// destroying the sockets and timers bound to it.
class Context : public asio::io_context {
 public:
  using asio::io_context::shutdown;
};

}  // namespace

bool OnIoThread() { return tlsIoRuntime != nullptr; }

struct Runtime::Impl {
  explicit Impl(const RuntimeSettings& s)
      : pool(s.blockingMinThreads, s.blockingMaxThreads, s.blockingIdleTime, s.starvationDelay) {}
  // Declared before `work`, so that it is destroyed after the guard that refers to it.
  Context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  BlockingPool pool;
  std::vector<std::thread> threads;
  std::mutex stopMu;
  bool stopped = false;
};

Runtime::Runtime(RuntimeSettings settings) : impl_(std::make_unique<Impl>(settings)) {
  unsigned n = settings.ioThreads ? settings.ioThreads : std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i)
    impl_->threads.emplace_back([impl = impl_.get()] {
      tlsIoRuntime = impl;
      // A fault escaping a handler is logged and must not end the thread.
      while (!impl->ioc.stopped()) base::panicCrash([&] { impl->ioc.run(); });
    });
}

Runtime::~Runtime() { stop(); }

boost::asio::io_context& Runtime::context() { return impl_->ioc; }
BlockingPool& Runtime::blocking() { return impl_->pool; }
unsigned Runtime::ioThreads() const { return static_cast<unsigned>(impl_->threads.size()); }

bool Runtime::onOwnThread() const { return tlsIoRuntime == impl_.get() || impl_->pool.onOwnThread(); }

void Runtime::stop() {
  if (onOwnThread()) {
    std::fputs("net::Runtime stopped or destroyed on one of its own threads\n", stderr);
    std::abort();
  }
  // Held through the joins, so a second caller returns only once the teardown is complete.
  std::lock_guard lk(impl_->stopMu);
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->work.reset();
  impl_->ioc.stop();
  for (auto& t : impl_->threads) t.join();
  // Comes before the shutdown because pool tasks may still post completions to `ioc` (a name
  // lookup does); those are then dropped with the other queued handlers.
  impl_->pool.stop();
  impl_->ioc.shutdown();
}

}  // namespace net

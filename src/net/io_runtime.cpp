/*
 * Runs one io_context either on the caller's thread plus helpers, which are joined before run()
 * returns, or on background threads that start() leaves running. The destructor stops the context
 * before it joins those threads, since they would otherwise wait for work for ever.
 */
#include "net/io_runtime.h"

#include <thread>
#include <vector>

#include "net/asio_io.h"

namespace net {

struct IoRuntime::Impl {
  asio::io_context ioc;
  unsigned threads = 1;
  std::vector<std::thread> pool;
};

IoRuntime::IoRuntime(unsigned threads) : impl_(std::make_unique<Impl>()) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  impl_->threads = threads;
}

IoRuntime::~IoRuntime() {
  stop();
  for (auto& t : impl_->pool)
    if (t.joinable()) t.join();
}

boost::asio::io_context& IoRuntime::context() { return impl_->ioc; }
unsigned IoRuntime::threads() const { return impl_->threads; }

void IoRuntime::run() {
  std::vector<std::thread> extra;
  for (unsigned i = 1; i < impl_->threads; ++i) extra.emplace_back([this] { impl_->ioc.run(); });
  impl_->ioc.run();
  for (auto& t : extra) t.join();
}

void IoRuntime::start() {
  // Each thread's lambda shares this guard; without it, run() would return at once on a context
  // that has no work yet.
  auto guard = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(impl_->ioc.get_executor());
  for (unsigned i = 0; i < impl_->threads; ++i) impl_->pool.emplace_back([this, guard] { impl_->ioc.run(); });
}

void IoRuntime::stop() { impl_->ioc.stop(); }

}  // namespace net

#pragma once
// Runs a coroutine of the network code to its end from a test, on an
// io_context of its own run by background threads; bounded.

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "net/asio_io.h"

namespace testsupport {

class AsyncRunner {
 public:
  explicit AsyncRunner(unsigned threads = 2) : guard_(ioc_.get_executor()) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~AsyncRunner() {
    guard_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  net::asio::io_context& context() { return ioc_; }

  // Runs `aw` on a strand; throws when it does not end within `limit`.
  template <typename T>
  T run(net::asio::awaitable<T> aw, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto fut = net::asio::co_spawn(net::asio::make_strand(ioc_), std::move(aw), net::asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) throw std::runtime_error("coroutine did not finish in time");
    return fut.get();
  }

 private:
  net::asio::io_context ioc_;
  net::asio::executor_work_guard<net::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace testsupport

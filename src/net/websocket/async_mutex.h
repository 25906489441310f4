#pragma once
// A fair (first come, first served) lock for coroutines of one strand: the
// `mu` and `wrMutex` of RecConn. lock() suspends only while another
// coroutine holds it; unlock() hands it to the longest waiter.
//
// Thread rules: every call on the strand given at construction.

#include <deque>
#include <limits>
#include <memory>

#include "net/asio_io.h"

namespace net::websocket {

class AsyncMutex {
 public:
  explicit AsyncMutex(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<void> lock() {
    if (!locked_) {
      locked_ = true;
      co_return;
    }
    auto w = std::make_shared<Waiter>(ex_);
    waiters_.push_back(w);
    // Woken only by unlock()'s hand-over (or the executor going away).
    while (!w->granted) {
      error_code ec;
      w->timer.expires_at(asio::steady_timer::time_point::max());
      co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  void unlock() {
    while (!waiters_.empty()) {
      auto w = waiters_.front().lock();
      waiters_.pop_front();
      if (!w) continue;  // its coroutine is gone
      w->granted = true;  // the lock stays held: it changes hands
      w->timer.cancel();
      return;
    }
    locked_ = false;
  }
  bool locked() const { return locked_; }

  // Unlocks when the scope ends.
  struct Guard {
    AsyncMutex* m;
    explicit Guard(AsyncMutex& mu) : m(&mu) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (m) m->unlock();
    }
    void release() {
      if (m) m->unlock();
      m = nullptr;
    }
  };

 private:
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    bool granted = false;
  };
  asio::any_io_executor ex_;
  bool locked_ = false;
  std::deque<std::weak_ptr<Waiter>> waiters_;
};

}  // namespace net::websocket

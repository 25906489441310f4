#pragma once
// A clock for the WebSocket code that moves only when the test says so
// (advance), or, in auto-advance mode, jumps to the end of every wait at
// once and remembers how long it was. Either way no test sleeps.

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "net/websocket/conn.h"

namespace testsupport {

class ManualClock : public net::websocket::WallClock {
 public:
  using TimePoint = net::websocket::TimePoint;
  using Duration = net::websocket::Clock::duration;

  explicit ManualClock(bool autoAdvance = false) : autoAdvance_(autoAdvance) {}

  TimePoint now() const override {
    std::lock_guard lk(mu_);
    return now_;
  }
  // Moves the clock on and wakes the waits that are due.
  void advance(Duration d) {
    std::lock_guard lk(mu_);
    now_ += d;
    wakeDueLocked();
  }
  // The lengths of the waits begun so far, in order.
  std::vector<Duration> waits() const {
    std::lock_guard lk(mu_);
    return waits_;
  }
  // Waits in progress.
  size_t sleepers() const {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& w : timers_)
      if (auto s = w.lock(); s && s->waiting) ++n;
    return n;
  }

  std::unique_ptr<net::websocket::ClockTimer> makeTimer(const net::asio::any_io_executor& ex) override {
    auto st = std::make_shared<State>(ex);
    std::lock_guard lk(mu_);
    timers_.push_back(st);
    return std::make_unique<Timer>(*this, st);
  }

 private:
  struct State {
    explicit State(const net::asio::any_io_executor& ex) : timer(ex) {}
    net::asio::steady_timer timer;
    TimePoint until{};
    bool waiting = false;
    bool due = false;
  };

  class Timer : public net::websocket::ClockTimer {
   public:
    Timer(ManualClock& c, std::shared_ptr<State> s) : c_(c), s_(std::move(s)) {}
    net::asio::awaitable<bool> waitUntil(TimePoint t) override {
      {
        std::lock_guard lk(c_.mu_);
        c_.waits_.push_back(t - c_.now_);
        if (c_.autoAdvance_) c_.now_ = std::max(c_.now_, t);
        s_->until = t;
        s_->due = c_.now_ >= t;
        s_->waiting = !s_->due;
      }
      if (s_->due) {
        // Still a suspension, as a real timer's would be.
        co_await net::asio::post(co_await net::asio::this_coro::executor, net::asio::use_awaitable);
        co_return true;
      }
      s_->timer.expires_at(net::asio::steady_timer::time_point::max());
      net::error_code ec;
      co_await s_->timer.async_wait(net::asio::redirect_error(net::asio::use_awaitable, ec));
      std::lock_guard lk(c_.mu_);
      s_->waiting = false;
      co_return s_->due;
    }
    void cancel() override {
      {
        std::lock_guard lk(c_.mu_);
        s_->waiting = false;
      }
      s_->timer.cancel();
    }

   private:
    ManualClock& c_;
    std::shared_ptr<State> s_;
  };

  void wakeDueLocked() {
    for (auto& w : timers_) {
      auto s = w.lock();
      if (!s || !s->waiting || s->until > now_) continue;
      s->due = true;
      s->waiting = false;
      net::asio::post(s->timer.get_executor(), [s] { s->timer.cancel(); });
    }
    std::erase_if(timers_, [](const auto& w) { return w.expired(); });
  }

  mutable std::mutex mu_;
  bool autoAdvance_;
  TimePoint now_ = TimePoint{} + std::chrono::hours(1);
  std::vector<Duration> waits_;
  std::vector<std::weak_ptr<State>> timers_;
};

}  // namespace testsupport

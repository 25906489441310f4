#pragma once
// Closable signal: the "stop signal" and "cancel handle" of the service.
// Copies share one state; closing wakes every waiter and runs every
// subscribed callback exactly once.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace base {

struct SignalState {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> subs;
};

class Signal {
 public:
  Signal() : s_(std::make_shared<SignalState>()) {}

  // Idempotent. Returns true for the call that actually closed it.
  bool close() const;
  bool closed() const;
  void wait() const;
  // True when closed before the time-out ended.
  template <typename Rep, typename Period>
  bool waitFor(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock lk(s_->mu);
    return s_->cv.wait_for(lk, d, [&] { return s_->closed; });
  }

  // Runs `fn` once when the signal closes (at once, on this thread, when it
  // already is). The subscription ends when the returned handle is destroyed;
  // a close racing with that may still run `fn` just after, so `fn` must
  // only capture state it owns.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept;
    Subscription& operator=(Subscription&&) noexcept;
    ~Subscription();

   private:
    friend class Signal;
    std::weak_ptr<SignalState> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Subscription subscribe(std::function<void()> fn) const;

  bool operator==(const Signal& o) const { return s_ == o.s_; }

 private:
  std::shared_ptr<SignalState> s_;
};

// A cancel handle: whoever holds the source can cancel; tasks watch the token.
class CancelSource {
 public:
  void cancel() const { sig_.close(); }
  Signal token() const { return sig_; }
  bool cancelled() const { return sig_.closed(); }

 private:
  Signal sig_;
};

}  // namespace base

#pragma once
// Token bucket: `rate` tokens per second, at most `burst` kept, full at the
// start. The clock is injectable.

#include <chrono>
#include <functional>
#include <mutex>

namespace base {

class TokenBucket {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  TokenBucket(double ratePerSecond, double burst, Clock clock = [] { return std::chrono::steady_clock::now(); })
      : rate_(ratePerSecond), burst_(burst), tokens_(burst), clock_(std::move(clock)), last_(clock_()) {}

  // Takes one token when there is one.
  bool allow() {
    std::lock_guard lk(mu_);
    auto now = clock_();
    tokens_ = std::min(burst_, tokens_ + std::chrono::duration<double>(now - last_).count() * rate_);
    last_ = now;
    if (tokens_ < 1.0) return false;
    tokens_ -= 1.0;
    return true;
  }

 private:
  std::mutex mu_;
  double rate_, burst_, tokens_;
  Clock clock_;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace base

#pragma once
// Exponential back-off: the pause before retry `attempt` (0 first) is
// `initial` × `factor`^attempt, capped at `max` when there is one. The one
// calculator of the retry loops; each adds its own jitter (from an injected
// base::RandomSource) to the nominal value.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

namespace base {

class Backoff {
 public:
  explicit Backoff(std::chrono::milliseconds initial, double factor = 2.0,
                   std::optional<std::chrono::milliseconds> max = std::nullopt)
      : initial_(initial), factor_(factor), max_(max) {}

  // In milliseconds, unrounded. The exponent is bounded: a long outage must
  // not grow the power to infinity (and a jitter to NaN); far past any cap
  // it makes no difference.
  double nominal(int attempt) const {
    double d = static_cast<double>(initial_.count()) * std::pow(factor_, std::clamp(attempt, 0, 64));
    if (max_) d = std::min(d, static_cast<double>(max_->count()));
    return d;
  }
  std::chrono::milliseconds delay(int attempt) const {
    return std::chrono::milliseconds(static_cast<std::int64_t>(nominal(attempt)));
  }

  // A run of failures: each next() is the following attempt's delay;
  // reset() after a success starts over.
  std::chrono::milliseconds next() { return delay(attempts_++); }
  void reset() { attempts_ = 0; }
  int attempts() const { return attempts_; }

  std::chrono::milliseconds initial() const { return initial_; }

 private:
  std::chrono::milliseconds initial_;
  double factor_;
  std::optional<std::chrono::milliseconds> max_;
  int attempts_ = 0;
};

}  // namespace base

#pragma once
// Admits callers until it is closed; closing waits for those already
// admitted to leave. The service's stop uses it so that no configuring
// request runs once the clean-up has begun.
//
// Thread rules: any thread; close() must not be called while holding a
// pass (it would wait for itself).

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>

namespace base {

class Gate {
 public:
  class Pass {
   public:
    explicit Pass(Gate& g) : g_(&g) {}
    Pass(Pass&& o) noexcept : g_(o.g_) { o.g_ = nullptr; }
    Pass& operator=(Pass&&) = delete;
    ~Pass() {
      if (g_) g_->leave();
    }

   private:
    Gate* g_;
  };

  // Empty once the gate is closed: the caller must not start.
  std::optional<Pass> tryEnter() {
    std::lock_guard lk(mu_);
    if (closed_) return std::nullopt;
    ++inside_;
    return std::optional<Pass>(std::in_place, *this);
  }
  // Refuses every later caller and returns once every admitted one left.
  void close() {
    std::unique_lock lk(mu_);
    closed_ = true;
    cv_.wait(lk, [&] { return inside_ == 0; });
  }
  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  void leave() {
    std::lock_guard lk(mu_);
    if (--inside_ == 0) cv_.notify_all();
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t inside_ = 0;
  bool closed_ = false;
};

}  // namespace base

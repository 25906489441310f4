#pragma once
// In-memory cache with per-entry expiry: entries live `ttl` from their last
// store; expired entries are swept every `sweep`. Locks itself. The clock
// is injectable so that tests move time instead of waiting.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace base {

template <typename V>
class ExpiringCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit ExpiringCache(std::chrono::seconds ttl = std::chrono::seconds(300),
                         std::chrono::seconds sweep = std::chrono::seconds(600), Clock clock = {})
      : ttl_(ttl), sweep_(sweep), clock_(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }) {
    lastSweep_ = clock_();
  }
  void Set(const std::string& key, V value) {
    std::lock_guard lk(mu_);
    sweepLocked();
    items_[key] = Item{std::move(value), clock_() + ttl_};
  }
  std::optional<V> Get(const std::string& key) {
    std::lock_guard lk(mu_);
    sweepLocked();
    auto it = items_.find(key);
    if (it == items_.end() || it->second.expires <= clock_()) return std::nullopt;
    return it->second.value;
  }
  void Delete(const std::string& key) {
    std::lock_guard lk(mu_);
    items_.erase(key);
  }
  std::size_t SizeForTest() {
    std::lock_guard lk(mu_);
    return items_.size();
  }

 private:
  struct Item {
    V value;
    std::chrono::steady_clock::time_point expires;
  };
  void sweepLocked() {
    auto now = clock_();
    if (now - lastSweep_ < sweep_) return;
    lastSweep_ = now;
    std::erase_if(items_, [&](const auto& kv) { return kv.second.expires <= now; });
  }
  std::mutex mu_;
  std::map<std::string, Item> items_;
  std::chrono::seconds ttl_, sweep_;
  Clock clock_;
  std::chrono::steady_clock::time_point lastSweep_;
};

}  // namespace base

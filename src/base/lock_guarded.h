#pragma once
// Data shared between threads, reachable only through its lock (dnsdist's
// LockGuarded): the compiler, not a naming habit, checks that the caller
// holds it. A function that needs the lock held takes the holder's object
// by reference.

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace base {

template <typename T, typename Lock>
class LockedHolder {
 public:
  LockedHolder(T& v, Lock lk) : v_(v), lk_(std::move(lk)) {}
  T* operator->() const { return &v_; }
  T& operator*() const { return v_; }

 private:
  T& v_;
  Lock lk_;
};

template <typename T>
class LockGuarded {
 public:
  template <typename... Args>
  explicit LockGuarded(Args&&... args) : v_(std::forward<Args>(args)...) {}

  LockedHolder<T, std::unique_lock<std::mutex>> lock() { return {v_, std::unique_lock(mu_)}; }
  // Empty when another thread holds the lock.
  std::optional<LockedHolder<T, std::unique_lock<std::mutex>>> tryLock() {
    std::unique_lock lk(mu_, std::try_to_lock);
    if (!lk.owns_lock()) return std::nullopt;
    return LockedHolder<T, std::unique_lock<std::mutex>>(v_, std::move(lk));
  }

 private:
  std::mutex mu_;
  T v_;
};

// Readers share the lock; a writer holds it alone.
template <typename T>
class SharedLockGuarded {
 public:
  template <typename... Args>
  explicit SharedLockGuarded(Args&&... args) : v_(std::forward<Args>(args)...) {}

  LockedHolder<T, std::unique_lock<std::shared_mutex>> lock() { return {v_, std::unique_lock(mu_)}; }
  LockedHolder<const T, std::shared_lock<std::shared_mutex>> readLock() const { return {v_, std::shared_lock(mu_)}; }

 private:
  mutable std::shared_mutex mu_;
  T v_;
};

}  // namespace base

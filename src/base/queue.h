#pragma once
// Bounded FIFO queue shared between threads ("queue of capacity N"). Waiting
// operations can be given a Signal: closing it ends the wait, which is how a
// task selects between its queue and its stop signal.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "base/signal.h"

namespace base {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : s_(std::make_shared<State>()) {
    s_->capacity = capacity == 0 ? 1 : capacity;
  }

  size_t capacity() const { return s_->capacity; }
  size_t size() const {
    std::lock_guard lk(s_->mu);
    return s_->items.size();
  }

  // Waits for room. False when the queue is closed or `stop` closed first.
  bool push(T item, const Signal* stop = nullptr) {
    auto sub = watch(stop);
    std::unique_lock lk(s_->mu);
    s_->cv.wait(lk, [&] { return s_->closed || s_->items.size() < s_->capacity || stopped(stop); });
    if (s_->closed || s_->items.size() >= s_->capacity) return false;
    s_->items.push_back(std::move(item));
    s_->cv.notify_all();
    return true;
  }

  // Never waits: false when full or closed (the item is dropped).
  bool tryPush(T item) {
    std::lock_guard lk(s_->mu);
    if (s_->closed || s_->items.size() >= s_->capacity) return false;
    s_->items.push_back(std::move(item));
    s_->cv.notify_all();
    return true;
  }

  // Waits for an item. Nothing when `stop` is closed (checked first, so a
  // stopping task does not take more work) or the queue is closed and empty.
  std::optional<T> pop(const Signal* stop = nullptr) {
    auto sub = watch(stop);
    std::unique_lock lk(s_->mu);
    s_->cv.wait(lk, [&] { return !s_->items.empty() || s_->closed || stopped(stop); });
    if (stopped(stop) || s_->items.empty()) return std::nullopt;
    T item = std::move(s_->items.front());
    s_->items.pop_front();
    s_->cv.notify_all();
    return item;
  }

  std::optional<T> tryPop() {
    std::lock_guard lk(s_->mu);
    if (s_->items.empty()) return std::nullopt;
    T item = std::move(s_->items.front());
    s_->items.pop_front();
    s_->cv.notify_all();
    return item;
  }

  // Ends every wait; items already queued can still be popped.
  void close() {
    std::lock_guard lk(s_->mu);
    s_->closed = true;
    s_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<T> items;
    size_t capacity = 1;
    bool closed = false;
  };

  static bool stopped(const Signal* stop) { return stop && stop->closed(); }

  Signal::Subscription watch(const Signal* stop) {
    if (!stop) return {};
    // The callback holds the state, so it may safely run after we returned.
    return stop->subscribe([s = s_] {
      std::lock_guard lk(s->mu);
      s->cv.notify_all();
    });
  }

  std::shared_ptr<State> s_;
};

}  // namespace base

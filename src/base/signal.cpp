/*
 * Implements a one-shot close event on a state block shared by all copies of a signal. close()
 * sets the flag and takes the callbacks in one locked step; subscribe() tests the flag under the
 * same mutex, so a callback is either stored for close() or run at once.
 */
#include "base/signal.h"

#include <vector>

namespace base {

bool Signal::close() const {
  std::map<uint64_t, std::function<void()>> subs;
  {
    std::lock_guard lk(s_->mu);
    if (s_->closed) return false;
    s_->closed = true;
    subs.swap(s_->subs);
  }
  s_->cv.notify_all();
  // Outside the lock: a callback may touch other signals or queues.
  for (auto& [id, fn] : subs) fn();
  return true;
}

bool Signal::closed() const {
  std::lock_guard lk(s_->mu);
  return s_->closed;
}

void Signal::wait() const {
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->closed; });
}

Signal::Subscription Signal::subscribe(std::function<void()> fn) const {
  Subscription sub;
  {
    std::lock_guard lk(s_->mu);
    if (!s_->closed) {
      sub.id_ = s_->nextId++;
      sub.state_ = s_;
      s_->subs.emplace(sub.id_, std::move(fn));
      return sub;
    }
  }
  fn();
  return sub;
}

Signal::Subscription::Subscription(Subscription&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {
  o.id_ = 0;
}

Signal::Subscription& Signal::Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    // Takes over the old registration and drops it when this block ends, so the callback held here
    // before is unregistered.
    Subscription dead(std::move(*this));
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Signal::Subscription::~Subscription() {
  // Ids start at 1, so 0 marks an empty or moved-from handle.
  if (id_ == 0) return;
  if (auto s = state_.lock()) {
    std::lock_guard lk(s->mu);
    s->subs.erase(id_);
  }
}

}  // namespace base

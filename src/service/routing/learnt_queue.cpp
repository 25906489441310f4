/*
 * Numbers pushed batches of addresses in order and lets one drain at a time work through them. A
 * push that finds no drain running gets true in its ticket; take hands over everything queued.
 * Reporting progress through appliedUpTo releases blocked waiters and stored callbacks.
 */
#include "service/routing/learnt_queue.h"

#include <algorithm>

namespace service {

LearntQueue::Ticket LearntQueue::push(Addresses a) {
  std::lock_guard lk(mu_);
  Ticket t{++queuedSeq_, !draining_};
  a.seq = t.seq;
  queued_.push_back(std::move(a));
  draining_ = true;
  return t;
}

LearntQueue::Ticket LearntQueue::afterPending() {
  std::lock_guard lk(mu_);
  // Also covers batches already taken but not yet applied.
  if (draining_ && appliedSeq_ < queuedSeq_) return {queuedSeq_, false};
  return {};
}

void LearntQueue::wait(uint64_t seq) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return appliedSeq_ >= seq; });
}

void LearntQueue::resumeWhenApplied(uint64_t seq, std::function<void()> resume) {
  std::unique_lock lk(mu_);
  if (appliedSeq_ < seq) {
    waiters_.emplace(seq, std::move(resume));
    return;
  }
  // Unlocked first, so the callback can use this queue without deadlock.
  lk.unlock();
  resume();
}

std::vector<LearntQueue::Addresses> LearntQueue::take() {
  std::lock_guard lk(mu_);
  std::vector<Addresses> batch;
  batch.swap(queued_);
  // Cleared under the lock that saw the queue empty, so the next push starts a new drain.
  if (batch.empty()) draining_ = false;
  return batch;
}

void LearntQueue::endTurn() {
  std::lock_guard lk(mu_);
  draining_ = false;
}

void LearntQueue::appliedUpTo(uint64_t seq) {
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard lk(mu_);
    appliedSeq_ = std::max(appliedSeq_, seq);
    // With waiters at 3, 5 and 7, applying 5 releases 3 and 5.
    auto end = waiters_.upper_bound(appliedSeq_);
    for (auto it = waiters_.begin(); it != end; ++it) ready.push_back(std::move(it->second));
    waiters_.erase(waiters_.begin(), end);
  }
  cv_.notify_all();
  for (auto& r : ready) r();
}

size_t LearntQueue::pending() {
  std::lock_guard lk(mu_);
  return queued_.size();
}

}  // namespace service

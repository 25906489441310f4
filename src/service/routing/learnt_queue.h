#pragma once
// Addresses learnt from DNS answers on their way to the manager's lock: the
// DNS proxy's workers queue them, whichever of them holds the lock next
// applies the whole queue at once (the drainer), and the answers whose
// addresses are queued wait until they are applied.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace service {

class LearntQueue {
 public:
  struct Addresses {
    bool exclude = false;
    std::string domain;
    std::vector<std::string> cidrs;  // empty: only to bring a device that is behind up to date
    uint64_t seq = 0;                // its place in the queue
  };
  // Where queued addresses stand: `seq` 0 when there was nothing to queue;
  // `drain` when this caller must apply the queue.
  struct Ticket {
    uint64_t seq = 0;
    bool drain = false;
  };

  // Queues `a`; the caller drains when no one does.
  Ticket push(Addresses a);
  // Nothing new to queue: while a batch is pending, the answer waits for
  // everything queued so far (its addresses may be in it).
  Ticket afterPending();
  // Blocks until `seq` is applied.
  void wait(uint64_t seq);
  // Runs `resume` once `seq` is applied: now, or when it is.
  void resumeWhenApplied(uint64_t seq, std::function<void()> resume);
  // The drainer's turn: what is queued. Empty ends the turn in the same
  // step, so that a caller queueing now drains itself.
  std::vector<Addresses> take();
  // Ends the turn early (applying failed).
  void endTurn();
  // Marks the queue applied up to `seq` and lets the answers that waited
  // for it go.
  void appliedUpTo(uint64_t seq);
  size_t pending();

 private:
  // A plain pair: the condition variable waits on this very mutex.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Addresses> queued_;
  bool draining_ = false;
  uint64_t queuedSeq_ = 0, appliedSeq_ = 0;
  std::multimap<uint64_t, std::function<void()>> waiters_;  // answers held until their seq is applied
};

}  // namespace service

/*
 * Checks two tools for work between threads: a signal that closes once and for good, and a queue
 * of limited size whose waits can be ended by such a signal or by closing the queue. In the tests
 * with a second thread, the outcome must be the same whether the close comes before or during the
 * wait.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/queue.h"
#include "base/signal.h"

namespace {

using base::BoundedQueue;
using base::Signal;

TEST(Signal, CloseIsIdempotentAndWakesWaiters) {
  Signal s;
  // The lambda holds a copy of the signal, which still wakes because copies share their state.
  auto waiter = std::async(std::launch::async, [s] { s.wait(); return true; });
  EXPECT_TRUE(s.close());
  EXPECT_FALSE(s.close());
  EXPECT_TRUE(waiter.get());
  EXPECT_TRUE(s.closed());
}

TEST(Signal, CopiesShareOneState) {
  Signal a;
  Signal b = a;
  b.close();
  EXPECT_TRUE(a.closed());
}

TEST(Signal, SubscriberRunsOnceAndNotAfterUnsubscribe) {
  Signal s;
  int kept = 0, dropped = 0;
  // The subscription lasts as long as the returned object, so the one in the inner scope has ended
  // before the close.
  auto keep = s.subscribe([&] { ++kept; });
  { auto gone = s.subscribe([&] { ++dropped; }); }
  s.close();
  s.close();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
  // Subscribing to a closed signal runs the callback at once.
  auto late = s.subscribe([&] { ++kept; });
  EXPECT_EQ(kept, 2);
}

TEST(BoundedQueue, TryPushDropsWhenFullAndKeepsOrder) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.tryPush(1));
  EXPECT_TRUE(q.tryPush(2));
  EXPECT_FALSE(q.tryPush(3));
  EXPECT_EQ(q.pop(), 1);
  EXPECT_EQ(q.pop(), 2);
  EXPECT_EQ(q.tryPop(), std::nullopt);
}

TEST(BoundedQueue, PushWaitsForRoom) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.push(1));
  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    q.push(2);
    pushed = true;
  });
  // The producer cannot finish until the consumer makes room.
  EXPECT_EQ(q.pop(), 1);
  // Waits until the producer has delivered its second item, whichever thread gets ahead.
  EXPECT_EQ(q.pop(), 2);
  producer.join();
  EXPECT_TRUE(pushed);
}

TEST(BoundedQueue, PopEndsWhenStopSignalCloses) {
  BoundedQueue<int> q(1);
  Signal stop;
  auto r = std::async(std::launch::async, [&] { return q.pop(&stop); });
  stop.close();
  EXPECT_EQ(r.get(), std::nullopt);
}

TEST(BoundedQueue, ClosedStopWinsOverQueuedItem) {
  BoundedQueue<int> q(1);
  Signal stop;
  q.tryPush(7);
  stop.close();
  EXPECT_EQ(q.pop(&stop), std::nullopt);
  // The stop signal ended only the call it was passed to; the item is still queued for a pop
  // without one.
  EXPECT_EQ(q.pop(), 7);
}

TEST(BoundedQueue, PushGivesUpWhenStopped) {
  BoundedQueue<int> q(1);
  q.tryPush(1);
  Signal stop;
  auto r = std::async(std::launch::async, [&] { return q.push(2, &stop); });
  stop.close();
  EXPECT_FALSE(r.get());
  EXPECT_EQ(q.size(), 1u);
}

TEST(BoundedQueue, CloseEndsWaitsButLeavesItems) {
  BoundedQueue<int> q(2);
  q.tryPush(1);
  q.close();
  // Refused because the queue is closed, as there is still room for one more item.
  EXPECT_FALSE(q.tryPush(2));
  EXPECT_EQ(q.pop(), 1);
  EXPECT_EQ(q.pop(), std::nullopt);
}

TEST(BoundedQueue, ManyProducersOneConsumerLoseNothing) {
  BoundedQueue<int> q(3);
  constexpr int kPer = 200;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([&, p] {
      // The four producers cover 0 to 799 without overlap, so the sum must be 800 * 799 / 2 =
      // 319600.
      for (int i = 0; i < kPer; ++i) q.push(p * kPer + i);
    });
  long sum = 0;
  // Popping has to come before the joins: with room for only three items, the producers would
  // otherwise block forever.
  for (int i = 0; i < 4 * kPer; ++i) sum += *q.pop();
  for (auto& t : producers) t.join();
  long n = 4 * kPer;
  EXPECT_EQ(sum, n * (n - 1) / 2);
}

}  // namespace

/*
 * Checks WorkerPool by what can be seen from outside it. Tasks bump a Counter or an atomic, and
 * the test thread waits for the number it needs before it looks at pool.threads(). The cases cover
 * a queue stuck behind blocked tasks, a burst of short ones, and a pool destroyed with work still
 * queued.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "dns/runtime.h"

namespace {

using namespace dns;
using namespace std::chrono_literals;

// Counts finished tasks; a test waits (bounded) for a number.
struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  void add() {
    std::lock_guard lk(mu);
    ++n;
    cv.notify_all();
  }
  bool waitFor(int want) {
    // The count is tested before the first sleep, so tasks that finished earlier are not missed;
    // false means the ten seconds ran out.
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return n >= want; });
  }
};

TEST(WorkerPool, ATaskQueuedBehindBlockedThreadsGetsAThreadOfItsOwn) {
  WorkerPool pool(1, 4, 30s, 20ms);
  std::promise<void> release;
  // Shared, so that each blocked task can hold its own copy and one set_value frees both.
  auto released = release.get_future().share();
  Counter blocked, quick;
  for (int i = 0; i < 2; ++i)
    pool.post([&, released] {
      blocked.add();
      released.wait();
    });
  pool.post([&] { quick.add(); });
  EXPECT_TRUE(quick.waitFor(1));
  EXPECT_TRUE(blocked.waitFor(2));
  EXPECT_EQ(pool.threads(), 3u);  // one per blocked task, one for the quick one
  release.set_value();
}

TEST(WorkerPool, BurstsOfQuickTasksRunOnTheThreadsThereAre) {
  WorkerPool pool(2, 64, 30s, 2s);
  Counter done;
  for (int i = 0; i < 5000; ++i) pool.post([&] { done.add(); });
  ASSERT_TRUE(done.waitFor(5000));
  EXPECT_LE(pool.threads(), 2u);
}

TEST(WorkerPool, QueuedTasksRunBeforeThePoolIsGone) {
  std::atomic<int> ran{0};
  {
    // The inner scope destroys the pool before ran is read, so 200 is reached only if queued tasks
    // still run during destruction.
    WorkerPool pool(1, 1);
    for (int i = 0; i < 200; ++i) pool.post([&] { ran.fetch_add(1); });
  }
  EXPECT_EQ(ran.load(), 200);
}

}  // namespace

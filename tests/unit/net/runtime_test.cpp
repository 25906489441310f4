/*
 * Checks when BlockingPool adds threads and what becomes of queued work when a pool or a Runtime
 * stops. Blocking tasks already queued still run to the end, while handlers pending on the io
 * context are destroyed without running. Tasks report through Counter, promises or atomics, and
 * the tests read these after a bounded wait, a future or the end of the owner's scope. The last
 * test runs in a child process, because a successful outcome there is an abort.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "net/asio.h"
#include "net/runtime.h"

namespace {

using namespace net;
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
  // The count is checked under the lock before sleeping, so tasks that finished earlier are not
  // missed. False means 10 s passed first.
  bool waitFor(int want) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return n >= want; });
  }
};

TEST(BlockingPool, ATaskQueuedBehindBlockedThreadsGetsAThreadOfItsOwn) {
  BlockingPool pool(1, 4, 30s, 20ms);
  std::promise<void> release;
  auto released = release.get_future().share();
  Counter blocked, quick;
  // Both tasks hold their threads until `release` is set, so the quick task can finish only on a
  // third thread. Each task waits on its own copy of the shared future.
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

TEST(BlockingPool, BurstsOfQuickTasksRunOnTheThreadsThereAre) {
  BlockingPool pool(2, 64, 30s, 2s);
  Counter done;
  for (int i = 0; i < 5000; ++i) pool.post([&] { done.add(); });
  ASSERT_TRUE(done.waitFor(5000));
  EXPECT_LE(pool.threads(), 2u);
}

TEST(BlockingPool, QueuedTasksRunBeforeThePoolIsGone) {
  std::atomic<int> ran{0};
  {
    BlockingPool pool(1, 1);
    for (int i = 0; i < 200; ++i) pool.post([&] { ran.fetch_add(1); });
  }
  EXPECT_EQ(ran.load(), 200);
}

TEST(BlockingPool, TasksPostedAfterStopAreDropped) {
  BlockingPool pool(1, 2);
  std::promise<void> first;
  pool.post([&] { first.set_value(); });
  // Makes sure a thread really ran before stop(), so that the count of 0 below is the work of
  // stop().
  first.get_future().wait();
  pool.stop();
  std::atomic<bool> ran{false};
  pool.post([&] { ran = true; });
  pool.stop();
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(pool.threads(), 0u);
}

TEST(Runtime, IoThreadsRunHandlersAndOnlyThemCountAsIoThreads) {
  Runtime rt(RuntimeSettings{.ioThreads = 3});
  EXPECT_EQ(rt.ioThreads(), 3u);
  EXPECT_FALSE(OnIoThread());
  EXPECT_FALSE(rt.onOwnThread());
  std::promise<std::pair<bool, bool>> onIo, onPool;
  asio::post(rt.context(), [&] { onIo.set_value({OnIoThread(), rt.onOwnThread()}); });
  rt.blocking().post([&] { onPool.set_value({OnIoThread(), rt.onOwnThread()}); });
  EXPECT_EQ(onIo.get_future().get(), std::make_pair(true, true));
  EXPECT_EQ(onPool.get_future().get(), std::make_pair(false, true));
}

TEST(Runtime, StopDropsQueuedHandlersAndWhatTheyHold) {
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  Runtime rt;
  // A handler that would run only much later holds the last reference.
  auto timer = std::make_shared<asio::steady_timer>(rt.context(), std::chrono::hours(1));
  // The handler owns the timer that it waits on, so after the reset below only the pending wait
  // keeps the timer and `held` alive. They go away only if stop() destroys the handler itself.
  timer->async_wait([timer, held = std::move(held)](const boost::system::error_code&) {});
  timer.reset();
  EXPECT_FALSE(watch.expired());
  rt.stop();
  EXPECT_TRUE(watch.expired());
  rt.stop();  // idempotent
}

TEST(Runtime, StopRunsTheQueuedBlockingTasks) {
  std::atomic<int> ran{0};
  {
    Runtime rt(RuntimeSettings{.ioThreads = 1, .blockingMinThreads = 1, .blockingMaxThreads = 1});
    for (int i = 0; i < 50; ++i) rt.blocking().post([&] { ran.fetch_add(1); });
  }
  EXPECT_EQ(ran.load(), 50);
}

using RuntimeDeathTest = ::testing::Test;

// Its last reference dropped on one of its own threads, a runtime cannot
// join that thread: it says so and aborts instead of deadlocking.
TEST(RuntimeDeathTest, DestroyedOnItsOwnThreadFailsLoudly) {
  // This style runs the test binary anew for the child instead of only forking, which matters once
  // threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    bool onIoThread;
  };
  for (const Case& c : {Case{"io", true}, Case{"blocking", false}}) {
    SCOPED_TRACE(c.name);
    // The references to the context and pool are taken before `rt` moves into the lambda, which
    // then holds the last reference. The child's main thread waits on a promise nobody sets, so
    // only the abort can end it.
    EXPECT_DEATH(
        {
          auto rt = std::make_shared<Runtime>(RuntimeSettings{.ioThreads = 1});
          auto& ctx = rt->context();
          auto& pool = rt->blocking();
          auto last = [rt = std::move(rt)]() mutable { rt.reset(); };
          if (c.onIoThread) asio::post(ctx, std::move(last));
          else pool.post(std::move(last));
          std::promise<void> never;
          never.get_future().wait();
        },
        "net::Runtime stopped or destroyed on one of its own threads");
  }
}

}  // namespace

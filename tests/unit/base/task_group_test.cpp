// Long-running tasks owned by a group: stopping closes their signal and
// joins them; nothing outlives the group.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>

#include "base/lock_guarded.h"
#include "base/task_group.h"
#include "support/log_capture.h"

namespace base {
namespace {

TEST(TaskGroup, StopClosesTheSignalAndJoinsEveryTask) {
  std::atomic<int> ended{0};
  std::latch started(3);
  {
    TaskGroup g;
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(g.spawn("waiter", [&](Signal stop) {
        started.count_down();
        stop.wait();
        ++ended;
      }));
    started.wait();
    EXPECT_EQ(g.running(), 3u);
    ASSERT_TRUE(g.stop());
    EXPECT_EQ(ended, 3) << "stop returns after the tasks ended";
    EXPECT_TRUE(g.stopSignal().closed());
    EXPECT_FALSE(g.spawn("late", [](Signal) {})) << "a stopping group starts nothing";
    EXPECT_TRUE(g.stop()) << "idempotent";
  }
  EXPECT_EQ(ended, 3);
}

TEST(TaskGroup, TasksThatEndOnTheirOwnAreReaped) {
  TaskGroup g;
  std::promise<void> done;
  ASSERT_TRUE(g.spawn("quick", [&](Signal) { done.set_value(); }));
  done.get_future().wait();
  // The task may still be leaving its thread; reap joins it either way.
  while (g.running() != 0) std::this_thread::yield();
  g.reap();
  EXPECT_EQ(g.running(), 0u);
}

TEST(TaskGroup, AFailingTaskIsContainedAndLogged) {
  testsupport::LogCapture logs;
  TaskGroup g;
  ASSERT_TRUE(g.spawn("thrower", [](Signal) { throw std::runtime_error("task blew up"); }));
  ASSERT_TRUE(g.stop());
  ASSERT_TRUE(logs.sync());
  EXPECT_TRUE(logs.contains("panic detected: task blew up"));
}

TEST(TaskGroup, ATaskCannotStopItsOwnGroup) {
  TaskGroup g;
  std::promise<Status> inside;
  ASSERT_TRUE(g.spawn("self-stopper", [&](Signal) { inside.set_value(g.stop()); }));
  auto r = inside.get_future().get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "task self-stopper cannot stop its own group");
  EXPECT_TRUE(g.stop());
}

// The owner's last reference can go on one of the group's own tasks (a
// watcher that held it briefly): the other tasks are stopped and joined,
// and the calling task runs to its end instead of ending the process.
TEST(TaskGroup, DestroyedOnItsOwnTaskJoinsTheOthersAndLetsItFinish) {
  auto group = std::make_shared<TaskGroup>();
  std::atomic<bool> otherEnded{false};
  std::latch otherStarted(1);
  ASSERT_TRUE(group->spawn("other", [&](Signal stop) {
    otherStarted.count_down();
    stop.wait();
    otherEnded = true;
  }));
  otherStarted.wait();

  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  std::promise<bool> afterDestroy;
  std::weak_ptr<TaskGroup> weak = group;
  std::latch taken(1), released(1);
  ASSERT_TRUE(group->spawn("last owner", [&, token = std::move(token)](Signal) {
    auto mine = weak.lock();
    taken.count_down();
    released.wait();
    mine.reset();  // the last reference: the destructor runs on this task
    afterDestroy.set_value(otherEnded.load());
  }));
  taken.wait();
  group.reset();
  released.count_down();
  EXPECT_TRUE(afterDestroy.get_future().get()) << "the other task was joined before the destructor returned";
  // The task's thread ends on its own once its function returns.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!watch.expired() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  EXPECT_TRUE(watch.expired());
}

TEST(LockGuarded, ReadersShareAWriterExcludes) {
  SharedLockGuarded<int> v(1);
  std::latch readerHolds(1), secondReaderIn(1);
  std::thread reader([&] {
    auto r = v.readLock();
    readerHolds.count_down();
    secondReaderIn.wait();  // held until another reader got in
    EXPECT_EQ(*r, 1);
  });
  readerHolds.wait();
  {
    auto r = v.readLock();  // would block for ever if readers excluded each other
    secondReaderIn.count_down();
  }
  reader.join();
  *v.lock() = 2;
  EXPECT_EQ(*v.readLock(), 2);

  LockGuarded<std::string> s("a");
  {
    auto held = s.lock();
    std::thread other([&] { EXPECT_FALSE(s.tryLock()); });
    other.join();
    held->append("b");
  }
  auto again = s.tryLock();
  ASSERT_TRUE(again);
  EXPECT_EQ(**again, "ab");
}

}  // namespace
}  // namespace base

// The gateway watcher's debouncer on a test clock and timer: notifications
// at given times, events observed at given times, no waiting.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "platform/sim/sim_host.h"
#include "service/routing/gw_watch.h"
#include "support/tempdir.h"

namespace {

using namespace std::chrono_literals;
using service::DebounceTimer;
using service::gwDebouncer;
using TimePoint = std::chrono::steady_clock::time_point;

// The clock and the one timer, moved by the test.
struct TestTime {
  // Starts at the clock's zero point, so event times can be written as plain milliseconds from the
  // start of the test.
  TimePoint now{};
  struct Timer : DebounceTimer {
    // Points back to the enclosing object, which must therefore stay at its address for as long as
    // the timer is used.
    TestTime* t;
    std::optional<TimePoint> due;
    std::function<void()> fn;
    explicit Timer(TestTime* t) : t(t) {}
    // There is one deadline: arming again replaces both it and the callback, and this is how each
    // notification pushes the event back.
    void arm(std::chrono::milliseconds after, std::function<void()> f) override {
      due = t->now + after;
      fn = std::move(f);
    }
    void stop() override { due.reset(); }
  };
  std::shared_ptr<Timer> timer = std::make_shared<Timer>(this);

  // Moves to `to`, running the timer when it comes due on the way.
  void advanceTo(TimePoint to) {
    // Time stops at the deadline before the callback runs, so the callback sees the moment it was
    // due and not the target time. The deadline is cleared first because the callback may arm the
    // timer again; a new deadline that also falls before the target is then run in the same call.
    while (timer->due && *timer->due <= to) {
      now = *timer->due;
      timer->due.reset();
      timer->fn();
    }
    now = to;
  }
};

class DebouncerTest : public ::testing::Test {
 protected:
  TestTime time;
  std::vector<std::chrono::milliseconds> events;
  // Declared after the time and the event list, since its callbacks use both.
  std::shared_ptr<gwDebouncer> debouncer = std::make_shared<gwDebouncer>(
      [this] { return time.now; }, time.timer,
      [this] { events.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(time.now - TimePoint{})); });

  // Notification times are counted from zero, not from the previous one. The last 10 s give a
  // pending timer room to fire, so the final event is recorded too.
  void notifyEvery(std::chrono::milliseconds step, int count) {
    for (int i = 0; i < count; ++i) {
      time.advanceTo(TimePoint{} + step * i);
      debouncer->notify();
    }
    time.advanceTo(time.now + 10s);
  }
};

TEST_F(DebouncerTest, ABurstGivesOneEventAfterItsLastNotification) {
  notifyEvery(100ms, 10);  // the last at 900 ms
  // Each notification restarts a wait of 300 ms, so the event comes at 900 + 300 = 1200 ms.
  EXPECT_EQ(events, (std::vector<std::chrono::milliseconds>{1200ms}));
}

TEST_F(DebouncerTest, ABurstLongerThanTwoSecondsGivesAnEventEveryTwoSeconds) {
  notifyEvery(100ms, 51);  // 0 .. 5000 ms
  // The first notification past 2 s sends at once and starts a new burst.
  EXPECT_EQ(events, (std::vector<std::chrono::milliseconds>{2100ms, 4300ms, 5300ms}));
}

TEST_F(DebouncerTest, SeparateBurstsGiveSeparateEvents) {
  debouncer->notify();
  time.advanceTo(TimePoint{} + 1s);
  debouncer->notify();
  time.advanceTo(TimePoint{} + 5s);
  // The first timer fires at 300 ms, long before the second notification at 1000 ms, so neither
  // burst extends the other.
  EXPECT_EQ(events, (std::vector<std::chrono::milliseconds>{300ms, 1300ms}));
}

// A prefix length of 0 marks a default route, and for it an addition, a deletion and a parameter
// change all count. For interfaces only a parameter change does; the initial notification must not
// be taken for one.
TEST(GatewayNotifications, OnlyDefaultRoutesAndParameterChangesCount) {
  using platform::NotificationType;
  struct Case {
    NotificationType type;
    uint8_t prefix;
    bool counts;
  } routes[] = {
      {NotificationType::Added, 0, true},    {NotificationType::Deleted, 0, true},
      {NotificationType::Parameter, 0, true}, {NotificationType::Added, 24, false},
      {NotificationType::Deleted, 32, false},
  };
  for (const auto& c : routes) {
    platform::RouteChange rc;
    rc.type = c.type;
    rc.prefixLength = c.prefix;
    EXPECT_EQ(service::isGatewayRouteChange(rc), c.counts) << static_cast<int>(c.type) << "/" << int(c.prefix);
  }
  for (auto [type, counts] : {std::pair{NotificationType::Parameter, true}, std::pair{NotificationType::Added, false},
                              std::pair{NotificationType::Deleted, false}, std::pair{NotificationType::Initial, false}}) {
    platform::InterfaceChange ic;
    ic.type = type;
    EXPECT_EQ(service::isGatewayInterfaceChange(ic), counts) << static_cast<int>(type);
  }
}

// The watcher on the simulated host: a burst of default-route changes puts
// one "look again" on the queue, and a full queue drops the next.
TEST(GatewayWatcher, NotificationsOfTheHostReachTheQueueOnce) {
  testsupport::TempDir dir;
  auto scm = std::make_shared<platform::sim::SimScm>(true, [](const std::string&, const platform::ServiceStatus&) {});
  scm->setHandleSignals(false);
  auto sim = platform::sim::SimHost::create(std::make_shared<platform::EnvPaths>(dir.str()), scm,
                                            platform::sim::SimMachine::defaultWindowsHost());
  TestTime time;
  // One slot is enough, because an entry only says that the gateway should be looked at again; a
  // second waiting entry would add nothing.
  auto queue = std::make_shared<base::BoundedQueue<service::GWInfo>>(1);
  service::nwManager watcher(sim->host(), queue, [&] { return time.now; }, time.timer);
  ASSERT_TRUE(watcher.StartGWNotificationWatcher());

  // The prefix length is left at its default, which makes this a default route; the copy below is
  // set to 32 and must be ignored.
  platform::RouteChange defaultRoute;
  defaultRoute.type = platform::NotificationType::Added;
  platform::RouteChange hostRoute = defaultRoute;
  hostRoute.prefixLength = 32;
  for (int i = 0; i < 20; ++i) sim->fireRouteChangeForTest(defaultRoute);
  sim->fireRouteChangeForTest(hostRoute);
  // The test clock may move only once the notifications have arrived; otherwise the timer might
  // not be armed yet and the step of 300 ms would miss it.
  sim->waitNotificationsDeliveredForTest();
  // All 20 changes have arrived but no time has passed, so they have only set the timer again and
  // again. Moving on by 300 ms then yields a single entry.
  EXPECT_EQ(queue->size(), 0u);
  time.advanceTo(time.now + 300ms);
  EXPECT_EQ(queue->size(), 1u);

  sim->fireInterfaceChangeForTest(platform::InterfaceChange{platform::NotificationType::Parameter, 0, 4});
  sim->waitNotificationsDeliveredForTest();
  time.advanceTo(time.now + 300ms);
  EXPECT_EQ(queue->size(), 1u);  // full: dropped

  // After stopping, the queue is emptied by hand, so a size of 0 at the end proves that the last
  // route change was not passed on and not merely dropped by a full queue.
  ASSERT_TRUE(watcher.StopGWNotificationWatcher());
  (void)queue->pop();
  sim->fireRouteChangeForTest(defaultRoute);
  sim->waitNotificationsDeliveredForTest();
  time.advanceTo(time.now + 300ms);
  EXPECT_EQ(queue->size(), 0u);
}

TEST(GatewayWatcher, AFailedInterfaceRegistrationLeavesNothingRegistered) {
  testsupport::TempDir dir;
  auto scm = std::make_shared<platform::sim::SimScm>(true, [](const std::string&, const platform::ServiceStatus&) {});
  scm->setHandleSignals(false);
  auto sim = platform::sim::SimHost::create(std::make_shared<platform::EnvPaths>(dir.str()), scm,
                                            platform::sim::SimMachine::defaultWindowsHost());
  TestTime time;
  auto queue = std::make_shared<base::BoundedQueue<service::GWInfo>>(1);
  service::nwManager watcher(sim->host(), queue, [&] { return time.now; }, time.timer);
  // The fault hits the interface registration alone. A watcher that failed halfway must undo
  // whatever it had registered, since notifications would otherwise reach one that reports itself
  // as not running.
  sim->injectFault("iphlp.NotifyInterfaceChange", "The device is not ready for use.");
  auto r = watcher.StartGWNotificationWatcher();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "The device is not ready for use.");
  EXPECT_FALSE(watcher.running());
  platform::RouteChange defaultRoute;
  sim->fireRouteChangeForTest(defaultRoute);
  sim->waitNotificationsDeliveredForTest();
  // An unarmed timer shows that the route change did not get as far as the debouncer, so there is
  // no need to move the clock and look at the queue.
  EXPECT_FALSE(time.timer->due);
}

}  // namespace

// The group-policy watcher whose owner goes away inside its own handler:
// the DNS manager's last reference can be dropped there, and its clean-up
// then closes the watcher from the watcher's own task.
#include <gtest/gtest.h>

#include <future>

#include "base/task_group.h"
#include "service/hostdns/watchers.h"
#include "sim_pc.h"

namespace {

using namespace simpc;
using namespace std::chrono_literals;

TEST_F(SimPcTest, AGroupPolicyWatcherClosedByItsOwnHandlerEndsInsteadOfWaitingForItself) {
  base::TaskGroup tasks;
  std::shared_ptr<service::gpNotificationWatcher> owner;
  std::promise<void> closed;
  auto w = service::gpNotificationWatcher::create(host->groupPolicy, tasks, [&](service::gpNotificationWatcher* self) {
    // As the DNS manager's destructor does when its last reference goes here.
    (void)self->Close();
    owner.reset();
    closed.set_value();
  });
  ASSERT_TRUE(w) << w.error().text();
  owner = std::move(*w);
  w = base::fail("handed over");
  std::weak_ptr<service::gpNotificationWatcher> watch = owner;
  auto done = closed.get_future();
  ASSERT_TRUE(host->groupPolicy->RefreshPolicy(true));
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << "the handler waited for its own task to end";
  // The task ends on its own once the handler returns.
  ASSERT_TRUE(tasks.stop());
  EXPECT_TRUE(watch.expired());
}

}  // namespace

// Adapter creation details, MTU, and the pings of access tiers on the
// simulated PC.
#include <gtest/gtest.h>
#include <atomic>

#include "manager_harness.h"
#include "service/tunnel/manager.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/tiers.h"

namespace {

using namespace simpc;
using namespace service;
using namespace std::chrono_literals;

class AdapterTest : public ManagerTest {
 protected:
  AdapterTest() { pr = std::make_shared<TunnelManager>(managerDeps("wga")); }
  uint32_t mtu() { return adapterRow("wga").mtu; }
};

TEST_F(AdapterTest, CreationSetsMtuDropsPrivilegesAndFailsCleanly) {
  auto a = pr->CreateWg("wga");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(mtu(), kTunnelMTU);
  EXPECT_EQ(sim->with([](SimMachine& m) { return m.privilegeKept; }), "SeLoadDriverPrivilege");
  (*a)->Close();

  // Interface row failures stop creation with the error.
  for (const char* op : {"iphlp.GetInterfaceRow", "iphlp.SetInterfaceRow"}) {
    sim->injectFault(op, "Element not found.");
    auto failed = pr->CreateWg("wga");
    ASSERT_FALSE(failed) << op;
    EXPECT_EQ(failed.error().text(), "Element not found.");
  }
  // All fifteen attempts failing: the last error, wrapped.
  sim->injectFault("wg.CreateAdapter", "The device is not ready for use.", 15);
  auto failed = pr->CreateWg("wga");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Error creating adapter: The device is not ready for use.");
  // A failed privilege drop is only a warning.
  sim->injectFault("privileges.DropAllExcept", "Access is denied.");
  EXPECT_TRUE(pr->CreateWg("wga"));
}

TEST_F(AdapterTest, MtuFromTheConfiguration) {
  auto a = pr->CreateWg("wga");
  ASSERT_TRUE(a);
  constexpr uint32_t kBefore = 1300;
  struct Case {
    int64_t wanted;
    uint32_t mtu;
    bool refused;
  } cases[] = {{0, 1380, false},
               {1380, 1380, false},
               {1500, 1380, false},
               {1200, 1200, false},
               {576, 576, false},
               {-1, 1380, false},
               // The simulated IP helper refuses MTUs below 576, as Windows
               // does: the adapter keeps its MTU and the refusal is logged.
               {1, kBefore, true},
               {575, kBefore, true}};
  for (const auto& c : cases) {
    pr->setMTU(kBefore);
    ASSERT_EQ(mtu(), kBefore);
    testsupport::LogCapture log("mtu-" + std::to_string(c.wanted));
    pr->setMTU(c.wanted);
    EXPECT_EQ(mtu(), c.mtu) << c.wanted;
    ASSERT_TRUE(log.sync());
    EXPECT_EQ(log.contains("Failed to set MTU for WireGuard interface, err:The parameter is incorrect."), c.refused)
        << c.wanted;
  }
}

class PingTest : public ManagerTest {
 protected:
  void SetUp() override {
    auto d = managerDeps();
    d.settings.pingInterval = 5ms;
    d.settings.pingTimeout = 500ms;
    d.settings.continuousPingJitterMax = 2ms;
    d.settings.continuousPingRandom = [draws = jitterDraws] {
      ++*draws;
      return 0.5;
    };
    startManager(std::move(d));
  }
  // The continuous pings' jitter comes from the manager's settings.
  std::shared_ptr<std::atomic<int>> jitterDraws = std::make_shared<std::atomic<int>>(0);
  int requests(const std::string& ip) {
    return sim->with([&](SimMachine& m) { return m.pingTargets[*IPv4::parse(ip)].requests; });
  }
  static EnduserFacingAccessTierInfo pingTier(const std::string& tunnelIP) {
    EnduserFacingAccessTierInfo t;
    t.TunnelIPAddress = tunnelIP;
    return t;
  }
};

TEST_F(PingTest, OneShotPingStopsAtTheFirstReplyAndWaitsForTheSlowest) {
  sim->setPingTarget(*IPv4::parse("10.9.0.1"), SimPingTarget{true, 1ms, 2});
  sim->setPingTarget(*IPv4::parse("10.9.0.2"), SimPingTarget{false});
  pr->PingAllAccessTiers({pingTier("10.9.0.1"), pingTier("10.9.0.2")});
  EXPECT_EQ(requests("10.9.0.1"), 3) << "two unanswered, then the first reply ends it";
  EXPECT_EQ(requests("10.9.0.2"), pr->settings().pingCount) << "a silent tier gets every request";
}

// Continuous pings as the desktop application drives them: switched on
// before the tunnel, started by its set-up, ended by its deletion.
TEST_F(PingTest, ContinuousPingFollowsTheIntervalAndTheTunnel) {
  sim->setPingTarget(*IPv4::parse("10.9.0.1"), SimPingTarget{true, 1ms});
  const auto cfg = testsupport::serviceTunnel("st-ping", {testsupport::accessTier(1, "192.0.2.10", "10.9.0.1")});
  const std::string sent = "continuous ping sent for, ip:10.9.0.1";
  const std::string ended = "done continuous ping for access tier, ip:10.9.0.1";
  testsupport::LogCapture log("continuous-ping");

  // No tunnel yet: the interval is kept, nothing starts.
  EXPECT_EQ(pr->SetContinuousPing({1}).ErrorCode, 0);
  EXPECT_FALSE(pr->continuousPingRunningForTest());
  EXPECT_EQ(pr->GetContinuousPing().Interval, 1);

  // The set-up starts them (after its own one-shot pings).
  auto r = pr->SetupTunnels(cfg);
  ASSERT_EQ(r.ErrorCode, 0) << r.ErrorDescription;
  ASSERT_TRUE(pr->continuousPingRunningForTest());
  EXPECT_TRUE(log.waitFor(sent));
  EXPECT_GT(jitterDraws->load(), 0) << "each request waits a jitter drawn from the settings' source";
  const int afterSetUp = requests("10.9.0.1");
  EXPECT_TRUE(testsupport::eventually([&] { return requests("10.9.0.1") > afterSetUp; })) << "one request a second";

  // The same interval again leaves the running pings alone.
  EXPECT_EQ(pr->SetContinuousPing({1}).ErrorCode, 0);
  EXPECT_TRUE(pr->continuousPingRunningForTest());
  ASSERT_TRUE(log.sync());
  EXPECT_FALSE(log.contains(ended));

  // The deletion ends them: once it returns, the pinging task has finished
  // (its last record came before the marker), so no request follows. The
  // interval stays for the next tunnel.
  pr->DeleteTunnels();
  EXPECT_FALSE(pr->continuousPingRunningForTest());
  ASSERT_TRUE(log.sync());
  EXPECT_TRUE(log.contains(ended));
  EXPECT_EQ(pr->GetContinuousPing().Interval, 1);

  // The next set-up starts them again; 0 stops them the same way.
  testsupport::LogCapture again("continuous-ping-again");
  r = pr->SetupTunnels(cfg);
  ASSERT_EQ(r.ErrorCode, 0) << r.ErrorDescription;
  ASSERT_TRUE(pr->continuousPingRunningForTest());
  EXPECT_TRUE(again.waitFor(sent));
  EXPECT_EQ(pr->SetContinuousPing({0}).ErrorCode, 0);
  EXPECT_FALSE(pr->continuousPingRunningForTest());
  ASSERT_TRUE(again.sync());
  EXPECT_TRUE(again.contains(ended));
  EXPECT_EQ(pr->GetContinuousPing().Interval, 0);
}

}  // namespace

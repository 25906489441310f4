// Adapter creation details, MTU, and the pings of access tiers on the
// simulated PC.
#include <gtest/gtest.h>

#include <thread>

#include "crypto/base64.h"
#include "service/tunnel/manager.h"
#include "service/tunnel/wgclient.h"
#include "sim_pc.h"

namespace {

using namespace simpc;
using namespace service;
using namespace std::chrono_literals;

ManagerSettings adapterSettings() {
  ManagerSettings s;
  s.adapterCreateRetryDelay = 1ms;
  return s;
}

class AdapterTest : public SimPcTest {
 protected:
  explicit AdapterTest(ManagerSettings settings = adapterSettings()) {
    ManagerDeps deps;
    deps.host = host;
    deps.deviceName = "wga";
    deps.wgClient =
        std::make_shared<WgClient>(std::vector<platform::WgDeviceBackendPtr>{driverBackend(host->wgDriver)});
    deps.settings = settings;
    pr = std::make_shared<TunnelManager>(std::move(deps));
  }
  uint32_t mtu() {
    return sim->with([](SimMachine& m) { return m.adapterByName("wga")->mtu; });
  }
  std::shared_ptr<TunnelManager> pr;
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
  struct Case {
    int64_t wanted;
    uint32_t mtu;
  } cases[] = {{0, 1380}, {1380, 1380}, {1500, 1380}, {1200, 1200}, {1, 1380}, {-1, 1380}};
  for (const auto& c : cases) {
    pr->setMTU(c.wanted);
    // The simulated IP helper refuses MTUs below 576, as Windows does.
    if (c.wanted > 0 && c.wanted < 576) continue;
    EXPECT_EQ(mtu(), c.mtu) << c.wanted;
  }
}

EnduserFacingAccessTierInfo pingTier(const std::string& tunnelIP) {
  EnduserFacingAccessTierInfo t;
  t.TunnelIPAddress = tunnelIP;
  return t;
}

ManagerSettings pingSettings() {
  ManagerSettings s = adapterSettings();
  s.pingInterval = 5ms;
  s.pingTimeout = 500ms;
  s.continuousPingJitterMax = 2ms;
  return s;
}

class PingTest : public AdapterTest {
 protected:
  PingTest() : AdapterTest(pingSettings()) {}
  int requests(const std::string& ip) {
    return sim->with([&](SimMachine& m) { return m.pingTargets[*IPv4::parse(ip)].requests; });
  }
};

TEST_F(PingTest, OneShotPingStopsAtTheFirstReplyAndWaitsForTheSlowest) {
  sim->setPingTarget(*IPv4::parse("10.9.0.1"), SimPingTarget{true, 1ms, 2});
  sim->setPingTarget(*IPv4::parse("10.9.0.2"), SimPingTarget{false});
  pr->PingAllAccessTiers({pingTier("10.9.0.1"), pingTier("10.9.0.2")});
  EXPECT_EQ(requests("10.9.0.1"), 3) << "two unanswered, then the first reply ends it";
  EXPECT_EQ(requests("10.9.0.2"), pr->settings().pingCount) << "a silent tier gets every request";
}

TEST_F(PingTest, ContinuousPingFollowsTheIntervalAndTheTunnel) {
  sim->setPingTarget(*IPv4::parse("10.9.0.1"), SimPingTarget{true, 1ms});
  EndUserServiceTunnelConfig cfg;
  cfg.AccessTiers = std::vector<EnduserFacingAccessTierInfo>{pingTier("10.9.0.1")};

  // No tunnel yet: nothing starts.
  EXPECT_EQ(pr->SetContinuousPing({2}).ErrorCode, 0);
  EXPECT_FALSE(pr->continuousPingRunningForTest());

  pr->adoptTunnelConfigForTest(cfg);
  EXPECT_EQ(pr->SetContinuousPing({1}).ErrorCode, 0);
  ASSERT_TRUE(pr->continuousPingRunningForTest());
  for (int i = 0; i < 400 && requests("10.9.0.1") == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GT(requests("10.9.0.1"), 0);

  // The same interval again leaves the running pings alone.
  EXPECT_EQ(pr->SetContinuousPing({1}).ErrorCode, 0);
  EXPECT_TRUE(pr->continuousPingRunningForTest());
  EXPECT_EQ(pr->GetContinuousPing().Interval, 1);

  // 0 stops them: once it returns, no request is sent any more.
  EXPECT_EQ(pr->SetContinuousPing({0}).ErrorCode, 0);
  EXPECT_FALSE(pr->continuousPingRunningForTest());
  int sent = requests("10.9.0.1");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(requests("10.9.0.1"), sent) << "the pings were joined";
  EXPECT_EQ(pr->GetContinuousPing().Interval, 0);
}

}  // namespace

// corvelwgs on the Linux backend between two namespaces: the root-namespace
// refusal, a tunnel brought up and deleted, and a killed service's changes
// undone by the next start (the fixture is in service_fixture.h).

#include "e2e/linux_service/service_fixture.h"

namespace {

using namespace linuxsvc;

TEST_F(LinuxServiceTest, RefusesTheHostsOwnNamespace) {
  if (!platform::linux_::inInitialNetworkNamespace()) GTEST_SKIP() << "this test does not run in the host's namespace";
  testsupport::Child svc(testsupport::binDir() + "/corvelwgs", {"-l", "8119", adapter_},
                         {{"CORVEL_PLATFORM", "linux"}, {"CORVEL_DATA_ROOT", data_.path().string()}});
  EXPECT_EQ(svc.wait(), 1);
  EXPECT_NE(svc.stderrText().find("--allow-host-network"), std::string::npos) << svc.stderrText();
  EXPECT_NE(svc.stderrText().find("host's own network namespace"), std::string::npos) << svc.stderrText();
}

TEST_F(LinuxServiceTest, TunnelComesUpAndDeleteLeavesNothing) {
  ASSERT_NO_FATAL_FAILURE(startService());
  EXPECT_NE(notify_->messages().front().find("STATUS=Starting"), std::string::npos);
  const std::string running = netState(dev_);
  EXPECT_NE(running.find(adapter_ + ": <POINTOPOINT,MULTICAST,NOARP,UP,LOWER_UP> mtu 1380"), std::string::npos)
      << running;

  auto reply = api("POST", "/tun/config", tunnelConfig());
  EXPECT_NE(reply.find(R"("error_code":0)"), std::string::npos) << reply << log();
  EXPECT_NE(reply.find("10.231.0.2"), std::string::npos) << reply;
  EXPECT_TRUE(waitForLog("status of the tunnel:true endpoint:10.231.0.2:51820")) << log();

  // The handshake, the address and the route into the tunnel, marked as the
  // service's; traffic across.
  auto wg = dev_.exec({"wg", "show", adapter_, "latest-handshakes"});
  ASSERT_EQ(wg.status, 0) << wg.output;
  EXPECT_EQ(wg.output.find("\t0\n"), std::string::npos) << wg.output;
  auto up = netState(dev_);
  EXPECT_NE(up.find("inet 10.232.0.100/32"), std::string::npos) << up;
  EXPECT_NE(up.find("10.232.0.1 dev " + adapter_ + " proto 199 scope link src 10.232.0.100 metric 1"),
            std::string::npos)
      << up;
  EXPECT_NE(up.find("10.233.0.0/24 dev " + adapter_ + " proto 199 scope link src 10.232.0.100 metric 1"),
            std::string::npos)
      << up;
  auto ping = dev_.exec({"ping", "-c", "2", "-i", "0.2", "-W", "5", "10.232.0.1"});
  EXPECT_EQ(ping.status, 0) << ping.output;

  reply = api("POST", "/tun/delete");
  EXPECT_NE(reply.find("HTTP 200"), std::string::npos) << reply;
  EXPECT_EQ(netState(dev_), running);

  service_->signal(SIGTERM);
  EXPECT_EQ(service_->wait(), 0) << service_->stderrText();
  EXPECT_TRUE(notify_->waitFor("STOPPING=1", 5s));
  EXPECT_EQ(netState(dev_), before_);
}

TEST_F(LinuxServiceTest, KilledServiceLeavesNothingAfterRestart) {
  ASSERT_NO_FATAL_FAILURE(startService());
  const std::string running = netState(dev_);
  auto reply = api("POST", "/tun/config", tunnelConfig());
  ASSERT_NE(reply.find(R"("error_code":0)"), std::string::npos) << reply << log();

  service_->signal(SIGKILL);
  EXPECT_EQ(service_->wait(), 128 + SIGKILL);
  // Its wireguard-go goes with it, and with it the interface; what else it
  // changed (the host DNS takeover, routes to the DNS servers) waits for the
  // next start's clean-up.
  EXPECT_TRUE(waitLinkGone(adapter_));

  ASSERT_NO_FATAL_FAILURE(startService());
  EXPECT_EQ(netState(dev_), running);
  // The tunnel of the killed run is not brought back.
  EXPECT_NE(api("GET", "/tun/tunnelstatus").find("NotConfigured"), std::string::npos);
  service_->signal(SIGTERM);
  EXPECT_EQ(service_->wait(), 0) << service_->stderrText();
  EXPECT_EQ(netState(dev_), before_);
}

}  // namespace

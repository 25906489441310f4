// The device namespace is left exactly as found, whichever way corvelwgs
// ends and whatever it had in force: its addresses, routes, links and
// resolv.conf, compared whole.

#include "e2e/linux_service/service_fixture.h"

namespace {

using namespace linuxsvc;

enum class Ending { Sigterm, Kill9ThenRestart };
enum class Feature { Tunnel, DnsFiltering };

// The base fixture records before_ in its SetUp(), before a service runs; each test case ends by
// comparing against it.
class HostAsFoundLinux : public LinuxServiceTest, public ::testing::WithParamInterface<std::tuple<Ending, Feature>> {
 protected:
  void SetUp() override {
    LinuxServiceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The filter's checks stay on loopback, where nothing answers.
    const auto dir = data_.path() / "ProgramData/Corvel/corvelwgs";
    // Written here because the service is first started in the test body, with data_ as its data
    // root.
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "settings.json")
        << R"({"dns_filter_health_name":"health.filter.test","connectivity_check_url":"http://127.0.0.1:9/generate_204"})";
    // The stream above is a temporary, closed at the end of its statement, so the file is complete
    // before its mode becomes 0600.
    std::filesystem::permissions(dir / "settings.json",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
};

TEST_P(HostAsFoundLinux, TheNamespaceIsAsBeforeOnceTheServiceEnded) {
  const auto [ending, feature] = GetParam();
  ASSERT_NO_FATAL_FAILURE(startService());
  // Taken with the service already up, so that its adapter is not mistaken for a change made by
  // the feature.
  const std::string running = netState(dev_);
  if (feature == Feature::Tunnel) {
    auto reply = api("POST", "/tun/config", tunnelConfig());
    ASSERT_NE(reply.find(R"("error_code":0)"), std::string::npos) << reply << log();
  } else {
    api("POST", "/tun/baseconfig",
        R"({"is_dnsfilter_enabled":true,"external_device_id":"3f2504e0-4f89-11d3-9a0c-0305e82c3301",)"
        R"("nameservers":["10.231.0.2"]})");
    EXPECT_NE(api("GET", "/tun/baseconfigstatus").find(R"("itp_configured":true)"), std::string::npos) << log();
  }
  // Without this check the final comparison could pass although nothing had ever been in force.
  ASSERT_NE(netState(dev_), running) << "the feature changed nothing";

  if (ending == Ending::Sigterm) {
    service_->signal(SIGTERM);
    EXPECT_EQ(service_->wait(), 0) << service_->stderrText();
  } else {
    service_->signal(SIGKILL);
    // Death by a signal is reported as a shell does it: 128 + 9 = 137.
    EXPECT_EQ(service_->wait(), 128 + SIGKILL);
    EXPECT_TRUE(waitLinkGone(adapter_));
    // The next start undoes what the killed run left and restores what it
    // restores; its stop gives everything back.
    ASSERT_NO_FATAL_FAILURE(startService());
    service_->signal(SIGTERM);
    EXPECT_EQ(service_->wait(), 0) << service_->stderrText();
  }
  // netState() lists links too, so a link still on its way out would spoil the comparison below.
  EXPECT_TRUE(waitLinkGone(adapter_));
  EXPECT_EQ(netState(dev_), before_) << log();
}

// Two endings times two features give four cases.
INSTANTIATE_TEST_SUITE_P(EveryEndingAndFeature, HostAsFoundLinux,
                         ::testing::Combine(::testing::Values(Ending::Sigterm, Ending::Kill9ThenRestart),
                                            ::testing::Values(Feature::Tunnel, Feature::DnsFiltering)),
                         [](const auto& info) {
                           // Builds names such as "Sigterm_Tunnel"; gtest needs them unique and
                           // made of letters, digits and underscores.
                           return std::string(std::get<0>(info.param) == Ending::Sigterm ? "Sigterm_"
                                                                                         : "Kill9ThenRestart_") +
                                  (std::get<1>(info.param) == Feature::Tunnel ? "Tunnel" : "DnsFiltering");
                         });

}  // namespace

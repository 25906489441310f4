// The host DNS takeover on the Linux backend, end to end: a tunnel with
// name servers points the device namespace's resolv.conf at the service's
// DNS proxy; the system resolver (getent) and dig find a private name
// through the proxy and the tunnel at the access tier's dnsmasq; afterwards
// the original file is back byte for byte and the namespace's own server
// answers again, after DELETE as after kill -9 and a restart.
// Both name servers answer from local data only.

#include "e2e/linux_service/service_fixture.h"
#include "support/requirements.h"

namespace {

using namespace linuxsvc;

constexpr const char* kProxy = "127.0.0.5";
// Distinct answers, so a name can only have come from its own server.
constexpr const char* kPrivateName = "app.corp.example";
constexpr const char* kPrivateAddress = "10.233.0.77";
constexpr const char* kOutsideName = "www.outside.test";
constexpr const char* kOutsideAddress = "10.231.0.88";

class HostDnsTakeoverTest : public LinuxServiceTest {
 protected:
  // Comments, options, a search list and no line end at the end: restored
  // exactly, not rewritten from the servers it lists.
  std::string originalResolvConf() const override {
    return "# the namespace's own resolver, kept as written\n"
           "search lab.internal\n"
           "options timeout:1 attempts:2\n"
           "nameserver 10.231.0.2\n"
           ";\tno line end after this";
  }

  void SetUp() override {
    LinuxServiceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!e2e::inPath("dnsmasq") || !e2e::inPath("dig") || !e2e::inPath("getent"))
      SKIP_UNPROVIDED("the host DNS takeover is not tested: dnsmasq, dig or getent is missing");
    // The tier's private names, on its tunnel address; the namespace's own
    // server on the veth.
    tierDns_ = dnsmasq("10.232.0.1", std::string(kPrivateName) + "," + kPrivateAddress, "tier");
    hostDns_ = dnsmasq("10.231.0.2", std::string(kOutsideName) + "," + kOutsideAddress, "host");
    for (const char* server : {"10.232.0.1", "10.231.0.2"})
      ASSERT_TRUE(waitUntil(
          [&] {
            return at_.exec({"dig", std::string("@") + server, "ready.check", "+short", "+tries=1", "+time=1"})
                       .output.find("127.0.0.9") != std::string::npos;
          },
          20s))
          << tierDns_->log() << hostDns_->log();
  }

  std::unique_ptr<e2e::Daemon> dnsmasq(const std::string& address, const std::string& record, const std::string& name) {
    return std::make_unique<e2e::Daemon>(
        at_,
        std::vector<std::string>{which("dnsmasq"), "--keep-in-foreground", "--no-resolv", "--no-hosts",
                                 "--conf-file=/dev/null", "--user=root", "--pid-file=", "--bind-interfaces",
                                 "--listen-address=" + address, "--log-queries", "--log-facility=-",
                                 "--host-record=" + record, "--host-record=ready.check,127.0.0.9"},
        dir_.path() / (name + "-dnsmasq.log"));
  }

  // The address the system resolver gives, or "" when it finds none.
  std::string getent(const std::string& name) {
    auto r = dev_.exec({"getent", "ahostsv4", name}, 30s);
    if (r.status != 0) return "";
    return r.output.substr(0, r.output.find(' '));
  }
  // dig with the namespace's resolv.conf (no server given).
  std::string dig(const std::string& name) {
    auto r = dev_.exec({"dig", name, "+short", "+tries=2", "+time=2"}, 30s);
    return r.status == 0 ? r.output : "dig failed: " + r.output;
  }

  void bringUpTheTunnel() {
    ASSERT_NO_FATAL_FAILURE(startService());
    // The namespace's own server answers before the tunnel, the tier's does not.
    ASSERT_EQ(getent(kOutsideName), kOutsideAddress);
    ASSERT_EQ(getent(kPrivateName), "");
    running_ = netState(dev_);
    const size_t from = log().size();
    auto reply = api("POST", "/tun/config", tunnelConfig());
    ASSERT_NE(reply.find(R"("error_code":0)"), std::string::npos) << reply << log();
    // Taken over from the moment the set-up answers.
    std::string taken = deviceResolvConf();
    EXPECT_EQ(nameservers(taken), std::vector<std::string>{kProxy}) << taken;
    // The set-up's own route and address changes raise a gateway event once
    // it lets go of the manager; it leaves the takeover alone.
    ASSERT_TRUE(waitForLogAfter(from, "[Gateway event]: skip exclude route updation") ||
                waitForLogAfter(from, "[GW event]:", 1s))
        << log();
    taken = deviceResolvConf();
    EXPECT_EQ(nameservers(taken), std::vector<std::string>{kProxy}) << taken << log();
  }

  bool waitForLogAfter(size_t from, const std::string& text, std::chrono::milliseconds limit = 30s) {
    return waitUntil([&] { return log().find(text, from) != std::string::npos; }, limit);
  }

  // While the tunnel is up: the file names the proxy alone, and names are
  // found through it.
  void namesGoThroughTheProxy() {
    const std::string taken = deviceResolvConf();
    EXPECT_EQ(nameservers(taken), std::vector<std::string>{kProxy}) << taken << log();
    EXPECT_EQ(dev_.exec({"cat", "/etc/resolv.conf"}).output, deviceResolvConf()) << "the namespace sees another file";

    std::string got;
    EXPECT_TRUE(waitUntil([&] { return (got = getent(kPrivateName)) == kPrivateAddress; }, 30s)) << got << log();
    EXPECT_TRUE(waitUntil([&] { return (got = dig(kPrivateName)) == std::string(kPrivateAddress) + "\n"; }, 30s))
        << got;
    // The tier's server was asked from the device's tunnel address: the
    // proxy forwarded the query through the tunnel.
    EXPECT_NE(tierDns_->log().find(std::string("query[A] ") + kPrivateName + " from 10.232.0.100"), std::string::npos)
        << tierDns_->log();
    // With name servers of its own, the tunnel answers every name: one the
    // tier does not know is asked there too, not at the namespace's server.
    auto other = dev_.exec({"dig", "@" + std::string(kProxy), kOutsideName, "+tries=2", "+time=2"}, 30s);
    EXPECT_NE(other.output.find("status: REFUSED"), std::string::npos) << other.output;
    EXPECT_NE(tierDns_->log().find(std::string("query[A] ") + kOutsideName + " from 10.232.0.100"), std::string::npos)
        << tierDns_->log();
  }

  static std::vector<std::string> nameservers(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string line; std::getline(ss, line);) {
      std::stringstream words(line);
      std::string key, value;
      if (words >> key >> value && key == "nameserver") out.push_back(value);
    }
    return out;
  }

  std::unique_ptr<e2e::Daemon> tierDns_, hostDns_;
  std::string running_;
};

TEST_F(HostDnsTakeoverTest, NamesResolveThroughTheProxyAndDeleteRestoresTheFileExactly) {
  ASSERT_NO_FATAL_FAILURE(bringUpTheTunnel());
  namesGoThroughTheProxy();

  auto reply = api("DELETE", "/tun/delete");
  EXPECT_NE(reply.find("HTTP 200"), std::string::npos) << reply;
  EXPECT_EQ(deviceResolvConf(), originalResolvConf());
  EXPECT_EQ(netState(dev_), running_);
  // The namespace asks its own server again; the private name is gone.
  EXPECT_EQ(getent(kOutsideName), kOutsideAddress);
  EXPECT_EQ(getent(kPrivateName), "");

  service_->signal(SIGTERM);
  EXPECT_EQ(service_->wait(), 0) << service_->stderrText();
  EXPECT_EQ(deviceResolvConf(), originalResolvConf());
  EXPECT_EQ(netState(dev_), before_);
}

TEST_F(HostDnsTakeoverTest, AKilledServicesTakeoverIsUndoneExactlyByTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(bringUpTheTunnel());
  namesGoThroughTheProxy();

  ASSERT_EQ(nameservers(deviceResolvConf()), std::vector<std::string>{kProxy});
  service_->signal(SIGKILL);
  EXPECT_EQ(service_->wait(), 128 + SIGKILL);
  EXPECT_TRUE(waitLinkGone(adapter_));
  // Left pointing at a proxy that is gone: nothing resolves.
  EXPECT_EQ(nameservers(deviceResolvConf()), std::vector<std::string>{kProxy});
  EXPECT_EQ(getent(kOutsideName), "");

  ASSERT_NO_FATAL_FAILURE(startService());
  EXPECT_EQ(deviceResolvConf(), originalResolvConf());
  EXPECT_EQ(netState(dev_), running_);
  EXPECT_EQ(getent(kOutsideName), kOutsideAddress);
  EXPECT_NE(api("GET", "/tun/tunnelstatus").find("NotConfigured"), std::string::npos);

  service_->signal(SIGTERM);
  EXPECT_EQ(service_->wait(), 0) << service_->stderrText();
  EXPECT_EQ(deviceResolvConf(), originalResolvConf());
  EXPECT_EQ(netState(dev_), before_);
}

}  // namespace

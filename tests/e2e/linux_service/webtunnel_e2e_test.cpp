// The web tunnel through the real corvelwgs on the Linux backend: switched
// on through the signed API, the tunnel's WireGuard datagrams leave the
// device as WebSocket messages over TLS to 10.231.0.2:443, where the tier's
// relay (tests/e2e/webtunnel/ws_relay.py, demanding the client certificate
// of the test CA) hands them to the tier's wireguard-go on loopback.

#include "e2e/linux_service/service_fixture.h"
#include "support/proxytool_tls.h"
#include "support/requirements.h"

namespace {

using namespace linuxsvc;
namespace ts = testsupport;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kOrgBaseConfig = R"({"is_dnsfilter_enabled": false, "org_name": "acme"})";
constexpr const char* kServerName = "webtunnel.acme.vxe-internal";
constexpr const char* kConnected = "[webtunnel] websocket connected to wss://10.231.0.2:443/ws";

void writeFile(const std::filesystem::path& p, const std::string& s) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

class ServiceWebTunnelTest : public LinuxServiceTest {
 protected:
  void SetUp() override {
    LinuxServiceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (e2e::run({kPython, "-c", "import websockets"}).status != 0)
      SKIP_UNPROVIDED("the web tunnel through corvelwgs is not tested: python3-websockets is not installed");
    // The service's key pair and CA, where it looks for them under its
    // data root.
    auto login = data_.path() / "ProgramData/Corvel";
    writeFile(login / "login-key.pem", client_.key);
    writeFile(login / "login-cert.pem", client_.cert);
    writeFile(login / "login-cacert.pem", ca_.cert);

    writeFile(dir_.path() / "server.pem", server_.cert);
    writeFile(dir_.path() / "server.key", server_.key);
    writeFile(dir_.path() / "ca.pem", ca_.cert);
    relay_ = std::make_unique<e2e::Daemon>(
        at_,
        std::vector<std::string>{kPython, std::string(CORVEL_SOURCE_DIR) + "/tests/e2e/webtunnel/ws_relay.py",
                                 "10.231.0.2", "443", (dir_.path() / "server.pem").string(),
                                 (dir_.path() / "server.key").string(), (dir_.path() / "ca.pem").string(),
                                 "127.0.0.1:51820", (dir_.path() / "ready").string()},
        dir_.path() / "relay.log");
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(dir_.path() / "ready"); }, 30s)) << relay_->log();

    // A file served on the tier's tunnel address, fetched across.
    content_.resize(1024 * 1024);
    for (size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>((i * 2654435761u) >> 13);
    writeFile(dir_.path() / "www" / "file.bin", content_);
    http_ =
        std::make_unique<e2e::Daemon>(at_,
                                      std::vector<std::string>{kPython, "-m", "http.server", "--bind", "10.232.0.1",
                                                               "8080", "--directory", (dir_.path() / "www").string()},
                                      dir_.path() / "http.log");
    ASSERT_TRUE(waitUntil(
        [&] {
          return at_.exec({"curl", "-sf", "-o", "/dev/null", "http://10.232.0.1:8080/"}).status == 0;
        },
        30s))
        << http_->log();
  }

  // The device's WireGuard peer endpoint as `wg` shows it.
  std::string deviceEndpoint() {
    auto r = dev_.exec({"wg", "show", adapter_, "endpoints"});
    auto tab = r.output.find('\t');
    return tab == std::string::npos ? r.output : r.output.substr(tab + 1, r.output.find('\n') - tab - 1);
  }
  std::string deviceListenPort() {
    auto r = dev_.exec({"wg", "show", adapter_, "listen-port"});
    return r.output.substr(0, r.output.find('\n'));
  }
  // The access tier's view of the device: where its packets come from.
  std::string tierSeesDeviceAt() {
    auto r = at_.exec({"wg", "show", tierWg_->ifname(), "endpoints"});
    auto tab = r.output.find('\t');
    return tab == std::string::npos ? r.output : r.output.substr(tab + 1, r.output.find('\n') - tab - 1);
  }

  // Bytes the tier's WireGuard sent to the device.
  uint64_t tierSentBytes() {
    auto r = at_.exec({"wg", "show", tierWg_->ifname(), "transfer"});
    std::smatch m;
    if (!std::regex_search(r.output, m, std::regex("\t[0-9]+\t([0-9]+)"))) return 0;
    return std::stoull(m[1]);
  }
  bool pingsAcross() { return dev_.exec({"ping", "-c", "3", "-i", "0.2", "-W", "5", "10.232.0.1"}, 30s).status == 0; }
  bool fetchesTheFile() {
    auto out = dir_.path() / "fetched.bin";
    std::filesystem::remove(out);
    auto r = dev_.exec({"curl", "-sf", "--max-time", "30", "-o", out.string(), "http://10.232.0.1:8080/file.bin"}, 40s);
    return r.status == 0 && ts::readFile(out) == content_;
  }
  int relayLines(const std::string& text) {
    auto log = relay_->log();
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  ts::Pem ca_ = ts::makeCertificate("Test CA", -60, 3600, nullptr, true);
  ts::Pem client_ = ts::makeCertificate("device", -60, 3600, &ca_);
  ts::Pem server_ = ts::makeCertificate("at", -60, 3600, &ca_, false, std::string("DNS:") + kServerName);
  std::string content_;
  std::unique_ptr<e2e::Daemon> relay_, http_;
};

TEST_F(ServiceWebTunnelTest, TheTunnelRunsOverTheWebTunnelAndDeleteClosesIt) {
  ASSERT_NO_FATAL_FAILURE(startService());
  const std::string running = netState(dev_);
  auto reply = api("POST", "/tun/baseconfig", kOrgBaseConfig);
  ASSERT_NE(reply.find("HTTP 200"), std::string::npos) << reply << log();
  reply = api("POST", "/tun/webtunnel", R"({"enable": true})");
  ASSERT_NE(reply.find("HTTP 200"), std::string::npos) << reply << log();

  // Healthy when it answers: the set-up's pings crossed the web tunnel.
  reply = api("POST", "/tun/config", tunnelConfig());
  ASSERT_NE(reply.find(R"("error_code":0)"), std::string::npos) << reply << log() << relay_->log();
  EXPECT_NE(reply.find(R"("data":["127.0.0.1"])"), std::string::npos) << reply;
  EXPECT_TRUE(waitForLog(kConnected)) << log();
  EXPECT_TRUE(waitForLog("status of the tunnel:true endpoint:127.0.0.1:")) << log();
  EXPECT_NE(relay_->log().find("connection path=/ws user-agent=Ostrawick:VXE/1.0"), std::string::npos) << relay_->log();

  // The device sends to its loopback bridge, and the tier hears it from
  // its relay: no datagram went over the veth.
  EXPECT_TRUE(deviceEndpoint().starts_with("127.0.0.1:")) << deviceEndpoint();
  EXPECT_TRUE(tierSeesDeviceAt().starts_with("127.0.0.1:")) << tierSeesDeviceAt();
  auto hs = dev_.exec({"wg", "show", adapter_, "latest-handshakes"});
  EXPECT_EQ(hs.output.find("\t0\n"), std::string::npos) << hs.output;
  EXPECT_TRUE(pingsAcross()) << log();
  EXPECT_TRUE(fetchesTheFile()) << http_->log() << relay_->log();
  // The file went through the tier's WireGuard, whose peer is the relay.
  EXPECT_GT(tierSentBytes(), content_.size());
  EXPECT_NE(api("GET", "/tun/tunnelstatus").find(R"("Configured")"), std::string::npos);

  reply = api("DELETE", "/tun/delete");
  EXPECT_NE(reply.find("HTTP 200"), std::string::npos) << reply;
  // The bridge ends with a close frame, and nothing of the tunnel is left.
  EXPECT_TRUE(waitUntil([&] { return relayLines("closed code=1000") == 1; }, 20s)) << relay_->log();
  EXPECT_TRUE(waitForLog("[webtunnel] Stopping UDP to websocket forwarding")) << log();
  EXPECT_EQ(netState(dev_), running);

  service_->signal(SIGTERM);
  EXPECT_EQ(service_->wait(), 0) << service_->stderrText();
  EXPECT_EQ(netState(dev_), before_);
}

TEST_F(ServiceWebTunnelTest, SwitchingATunnelInForceMovesItOntoTheWebTunnelAndBack) {
  ASSERT_NO_FATAL_FAILURE(startService());
  ASSERT_NE(api("POST", "/tun/baseconfig", kOrgBaseConfig).find("HTTP 200"), std::string::npos) << log();
  auto reply = api("POST", "/tun/config", tunnelConfig());
  ASSERT_NE(reply.find(R"("error_code":0)"), std::string::npos) << reply << log();
  EXPECT_EQ(deviceEndpoint(), "10.231.0.2:51820");
  EXPECT_EQ(relayLines("connection path="), 0);

  reply = api("POST", "/tun/webtunnel", R"({"enable": true})");
  ASSERT_NE(reply.find("HTTP 200"), std::string::npos) << reply << log();
  EXPECT_TRUE(deviceEndpoint().starts_with("127.0.0.1:")) << deviceEndpoint();
  EXPECT_TRUE(pingsAcross()) << log() << relay_->log();
  EXPECT_TRUE(waitUntil([&] { return tierSeesDeviceAt().starts_with("127.0.0.1:"); }, 20s)) << tierSeesDeviceAt();
  EXPECT_EQ(relayLines("connection path=/ws"), 1) << relay_->log();

  reply = api("POST", "/tun/webtunnel", R"({"enable": false})");
  ASSERT_NE(reply.find("HTTP 200"), std::string::npos) << reply << log();
  EXPECT_EQ(deviceEndpoint(), "10.231.0.2:51820");
  EXPECT_TRUE(waitUntil([&] { return relayLines("closed code=1000") == 1; }, 20s)) << relay_->log();
  EXPECT_TRUE(pingsAcross()) << log();
  EXPECT_TRUE(waitUntil([&] { return tierSeesDeviceAt() == "10.231.0.1:" + deviceListenPort(); }, 20s))
      << tierSeesDeviceAt();

  EXPECT_NE(api("DELETE", "/tun/delete").find("HTTP 200"), std::string::npos);
  service_->signal(SIGTERM);
  EXPECT_EQ(service_->wait(), 0) << service_->stderrText();
  EXPECT_EQ(netState(dev_), before_);
}

}  // namespace

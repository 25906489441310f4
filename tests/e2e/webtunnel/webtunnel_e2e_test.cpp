// A real WireGuard path over the web tunnel: two wireguard-go devices in
// two network namespaces of the test's own. The device side's peer
// endpoint is the bridge's reserved loopback port; the access tier side
// is Python `websockets` over TLS (demanding the client certificate of the
// test CA) on port 443, relaying each binary message as one datagram to
// the far wireguard-go and back.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "e2e/platform_linux/netns.h"
#include "service/webtunnel/webtunnel.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/proxytool_tls.h"
#include "support/requirements.h"
#include "support/runtime.h"
#include "support/tempdir.h"

namespace {

using namespace std::chrono_literals;
using e2e::Daemon;
using service::webtunnel::BridgePtr;
namespace wt = service::webtunnel;
namespace ts = testsupport;

constexpr const char* kServerName = "webtunnel.acme.vxe-internal";
constexpr const char* kPython = "/usr/bin/python3";

std::string relayScript() {
  return std::string(CORVEL_SOURCE_DIR) + "/tests/e2e/webtunnel/ws_relay.py";
}

// Opening truncates an existing file, and the temporary stream closes at the end of the statement,
// so a process started next reads the full text.
void writeFile(const std::filesystem::path& p, const std::string& s) { std::ofstream(p) << s; }

// A file that can't be opened reads as an empty string, not as an error.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  return testsupport::eventually(cond, limit);
}

class WebTunnelE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto why = e2e::missingPrerequisite({"ip", "wg", "wireguard-go", "ping", "curl"});
    if (why.empty() && e2e::run({kPython, "-c", "import websockets"}).status != 0)
      why = "python3-websockets is not installed";
    if (!why.empty()) SKIP_UNPROVIDED("web tunnel end-to-end tests skipped: " + why);
    if (!e2e::tunAvailable()) GTEST_SKIP() << "web tunnel end-to-end tests skipped: /dev/net/tun is unavailable";

    // The namespaces are made by the member initialisers, so a failure there can only be reported
    // here.
    ASSERT_TRUE(device_.ok()) << device_.error();
    ASSERT_TRUE(tier_.ok()) << tier_.error();
    // The link between the device and the access tier.
    const std::string va = e2e::uniqueName("cvwa"), vb = e2e::uniqueName("cvwb");
    // The peer end is created directly inside the tier's namespace, so each end is then configured
    // from its own side.
    ASSERT_EQ(device_.ip({"link", "add", va, "type", "veth", "peer", "name", vb, "netns", tier_.name()}).status, 0);
    ASSERT_EQ(device_.ip({"addr", "add", "10.77.0.1/24", "dev", va}).status, 0);
    ASSERT_EQ(device_.ip({"link", "set", va, "up"}).status, 0);
    ASSERT_EQ(tier_.ip({"addr", "add", "10.77.0.2/24", "dev", vb}).status, 0);
    ASSERT_EQ(tier_.ip({"link", "set", vb, "up"}).status, 0);

    // Keys and certificates.
    keyA_ = genkey("a");
    keyB_ = genkey("b");
    // The relay reads ca.pem to check the client, and the bridge reads login-cacert.pem to check
    // the server; both hold the same CA.
    writeFile(dir_.path() / "ca.pem", ca_.cert);
    writeFile(dir_.path() / "login-key.pem", client_.key);
    writeFile(dir_.path() / "login-cert.pem", client_.cert);
    writeFile(dir_.path() / "login-cacert.pem", ca_.cert);

    // The access tier's WireGuard.
    wgB_ = std::make_unique<e2e::WireGuardGo>(tier_, e2e::uniqueName("cvwg"));
    ASSERT_TRUE(wgB_->waitReady()) << wgB_->log();
    // The peer has no endpoint here: WireGuard learns it from the first authenticated packet, so
    // the device must start the handshake. The private key is given as a path because wg reads it
    // from a file.
    ASSERT_EQ(tier_.exec({"wg", "set", wgB_->ifname(), "listen-port", "51821", "private-key", (dir_.path() / "b.key").string(),
                          "peer", keyA_.second, "allowed-ips", "10.100.0.1/32"}).status,
              0);
    ASSERT_EQ(tier_.ip({"addr", "add", "10.100.0.2/24", "dev", wgB_->ifname()}).status, 0);
    ASSERT_EQ(tier_.ip({"link", "set", wgB_->ifname(), "up"}).status, 0);

    // The device's WireGuard.
    wgA_ = std::make_unique<e2e::WireGuardGo>(device_, e2e::uniqueName("cvwg"));
    ASSERT_TRUE(wgA_->waitReady()) << wgA_->log();
    // The device only gets its address now; its key, port and peer are set in startBridge(), once
    // the bridge runs.
    ASSERT_EQ(device_.ip({"addr", "add", "10.100.0.1/24", "dev", wgA_->ifname()}).status, 0);
    ASSERT_EQ(device_.ip({"link", "set", wgA_->ifname(), "up"}).status, 0);

    // The bridge lives in the device's namespace: its runtime's threads and
    // its reserved port are made there.
    auto made = e2e::inNetns(device_, [&] {
      // On Linux a network namespace belongs to a thread: new threads inherit it and a socket
      // stays in the one it was created in. A runtime made outside would dial from the wrong
      // network.
      rt_ = ts::makeRuntime();
      return wt::TunToWebReserveUdpPort();
    });
    // Two layers can fail: an empty outer value means the namespace was not entered, an inner
    // error means the port was not reserved.
    ASSERT_TRUE(made && *made) << (made ? made->error().text() : "setns failed");
    // The number is kept apart because startBridge() later moves port_ away, yet still needs it
    // for the peer's endpoint.
    reserved_ = (*made)->port();
    port_ = std::move(**made);
  }
  // The order matters: closing stop_ asks the bridge to end, the wait lets it finish, and only
  // then does the runtime it works on stop. Both pointers are null if SetUp() skipped.
  void TearDown() override {
    stop_.close();
    if (bridge_) bridge_->ended().waitFor(30s);
    if (rt_) rt_->stop();
  }

  // A private key written to <name>.key, and its public key.
  std::pair<std::string, std::string> genkey(const std::string& name) {
    auto k = e2e::run({"wg", "genkey"});
    std::string priv = k.output.substr(0, k.output.find('\n'));
    writeFile(dir_.path() / (name + ".key"), priv + "\n");
    // The wg pubkey command takes the private key on standard input, hence the shell redirection.
    auto p = e2e::run({"sh", "-c", "wg pubkey < " + (dir_.path() / (name + ".key")).string()});
    return {priv, p.output.substr(0, p.output.find('\n'))};
  }

  // The Python relay with `cert` as the server's certificate.
  std::unique_ptr<Daemon> startRelay(const ts::Pem& cert) {
    writeFile(dir_.path() / "server.pem", cert.cert);
    writeFile(dir_.path() / "server.key", cert.key);
    // Without this, a second start in the same test would find the old marker and return before
    // the new relay listens.
    std::filesystem::remove(dir_.path() / "ready");
    auto d = std::make_unique<Daemon>(
        tier_,
        std::vector<std::string>{kPython, relayScript(), "10.77.0.2", "443", (dir_.path() / "server.pem").string(),
                                 (dir_.path() / "server.key").string(), (dir_.path() / "ca.pem").string(),
                                 "127.0.0.1:51821", (dir_.path() / "ready").string()},
        dir_.path() / "relay.log");
    // EXPECT is used because gtest's ASSERT macros can't return from a function that has a result.
    EXPECT_TRUE(waitUntil([&] { return std::filesystem::exists(dir_.path() / "ready"); }, 20s)) << d->log();
    return d;
  }

  // The three file paths replace whatever the caller set; the other settings pass through. It can
  // run once per test, since it moves port_ into the bridge.
  void startBridge(wt::WebTunnelSettings s = {}) {
    s.keyFile = dir_.path() / "login-key.pem";
    s.certFile = dir_.path() / "login-cert.pem";
    s.caFile = dir_.path() / "login-cacert.pem";
    auto b = wt::DoWebTunnel(*rt_, "10.77.0.2:443", std::move(port_), "127.0.0.1:51820", kServerName, stop_, s);
    ASSERT_TRUE(b) << b.error().text();
    bridge_ = *b;
    // The device's peer is the bridge's reserved port.
    ASSERT_EQ(device_.exec({"wg", "set", wgA_->ifname(), "listen-port", "51820", "private-key",
                            (dir_.path() / "a.key").string(), "peer", keyB_.second, "endpoint",
                            "127.0.0.1:" + std::to_string(reserved_), "allowed-ips", "10.100.0.2/32",
                            "persistent-keepalive", "1"})
                  .status,
              0);
  }

  // ping exits with 0 when at least one reply came, so one answer out of three is enough and
  // packets lost during the handshake do no harm.
  bool pingsAcross(int count = 3) {
    return device_.exec({"ping", "-c", std::to_string(count), "-W", "2", "-i", "0.2", "10.100.0.2"}, 30s).status ==
           0;
  }
  // Seconds since the latest handshake of the only peer, or -1.
  long handshakeAge(const e2e::Netns& ns, const std::string& ifname) {
    // The command prints the peer's key, a tab and a Unix time, which is 0 before the first
    // handshake. A time of 1700000000 read at 1700000003 gives an age of 3.
    auto r = ns.exec({"wg", "show", ifname, "latest-handshakes"});
    std::smatch m;
    if (r.status != 0 || !std::regex_search(r.output, m, std::regex("\t([0-9]+)"))) return -1;
    long t = std::stol(m[1]);
    if (t == 0) return -1;
    return static_cast<long>(std::time(nullptr)) - t;
  }
  // Counts matching lines over all that log_ has captured, so a test that waits for a second event
  // must ask for 2.
  int countLines(const std::string& text) {
    int n = 0;
    for (const auto& l : log_.lines())
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }

  ts::LogCapture log_;
  ts::TempDir dir_;
  e2e::Netns device_, tier_;
  std::unique_ptr<e2e::WireGuardGo> wgA_, wgB_;
  std::pair<std::string, std::string> keyA_, keyB_;
  // Must stay above client_ and serverCert_: members are initialised in declaration order, and
  // both are signed with this one.
  ts::Pem ca_ = ts::makeCertificate("Test CA", -60, 3600, nullptr, true);
  ts::Pem client_ = ts::makeCertificate("device", -60, 3600, &ca_);
  ts::Pem serverCert_ = ts::makeCertificate("at", -60, 3600, &ca_, false, std::string("DNS:") + kServerName);
  net::RuntimePtr rt_;
  wt::ReservedUdpPort port_;
  uint16_t reserved_ = 0;
  base::Signal stop_;
  BridgePtr bridge_;
};

TEST_F(WebTunnelE2E, WireGuardPingsAndCarriesAFileOverTheWebTunnel) {
  auto relay = startRelay(serverCert_);
  startBridge();
  ASSERT_TRUE(log_.waitFor("[webtunnel] websocket connected to wss://10.77.0.2:443/ws"));
  ASSERT_TRUE(pingsAcross()) << relay->log();
  EXPECT_GE(handshakeAge(device_, wgA_->ifname()), 0);
  EXPECT_GE(handshakeAge(tier_, wgB_->ifname()), 0);
  EXPECT_NE(relay->log().find("connection path=/ws user-agent=Ostrawick:VXE/1.0"), std::string::npos) << relay->log();

  // A file across the tunnel, served on the access tier's tunnel address.
  std::string content(3 * 1024 * 1024, '\0');
  // Each byte is taken from bits 13 to 20 of a product of its position (0 for i = 0, 187 for i =
  // 1), so lost or swapped blocks show up in the comparison.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::filesystem::create_directories(dir_.path() / "www");
  writeFile(dir_.path() / "www" / "file.bin", content);
  Daemon http(tier_,
              {kPython, "-m", "http.server", "--bind", "10.100.0.2", "8080", "--directory", (dir_.path() / "www").string()},
              dir_.path() / "http.log");
  auto fetched = dir_.path() / "fetched.bin";
  // The HTTP server may not be listening yet, so a refused connection is tried again; -f makes
  // curl fail on an HTTP error too, instead of saving the error page.
  bool got = waitUntil(
      [&] {
        return device_.exec({"curl", "-sf", "--max-time", "20", "-o", fetched.string(), "http://10.100.0.2:8080/file.bin"},
                            30s)
                   .status == 0;
      },
      30s);
  ASSERT_TRUE(got) << http.log();
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 3 MiB strings on a mismatch.
  EXPECT_TRUE(readFile(fetched) == content) << "the fetched file differs";
  auto st = bridge_->stats();
  // At WireGuard's usual MTU of 1420 a TCP segment holds at most 1380 bytes, so 3145728 bytes need
  // at least 2280 datagrams, each its own web socket message.
  EXPECT_GT(st.wsIn, 2000u);
  EXPECT_GT(st.udpOut, 2000u);
}

// Neither the bridge nor WireGuard is touched after the restart, so a ping at the end proves that
// both recovered on their own.
TEST_F(WebTunnelE2E, TrafficResumesByItselfAfterTheWebSocketServerRestarts) {
  auto relay = startRelay(serverCert_);
  startBridge();
  ASSERT_TRUE(pingsAcross());
  relay->kill();
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitUntil([&] { return countLines("[webtunnel] dial failed with err:") >= 3; }, 30s));
  const auto downFor = std::chrono::steady_clock::now() - killed;
  // Three failed dials need at least 2 + 2 s of back-off between them.
  EXPECT_GE(downFor, 4s);
  // The old relay was killed above, so port 443 is free when the new process starts, which happens
  // before the old Daemon object is replaced.
  relay = startRelay(serverCert_);
  const auto restarted = std::chrono::steady_clock::now();
  ASSERT_TRUE(log_.waitFor("[webtunnel] websocket connected to wss://10.77.0.2:443/ws"));
  // The line from the first connection is still in the log, so only a count of 2 shows the
  // reconnection.
  ASSERT_TRUE(waitUntil([&] { return countLines("[webtunnel] websocket connected to") >= 2; }, 30s));
  // Within one back-off (8 s at most) and one handshake (5 s).
  EXPECT_LE(std::chrono::steady_clock::now() - restarted, 13s + 2s);
  EXPECT_TRUE(pingsAcross());
}

// otherCa picks the signer and dnsName the certificate's DNS entry; name becomes the end of the
// test's name, where gtest accepts only letters, digits and underscores.
struct BadCertCase {
  const char* name;
  bool otherCa;
  const char* dnsName;
};

class WebTunnelE2EBadCert : public WebTunnelE2E, public ::testing::WithParamInterface<BadCertCase> {};

TEST_P(WebTunnelE2EBadCert, NoConnectionAClearLogLineAndNoRetryStorm) {
  ts::Pem otherCa = ts::makeCertificate("Other CA", -60, 3600, nullptr, true);
  // The rest of the setup matches the working tests, so a refusal can only come from the signer or
  // the name.
  ts::Pem cert = ts::makeCertificate("at", -60, 3600, GetParam().otherCa ? &otherCa : &ca_, false,
                                     std::string("DNS:") + GetParam().dnsName);
  auto relay = startRelay(cert);
  startBridge();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitUntil([&] { return countLines("[webtunnel] dial failed with err:") >= 3; }, 30s));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_GE(elapsed, 4s) << "dials came faster than the back-off allows";
  EXPECT_TRUE(log_.contains("tls: failed to verify certificate")) << fmt::format("{}", fmt::join(log_.lines(), "\n"));
  // The refusal is checked from three sides: the bridge logs no connection, the relay sees no
  // request, and no ping gets across.
  EXPECT_EQ(countLines("[webtunnel] websocket connected to"), 0);
  EXPECT_EQ(relay->log().find("connection path="), std::string::npos);
  EXPECT_FALSE(pingsAcross(1));
}

// Each case spoils one thing: the first has the right name from the wrong CA, the second the right
// CA with the wrong name.
INSTANTIATE_TEST_SUITE_P(Tls, WebTunnelE2EBadCert,
                         ::testing::Values(BadCertCase{"NotSignedByTheCa", true, kServerName},
                                           BadCertCase{"WrongServerName", false, "webtunnel.other.vxe-internal"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

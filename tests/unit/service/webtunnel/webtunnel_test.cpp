// The web tunnel bridge between a UDP socket standing for WireGuard and a
// WebSocket-over-TLS server standing for the access tier, all on loopback.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "service/webtunnel/webtunnel.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/proxytool_async.h"
#include "support/proxytool_tls.h"
#include "support/runtime.h"
#include "support/tempdir.h"
#include "support/ws_tls_server.h"

namespace service::webtunnel {
namespace {

namespace ts = testsupport;
using namespace std::chrono_literals;

// The server's certificate carries this name and the bridge checks for it, so the default start()
// passes verification. It is the name webTunnelServerName builds for "acme".
constexpr const char* kServerName = "webtunnel.acme.vxe-internal";

// The stream is a temporary, so the file is flushed and closed at the end of the statement and can
// be read at once. Existing content is replaced.
void writeFile(const std::filesystem::path& p, const std::string& s) { std::ofstream(p) << s; }

// WireGuard's side: a UDP socket on 127.0.0.1.
class FakeWireGuard {
 public:
  // The socket binds to port 0, so the system picks a free port, and getsockname then tells which
  // one. address() hands it to the bridge.
  FakeWireGuard() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // A receive gives up after 20 seconds, so a datagram that never comes fails the test and does
    // not hang it.
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~FakeWireGuard() { ::close(fd_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  void sendTo(uint16_t port, const std::string& d) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  // One datagram and its source port; empty after the time-out.
  std::pair<std::string, uint16_t> receive() {
    // 65536 bytes are more than the largest UDP payload over IPv4, 65507, so no datagram is cut
    // short. The buffer is static and shared by all instances, so receive() must not run on two
    // threads at once.
    static char buf[65536];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // A time-out and an error look alike: an empty string with source port 0.
    if (n < 0) return {};
    return {std::string(buf, static_cast<size_t>(n)), ntohs(from.sin_port)};
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Datagrams go from wg_ to the reserved UDP port, through the bridge and over TLS to server_;
// messages come back the same way. Tests act on one end and observe the other.
class WebTunnelTest : public ts::RuntimeTest {
 protected:
  WebTunnelTest() {
    // The files must be in place before start(), since the bridge's TLS configuration is read from
    // them. The client and server certificates are signed by the same test CA, so each end can
    // verify the other.
    writeFile(dir_.path() / "login-key.pem", client_.key);
    writeFile(dir_.path() / "login-cert.pem", client_.cert);
    writeFile(dir_.path() / "login-cacert.pem", ca_.cert);
    settings_.keyFile = dir_.path() / "login-key.pem";
    settings_.certFile = dir_.path() / "login-cert.pem";
    settings_.caFile = dir_.path() / "login-cacert.pem";
    // Short real back-off: the tests wait for events, never for time.
    settings_.recConn.minDelay = 20ms;
    settings_.recConn.maxDelay = 50ms;
  }
  ~WebTunnelTest() override {
    // The bridges are told to stop and are then waited for, while the server, the sockets and the
    // signal they use still exist as members.
    stop_.close();
    for (auto& b : bridges_) b->ended().waitFor(20s);
  }

  // Tests that need other settings must change settings_ before this call. It returns a value, so
  // ASSERT cannot be used in it; failures are recorded with EXPECT and give nullptr, which callers
  // check.
  BridgePtr start(const std::string& serverName = kServerName) {
    auto port = TunToWebReserveUdpPort();
    EXPECT_TRUE(port) << port.error().text();
    if (!port) return nullptr;
    // The number is noted before the reservation moves into the bridge, which owns the port from
    // then on.
    reserved_ = port->port();
    auto b = DoWebTunnel(*rt, "127.0.0.1:" + std::to_string(server_->port()), std::move(*port), wg_.address(),
                         serverName, stop_, settings_);
    EXPECT_TRUE(b) << b.error().text();
    if (!b) return nullptr;
    // Kept so that the destructor can wait for this bridge even if the test returns early.
    bridges_.push_back(*b);
    return *b;
  }
  // Sends `d` until the server has received it (datagrams sent while no
  // WebSocket is up may be lost, as over UDP).
  bool pushUntilArrives(const std::string& d) {
    // Up to 400 rounds of at most 50 ms make about 20 seconds. The server may get several copies
    // of `d`, so exact message counts do not hold afterwards. Every round looks through all
    // messages so far, so a text used before would match at once; tests pass a new one each time.
    for (int i = 0; i < 400; ++i) {
      wg_.sendTo(reserved_, d);
      const size_t n = server_->messages().size();
      server_->waitMessages(n + 1, 50ms);
      for (const auto& m : server_->messages())
        if (m.data == d) return true;
    }
    return false;
  }

  ts::LogCapture log_;
  ts::TempDir dir_;
  ts::Pem ca_ = ts::makeCertificate("Test CA", -60, 3600, nullptr, true);
  ts::Pem client_ = ts::makeCertificate("device", -60, 3600, &ca_);
  ts::Pem serverCert_ = ts::makeCertificate("at", -60, 3600, &ca_, false, std::string("DNS:") + kServerName);
  // Must come before server_, which runs on this context: members are built in this order and
  // destroyed in reverse.
  ts::AsyncRunner serverRun_{1};
  std::unique_ptr<ts::WsTlsServer> server_ = std::make_unique<ts::WsTlsServer>(serverRun_.context(), serverCert_, ca_);
  FakeWireGuard wg_;
  WebTunnelSettings settings_;
  base::Signal stop_;
  uint16_t reserved_ = 0;
  std::vector<BridgePtr> bridges_;
};

TEST_F(WebTunnelTest, ServerNameAndUrlAreBuiltFromTheOrganisationAndTheAddress) {
  EXPECT_EQ(webTunnelServerName("acme"), "webtunnel.acme.vxe-internal");
  EXPECT_EQ(webTunnelURL("192.0.2.10:443"), "wss://192.0.2.10:443/ws");
}

// Both reservations are held at the same time, so the system cannot give out one port twice.
TEST_F(WebTunnelTest, ReservedPortsAreDistinctLoopbackPorts) {
  auto a = TunToWebReserveUdpPort();
  auto b = TunToWebReserveUdpPort();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->port(), 0);
  EXPECT_NE(a->port(), b->port());
  EXPECT_EQ(a->address(), "127.0.0.1:" + std::to_string(a->port()));
}

TEST_F(WebTunnelTest, ADatagramIsOneBinaryMessageAndAMessageIsOneDatagramFromTheReservedPort) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(server_->waitUpgrades(1));
  std::string out(148, '\0');
  // The bytes run from 255 down to 108. That is not valid UTF-8, so the data fits only a binary
  // message and any text conversion would change it.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(255 - i);
  wg_.sendTo(reserved_, out);
  ASSERT_TRUE(server_->waitMessages(1));
  auto m = server_->messages()[0];
  EXPECT_TRUE(m.binary);
  EXPECT_EQ(m.data, out);

  ASSERT_TRUE(server_->send(std::string(92, '\x5a')));
  auto [got, from] = wg_.receive();
  EXPECT_EQ(got, std::string(92, '\x5a'));
  // WireGuard sees one fixed peer: replies come from the same port that it sends to.
  EXPECT_EQ(from, reserved_);

  auto up = server_->upgrades()[0];
  EXPECT_EQ(up.target, "/ws");
  for (const auto& [k, v] : up.fields)
    if (k == "User-Agent") EXPECT_EQ(v, "Ostrawick:VXE/1.0");
}

TEST_F(WebTunnelTest, TheStopSignalEndsTheBridgeWithACloseFrame) {
  auto b = start();
  ASSERT_TRUE(b);
  // The pumps run once traffic flows.
  ASSERT_TRUE(pushUntilArrives("x"));
  stop_.close();
  ASSERT_TRUE(b->ended().waitFor(20s));
  ASSERT_TRUE(server_->waitCloses(1));
  // 1000 is WebSocket's code for a normal closure, so the server is told of the stop and does not
  // just lose the connection.
  EXPECT_EQ(server_->closes()[0], std::make_pair(1000, std::string("Closing connection")));
  EXPECT_TRUE(log_.waitFor("INFO done signal received, exiting..."));
  EXPECT_TRUE(log_.waitFor("INFO [webtunnel] Stopping UDP to websocket forwarding"));
}

TEST_F(WebTunnelTest, TrafficResumesAfterTheServerDropsTheConnection) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(pushUntilArrives("before"));
  server_->dropConnections();
  // The count runs from the start of the test, so the second upgrade is the first redial.
  ASSERT_TRUE(server_->waitUpgrades(2));
  EXPECT_TRUE(pushUntilArrives("after"));
}

TEST_F(WebTunnelTest, TrafficResumesWhenTheServerComesBack) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(server_->waitUpgrades(1));
  // The port is read before the stop because the server must come back on the same one: the bridge
  // keeps dialling the address it was given.
  const uint16_t port = server_->port();
  server_->stop();
  // Waiting for a failed dial makes sure that the bridge has met the outage before the server
  // returns.
  EXPECT_TRUE(log_.waitFor("[webtunnel] dial failed with err:dial tcp 127.0.0.1:" + std::to_string(port)));
  server_->listen(port);
  ASSERT_TRUE(server_->waitUpgrades(2));
  ASSERT_TRUE(pushUntilArrives("back"));
}

TEST_F(WebTunnelTest, AStalledWebSocketDropsDatagramsAndCountsThem) {
  // Set before start(), which passes the settings on. A ring of four fills quickly, and a fixed
  // delay of 300 ms leaves the connection down between attempts while the datagrams are sent.
  settings_.queueSlots = 4;
  settings_.recConn.minDelay = 300ms;
  settings_.recConn.maxDelay = 300ms;
  auto b = start();
  ASSERT_TRUE(b);
  ASSERT_TRUE(server_->waitUpgrades(1));
  const uint16_t port = server_->port();
  server_->stop();
  // Redialling: the writer waits for the reconnect, the ring fills.
  ASSERT_TRUE(log_.waitFor("[webtunnel] dial failed with err:"));
  for (int i = 0; i < 60; ++i) wg_.sendTo(reserved_, "d" + std::to_string(i));
  ASSERT_TRUE(log_.waitFor("is not keeping up: dropped"));
  server_->listen(port);
  ASSERT_TRUE(server_->waitUpgrades(2));
  // What waited in the ring arrives; the rest was dropped.
  ASSERT_TRUE(server_->waitMessages(1));
  auto st = b->stats();
  // Dropped datagrams count as received too, so all 60 appear here. With four slots in the ring,
  // at least 50 must be dropped, and the limit of six messages leaves room for two beyond those
  // slots.
  EXPECT_EQ(st.udpIn, 60u);
  EXPECT_GE(st.dropped, 50u);
  EXPECT_LE(server_->messages().size(), 6u);
}

// Messages from the access tier of sizes around what a datagram and a
// message may hold: each is delivered, dropped and counted, or closes the
// connection; either way the bridge goes on and later traffic arrives.
struct BigMessageCase {
  const char* name;
  size_t size;
  bool delivered;      // reaches WireGuard whole
  bool undeliverable;  // dropped and counted: the socket would not take it
  bool reconnects;     // over the cap: the connection is closed (1009) and redialled
};

class BigMessage : public WebTunnelTest, public ::testing::WithParamInterface<BigMessageCase> {};

TEST_P(BigMessage, TheBridgeGoesOn) {
  const auto& c = GetParam();
  auto b = start();
  ASSERT_TRUE(b);
  ASSERT_TRUE(pushUntilArrives("up"));
  std::string big(c.size, '\0');
  // Since 7 is odd, the pattern runs through all 256 byte values before it repeats, so a lost or
  // shifted stretch is likely to show in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  // Over the cap the bridge may close before the server has written it all.
  const bool sent = server_->send(big);
  if (!c.reconnects) {
    ASSERT_TRUE(sent);
  }
  if (c.reconnects) {
    ASSERT_TRUE(server_->waitCloses(1));
    EXPECT_EQ(server_->closes()[0].first, 1009);
    ASSERT_TRUE(server_->waitUpgrades(2));
    // A second upgrade alone shows only a new connection; this shows that datagrams flow over it
    // as well.
    ASSERT_TRUE(pushUntilArrives("again"));
  }
  if (c.delivered) {
    auto [got, from] = wg_.receive();
    EXPECT_EQ(got.size(), big.size());
    // Compared as a bool, so that a failure does not print tens of thousands of bytes.
    EXPECT_TRUE(got == big);
  }
  // A small message follows in every case. If part of an undeliverable message had been sent on,
  // receive() would return that first and the comparison would fail.
  ASSERT_TRUE(server_->send(std::string(92, 'z')));
  auto [got, from] = wg_.receive();
  EXPECT_EQ(got, std::string(92, 'z'));
  EXPECT_EQ(from, reserved_);

  // The bridge counts a datagram just after sending it.
  const uint64_t datagrams = c.delivered ? 2u : 1u;
  // Two datagrams are expected when the big message was delivered, that one and the 92-byte one;
  // otherwise just the small one.
  testsupport::eventually([&] { return b->stats().udpOut >= datagrams; });
  auto st = b->stats();
  // A message over the cap does not count as undeliverable: the connection is closed before there
  // is anything to pass to the socket.
  EXPECT_EQ(st.undeliverable, c.undeliverable ? 1u : 0u);
  EXPECT_EQ(st.udpOut, datagrams);
  EXPECT_EQ(server_->upgrades().size(), c.reconnects ? 2u : 1u);
  EXPECT_FALSE(b->ended().closed());
  if (c.undeliverable) {
    EXPECT_TRUE(
        log_.waitFor("EROR [webtunnel] Error writing to UDP: Message too long; dropped 1 messages (1 in all), "
                     "the last " +
                     std::to_string(c.size) + " bytes long"));
  }
}

// 65507 is the 65535 bytes of an IPv4 packet less 20 for the IP header and 8 for the UDP header.
// The cap on messages lies above that, so sizes in between are accepted from the WebSocket but
// refused by the UDP socket, and the connection stays up.
INSTANTIATE_TEST_SUITE_P(Sizes, BigMessage,
                         ::testing::Values(BigMessageCase{"LargestDatagram", 65507, true, false, false},
                                           BigMessageCase{"OneOverTheLargestDatagram", 65508, false, true, false},
                                           BigMessageCase{"AtTheCap", kMaxMessage, false, true, false},
                                           BigMessageCase{"OneOverTheCap", kMaxMessage + 1, false, false, true},
                                           BigMessageCase{"OneMebibyte", 1 << 20, false, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WebTunnelTest, AnAccessTierThatClosesEachConnectionAtOnceIsRedialledWithTheBackoff) {
  // Equal limits fix the delay at 40 ms, so the log must say exactly 0.04 seconds.
  settings_.recConn.minDelay = 40ms;
  settings_.recConn.maxDelay = 40ms;
  auto b = start();
  ASSERT_TRUE(b);
  // Each connection carries a datagram (so it was up), then is dropped.
  for (int n = 1; n <= 3; ++n) {
    // Each round has its own text, because pushUntilArrives would accept an earlier round's
    // message as the new one.
    ASSERT_TRUE(pushUntilArrives("round " + std::to_string(n)));
    server_->dropConnections();
  }
  // No connection delivered a message: each redial waited its delay.
  EXPECT_TRUE(log_.waitFor("will dial again in 0.04 seconds."));
  EXPECT_TRUE(pushUntilArrives("still bridging"));
  EXPECT_FALSE(b->ended().closed());
}

TEST_F(WebTunnelTest, AWrongServerNameNeverConnectsAndBacksOff) {
  // Starting succeeds all the same: DoWebTunnel does not wait for the first connection, and a
  // failed handshake is logged and tried again. The CA and the certificates are the usual ones, so
  // the name is the only thing wrong.
  ASSERT_TRUE(start("webtunnel.other.vxe-internal"));
  EXPECT_TRUE(
      log_.waitFor("[webtunnel] dial failed with err:tls handshake with 127.0.0.1:" + std::to_string(server_->port()) +
                   ": tls: failed to verify certificate: hostname mismatch will try again in"));
  // The handshake fails before the HTTP request is sent, so the server never sees an upgrade.
  EXPECT_TRUE(server_->upgrades().empty());
}

// ---- TLS configuration --------------------------------------------------------

struct TlsCase {
  const char* name;
  std::function<void(const std::filesystem::path&, const ts::Pem& ca)> prepare;
  const char* error;    // part of the error text
  const char* logLine;  // part of a log line, or empty
};

class NewTlsConfig : public WebTunnelTest, public ::testing::WithParamInterface<TlsCase> {};

TEST_P(NewTlsConfig, FailsWithThePartsTexts) {
  // The fixture has already written a valid set of files, and prepare spoils one of them, so the
  // error can be put down to that file.
  GetParam().prepare(dir_.path(), ca_);
  auto cfg = newTLSConfig(settings_.keyFile, settings_.certFile, settings_.caFile, kServerName);
  ASSERT_FALSE(cfg);
  EXPECT_NE(cfg.error().text().find(GetParam().error), std::string::npos) << cfg.error().text();
  // An empty logLine means that the case expects no particular log text.
  if (*GetParam().logLine) EXPECT_TRUE(log_.waitFor(GetParam().logLine));
}

INSTANTIATE_TEST_SUITE_P(
    Files, NewTlsConfig,
    ::testing::Values(TlsCase{"MissingCa", [](auto& d, auto&) { std::filesystem::remove(d / "login-cacert.pem"); },
                              "No such file or directory", "INFO CA certificate file is missing, err: open "},
                      TlsCase{"EmptyCa", [](auto& d, auto&) { writeFile(d / "login-cacert.pem", ""); },
                              "No certificates found in the file, ensure you have a current & valid registration.",
                              "INFO No certificates found in the file"},
                      TlsCase{"CaUnreadable",
                              [](auto& d, auto&) {
                                // A directory in place of the file can be opened but not read,
                                // which leads to the read error and not the open one. Unlike
                                // removed permissions, this also works when the tests run as root.
                                std::filesystem::remove(d / "login-cacert.pem");
                                std::filesystem::create_directory(d / "login-cacert.pem");
                              },
                              "Failed to read CA certificate file, err:read ", ""},
                      TlsCase{"CaWithoutPem",
                              [](auto& d, auto&) { writeFile(d / "login-cacert.pem", "not a certificate\n"); },
                              "[webtunnel] Failed to decode ca cert pem", ""},
                      TlsCase{"MissingKey", [](auto& d, auto&) { std::filesystem::remove(d / "login-key.pem"); },
                              "login-key.pem", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WebTunnelTest, DoWebTunnelFailsOnABadTlsConfiguration) {
  std::filesystem::remove(dir_.path() / "login-cacert.pem");
  auto port = TunToWebReserveUdpPort();
  ASSERT_TRUE(port);
  // Nothing needs to listen at this address: the call fails on the TLS files and returns no
  // bridge, so there is none to wait for.
  auto b = DoWebTunnel(*rt, "127.0.0.1:1", std::move(*port), wg_.address(), kServerName, stop_, settings_);
  ASSERT_FALSE(b);
  EXPECT_TRUE(log_.waitFor("EROR [webtunnel] Failed with TLS config, err:open "));
}

}  // namespace
}  // namespace service::webtunnel

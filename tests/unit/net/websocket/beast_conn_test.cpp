// The Beast dialer and connection against a Beast WebSocket-over-TLS
// server on loopback that demands a client certificate.

#include <gtest/gtest.h>

#include <future>

#include "net/websocket/beast_conn.h"
#include "net/websocket/recconn.h"
#include "support/manual_clock.h"
#include "support/proxytool_tls.h"
#include "support/proxytool_async.h"
#include "support/ws_tls_server.h"

namespace net::websocket {
namespace {

namespace ts = testsupport;
using namespace std::chrono_literals;

// Holds one TLS server and what is needed to dial it. Connections are used on strand_, while the
// test thread blocks in on() until each operation is done. `ca_` signs both the server's and the
// client's certificate; `otherCa_` signs neither and serves only as a wrong trust root.
class BeastConnTest : public ::testing::Test {
 protected:
  // A client context trusting `ca_` and presenting `client_`.
  crypto::TlsContextPtr clientContext(const ts::Pem& trust) {
    auto ca = crypto::parseFirstPemCertificate(trust.cert, "none");
    auto pair = crypto::parseKeyPair(client_.cert, client_.key);
    auto ctx = crypto::makeClientContext({*ca}, &*pair);
    return *ctx;
  }
  DialerPtr dialer(const std::string& serverName, crypto::TlsContextPtr ctx = nullptr) {
    DialerSettings s;
    s.tls = ctx ? ctx : clientContext(ca_);
    s.serverName = serverName;
    s.clock = clock_;
    return makeDialer(s);
  }
  std::string url() { return "wss://127.0.0.1:" + std::to_string(server_.port()) + "/ws"; }

  template <typename T>
  T on(asio::awaitable<T> aw) {
    auto f = asio::co_spawn(strand_, std::move(aw), asio::use_future);
    if (f.wait_for(20s) != std::future_status::ready) throw std::runtime_error("timed out");
    return f.get();
  }
  base::Result<ConnPtr> dial(DialerPtr d, Headers h = {{"User-Agent", "Ostrawick:VXE/1.0"}}) {
    // Dialer, URL and headers are parameters rather than captures, because a coroutine frame keeps
    // its own copies of parameters but only refers to the lambda that holds captures.
    return on([](DialerPtr d, std::string u, Headers h) -> asio::awaitable<base::Result<ConnPtr>> {
      co_return co_await d->dial(u, h);
    }(d, url(), h));
  }

  // Declared first because the strand and the server are built on its context; being destroyed in
  // reverse order, they go before it.
  ts::AsyncRunner run_{2};
  asio::any_io_executor strand_ = asio::make_strand(run_.context());
  std::shared_ptr<ts::ManualClock> clock_ = std::make_shared<ts::ManualClock>();
  ts::Pem ca_ = ts::makeCertificate("Test CA", -60, 3600, nullptr, true);
  ts::Pem otherCa_ = ts::makeCertificate("Other CA", -60, 3600, nullptr, true);
  ts::Pem serverCert_ = ts::makeCertificate("at", -60, 3600, &ca_, false, "DNS:webtunnel.acme.vxe-internal");
  ts::Pem client_ = ts::makeCertificate("device", -60, 3600, &ca_);
  ts::WsTlsServer server_{run_.context(), serverCert_, ca_};
};

TEST_F(BeastConnTest, TheUpgradeRequestCarriesOnlyTheUserAgentBesideTheProtocolFields) {
  auto c = dial(dialer("webtunnel.acme.vxe-internal"));
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE(server_.waitUpgrades(1));
  auto up = server_.upgrades()[0];
  EXPECT_EQ(up.target, "/ws");
  std::set<std::string> names;
  std::string ua, host;
  for (const auto& [k, v] : up.fields) {
    names.insert(k);
    if (k == "User-Agent") ua = v;
    if (k == "Host") host = v;
  }
  // Comparing the whole set also catches a field too many, such as an extension offer, not just a
  // missing one.
  EXPECT_EQ(names, (std::set<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                          "Sec-WebSocket-Version", "User-Agent"}));
  EXPECT_EQ(ua, "Ostrawick:VXE/1.0");
  EXPECT_EQ(host, "127.0.0.1:" + std::to_string(server_.port()));
}

TEST_F(BeastConnTest, OneBinaryMessageEachWayKeepsItsBytes) {
  auto c = dial(dialer("webtunnel.acme.vxe-internal"));
  ASSERT_TRUE(c) << c.error().text();
  ConnPtr conn = *c;
  std::string out(148, '\0');
  // Gives 148 different byte values, zero and values above 127 among them: i = 10 gives 130, and i
  // = 20 gives 260, which wraps to 4. Treating the data as text or as a C string would show.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(i * 13);
  EXPECT_FALSE(on(conn->write(MessageType::Binary, asio::buffer(out))));
  ASSERT_TRUE(server_.waitMessages(1));
  EXPECT_TRUE(server_.messages()[0].binary);
  EXPECT_EQ(server_.messages()[0].data, out);

  ASSERT_TRUE(server_.send(std::string(92, 'b')));
  auto got = on([](ConnPtr c) -> asio::awaitable<std::pair<MessageType, std::string>> {
    MessageType t{};
    asio::const_buffer b;
    // A failed read is turned into an empty Close message, which the checks below reject. On
    // success the bytes are copied out, since `b` is only a view.
    if (co_await c->read(t, b)) co_return std::make_pair(MessageType::Close, std::string());
    co_return std::make_pair(t, std::string(static_cast<const char*>(b.data()), b.size()));
  }(conn));
  EXPECT_EQ(got.first, MessageType::Binary);
  EXPECT_EQ(got.second, std::string(92, 'b'));
}

struct RefusedCase {
  const char* name;
  const char* serverName;
  bool trustOtherCa;
  const char* errorPart;
};

class BeastConnRefused : public BeastConnTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(BeastConnRefused, NoConnectionAndAClearError) {
  const auto& p = GetParam();
  auto c = dial(dialer(p.serverName, p.trustOtherCa ? clientContext(otherCa_) : nullptr));
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().text().find(p.errorPart), std::string::npos) << c.error().text();
  // The refusal must come during the TLS handshake, before any HTTP request reaches the server.
  EXPECT_TRUE(server_.upgrades().empty());
}

// The first case has the right CA and a wrong name, the second the right name and a wrong CA. Only
// the first pins the exact cause; the second checks the common prefix.
INSTANTIATE_TEST_SUITE_P(
    Tls, BeastConnRefused,
    ::testing::Values(RefusedCase{"WrongServerName", "webtunnel.other.vxe-internal", false,
                                  "tls: failed to verify certificate: hostname mismatch"},
                      RefusedCase{"ServerNotSignedByTheCa", "webtunnel.acme.vxe-internal", true,
                                  "tls: failed to verify certificate"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BeastConnTest, ACloseFrameHasCode1000AndTheReason) {
  auto c = dial(dialer("webtunnel.acme.vxe-internal"));
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_FALSE(on((*c)->sendClose(kCloseNormal, kCloseReason)));
  (*c)->closeSocket();
  ASSERT_TRUE(server_.waitCloses(1));
  // Spelled out instead of using the constants, so a change to their values fails here.
  EXPECT_EQ(server_.closes()[0], std::make_pair(1000, std::string("Closing connection")));
}

TEST_F(BeastConnTest, AReadFailsWhenTheDeadlinePassesAndPongsMoveIt) {
  auto c = dial(dialer("webtunnel.acme.vxe-internal"));
  ASSERT_TRUE(c) << c.error().text();
  ConnPtr conn = *c;
  auto pongs = std::make_shared<std::atomic<int>>(0);
  // The handler works on the `self` it is given; capturing `conn` would make the connection own
  // itself through its handler.
  conn->onPong([this, pongs](Conn& self, std::string_view) {
    // The deadline first: the test moves the clock as soon as it sees the count.
    self.setReadDeadline(clock_->now() + 15s);
    ++*pongs;
  });
  // The read has to be pending while the ping goes out, because Beast handles incoming pongs only
  // as part of a read.
  auto reading = asio::co_spawn(strand_, [](ConnPtr c, ts::ManualClock& clock) -> asio::awaitable<error_code> {
    c->setReadDeadline(clock.now() + 15s);
    MessageType t{};
    asio::const_buffer b;
    co_return co_await c->read(t, b);
  }(conn, *clock_), asio::use_future);
  clock_->advance(10s);
  // The server answers the ping; its pong moves the deadline to 25 s.
  EXPECT_FALSE(on(conn->write(MessageType::Ping, asio::const_buffer())));
  while (*pongs == 0) std::this_thread::yield();
  // The clock now stands at 20 s, past the first deadline of 15 s but short of the moved one, so
  // the read must still be pending. The 5 s step further down reaches 25 s exactly, and that is
  // enough to time it out.
  clock_->advance(10s);
  EXPECT_EQ(reading.wait_for(100ms), std::future_status::timeout);
  clock_->advance(5s);
  ASSERT_EQ(reading.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(reading.get(), boost::beast::error::timeout);
}

}  // namespace
}  // namespace net::websocket

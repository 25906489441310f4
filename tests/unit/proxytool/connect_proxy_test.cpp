/*
 * Runs the CONNECT proxy on a loopback port and talks to it as a raw socket client, checking the
 * client's answer, the bytes that reached a fake TLS tier and the log. The fixture writes the
 * certificates and starts a login stub; a test then creates its tier, if it needs one, before
 * calling serve, because the handler is built with the tier's port. The proxy runs on the
 * fixture's runner and the tier on its own thread, so results cross threads: the log is polled,
 * and the tier's records are read once its thread has been joined.
 */
#include "proxytool/modes/connect_proxy.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "support/eventually.h"
#include "support/proxytool_async.h"
#include "support/proxytool_peers.h"
#include "support/proxytool_tls.h"
#include "support/tempdir.h"

namespace proxytool {
namespace {

namespace ts = testsupport;
using namespace std::chrono_literals;

// Collects the messages of the process-wide logger.
class Collector : public base::log::LogWriter {
 public:
  // Messages are written while the test thread polls get, so both take the mutex.
  void LogWrite(const base::log::Record& r) override {
    std::lock_guard lk(mu);
    text += r.message + "\n";
  }
  void Close() override {}
  // Returns a copy, so the caller can search it without holding the lock.
  std::string get() {
    std::lock_guard lk(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
};

// The CONNECT modes on a loopback port, with a TLS bastion (access tier)
// demanding the client certificate of the test CA.
class ConnectModes : public ::testing::Test {
 protected:
  void SetUp() override {
    // One CA signs both the tier's and the user's certificate and is also written as the
    // configured CA file, so that each side can verify the other.
    ca_ = ts::makeCertificate("Org CA", -60, 86400, nullptr, true);
    tierPem_ = ts::makeCertificate("localhost", -60, 86400, &ca_);
    auto user = ts::makeCertificate("user", -60, 3600, &ca_);
    ctx_ = std::make_shared<ToolContext>();
    ctx_->paths = std::make_shared<platform::EnvPaths>("/nonexistent");
    ctx_->config = configurationFor(dir_.str());
    ts::writeText(ctx_->config.CACertFile, ca_.cert);
    ts::writeText(ctx_->config.CertFile, user.cert);
    ts::writeText(ctx_->config.KeyFile, user.key);
    // Answers any request with 200 and an empty body. Tests use the number of heads it has seen to
    // tell whether the login endpoint was contacted.
    login_ = std::make_unique<ts::HttpStub>([](const std::string&) { return std::pair{200, std::string()}; });
    ctx_->settings.loginPort = std::to_string(login_->port());
    ctx_->noSystemProxy = true;
    ::setenv("HOME", dir_.str().c_str(), 1);
    collector_ = std::make_shared<Collector>();
    base::log::Global().AddFilter("test", base::log::Level::Info, collector_);
  }
  // The logger is process-wide and outlives the fixture, so the filter is registered again under
  // the same name at Critical instead of being left at Info.
  void TearDown() override { base::log::Global().AddFilter("test", base::log::Level::Critical, collector_); }

  // Starts the accept loop detached on the runner and returns once the port answers, so a test can
  // connect straight away. It has to return void because ASSERT_TRUE is used in it.
  void serve(std::shared_ptr<ConnectHandler> h) {
    port_ = ts::freePort();
    asio::co_spawn(runner_.context(), serveConnectProxy(ctx_, port_, h, "listening", "Failed: {}\n"), asio::detached);
    ASSERT_TRUE(ts::waitForPort(port_));
  }

  // A tier that answers `answer` to a CONNECT head when `expectConnect`,
  // then relays: records what it read, echoes nothing, sends `reply` and
  // reads until close-notify.
  std::unique_ptr<ts::ThreadServer> tier(bool expectConnect, std::string answer, std::string reply) {
    // Kept in the fixture rather than in this function, because the server's lambda uses it
    // through this after the function has returned.
    tls_ = std::make_unique<ts::BlockingTlsServer>(tierPem_, ca_.cert);
    return std::make_unique<ts::ThreadServer>([=, this](int c) {
      auto s = tls_->accept(c);
      if (!s) return;
      if (expectConnect) {
        std::string head = ts::tlsReadHead(s.get());
        {
          std::lock_guard lk(mu_);
          tierHead_ = head;
        }
        ts::tlsWrite(s.get(), answer);
        // A refusing tier stops here, so tierGot_ and closeNotify_ keep their initial values.
        if (!answer.starts_with("HTTP/1.1 200")) return;
      }
      ts::tlsWrite(s.get(), reply);
      std::string got = ts::tlsReadAll(s.get());
      // OpenSSL sets this flag when the peer's close-notify arrives, which tells an orderly TLS
      // end from a dropped connection. It is read before SSL_shutdown so that it shows the state
      // at the end of the client's data.
      bool notify = SSL_get_shutdown(s.get()) & SSL_RECEIVED_SHUTDOWN;
      {
        std::lock_guard lk(mu_);
        tierGot_ = got;
        closeNotify_ = notify;
      }
      SSL_shutdown(s.get());
    });
  }

  // Polls for up to four seconds and returns the whole log whether or not the needle appeared.
  // Callers must still check for their text, and can print the log when it is absent.
  std::string waitLog(const std::string& needle) {
    testsupport::eventually([&] { return collector_->get().find(needle) != std::string::npos; }, 4s);
    return collector_->get();
  }

  ts::TempDir dir_;
  ts::Pem ca_, tierPem_;
  ToolContextPtr ctx_;
  std::unique_ptr<ts::HttpStub> login_;
  std::shared_ptr<Collector> collector_;
  // Declared after the context, login stub and collector, so it is destroyed before them.
  ts::AsyncRunner runner_;
  std::unique_ptr<ts::BlockingTlsServer> tls_;
  uint16_t port_ = 0;
  // Guards tierHead_, tierGot_ and closeNotify_, which the tier's thread writes. The tests read
  // them without the lock, but only after t.reset() has joined that thread.
  std::mutex mu_;
  std::string tierHead_, tierGot_;
  bool closeNotify_ = false;
};

// The tier is told to expect no CONNECT, so its record starts with the first byte it receives.
// Finding exactly "EARLY-LATER" shows that the client's request head was not passed on and that
// the bytes read along with it were not lost. The client closes only its sending side, which must
// reach the tier as a close-notify while the reply still flows back.
TEST_F(ConnectModes, BastionGetsTheBytesSentWithTheRequestAndAHalfClose) {
  auto t = tier(false, "", "bastion says hi");
  serve(std::make_shared<Handler>(ctx_, "127.0.0.1", std::to_string(t->port()), ctx_->config));
  int fd = ts::connectLoopback(port_);
  // The first bytes ride in the same packet as the request.
  ts::sendAll(fd, "CONNECT db1:5432 HTTP/1.1\r\nHost: db1:5432\r\n\r\nEARLY");
  EXPECT_EQ(ts::recvHead(fd), "HTTP/1.1 200 OK\r\n\r\n");
  ts::sendAll(fd, "-LATER");
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(ts::recvAll(fd), "bastion says hi");
  ::close(fd);
  t.reset();  // joins the tier's thread
  EXPECT_EQ(tierGot_, "EARLY-LATER");
  EXPECT_TRUE(closeNotify_);
  // Waiting for the closing message ensures the earlier line checked below has been logged too.
  std::string log = waitLog("all done");
  EXPECT_NE(log.find("] overwriting CONNECT from db1:5432 to 127.0.0.1:"), std::string::npos) << log;
}

// The refused GET must not use up a tag: the two CONNECTs after it are expected as cid-1 and
// cid-2. If the GET counted, they would be cid-2 and cid-3.
TEST_F(ConnectModes, OnlyConnectIsServedAndTagsCount) {
  auto t = tier(false, "", "");
  serve(std::make_shared<Handler>(ctx_, "127.0.0.1", std::to_string(t->port()), ctx_->config));
  int fd = ts::connectLoopback(port_);
  ts::sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string answer = ts::recvAll(fd);
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 405 Method Not Allowed\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nnot allowed\n")) << answer;
  for (int i = 0; i < 2; ++i) {
    fd = ts::connectLoopback(port_);
    ts::sendAll(fd, "CONNECT a:1 HTTP/1.1\r\nHost: a:1\r\n\r\n");
    // Waits for the answer before closing, so the request has been handled before the next one
    // starts.
    ts::recvHead(fd);
    ::close(fd);
  }
  std::string log = waitLog("[cid-2] CONNECT to a:1");
  EXPECT_NE(log.find("[cid-1] CONNECT to a:1"), std::string::npos) << log;
  EXPECT_NE(log.find("[cid-2] CONNECT to a:1"), std::string::npos) << log;
}

// Requests that can never become a CONNECT are answered 400 and closed at
// once, not left waiting for a head that will not come.
TEST_F(ConnectModes, MalformedRequestsGet400AndTheConnectionCloses) {
  auto t = tier(false, "", "");
  serve(std::make_shared<Handler>(ctx_, "127.0.0.1", std::to_string(t->port()), ctx_->config));
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The entries with zero bytes pass an explicit length (11 and 17), since a plain literal would
  // end at the first zero. The oversized Content-Length is tried on GET as well, where 400 must
  // win over the 405 a well-formed GET receives.
  const Case cases[] = {
      {"bare LF line endings", "CONNECT a:1 HTTP/1.1\nHost: a:1\n\n"},
      {"a TLS hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)},
      {"binary after a method-like start", std::string("GET\x00\x01\x02 / HTTP/1.1", 17)},
      {"high bytes", "\xff\xfe\xfd\xfc"},
      {"huge Content-Length", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000000\r\n\r\n"},
      {"huge Content-Length on CONNECT", "CONNECT a:1 HTTP/1.1\r\nHost: a:1\r\nContent-Length: 10000000000\r\n\r\n"},
  };
  for (const auto& c : cases) {
    int fd = ts::connectLoopback(port_);
    ASSERT_GE(fd, 0);
    ts::sendAll(fd, c.bytes);
    // recvAll ends only when the proxy closes.
    std::string answer = ts::recvAll(fd);
    ::close(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << c.name << ": " << answer;
  }
  // What follows a well-formed head is the tunnel's, however binary.
  int fd = ts::connectLoopback(port_);
  // The head is 35 bytes and four binary bytes follow, hence 39; the length is needed because the
  // last byte is zero.
  ts::sendAll(fd, std::string("CONNECT a:1 HTTP/1.1\r\nHost: a:1\r\n\r\n\x16\x03\x01\x00", 39));
  EXPECT_FALSE(ts::recvHead(fd).starts_with("HTTP/1.1 400")) << "the tunnel's bytes are not the head's";
  ::close(fd);
}

// Both requests use one connection, so the 401 must leave it open. The handler must also notice
// the restored certificate without being rebuilt.
TEST_F(ConnectModes, NotLoggedInGets401AndBastionDownGets502) {
  std::filesystem::remove(ctx_->config.CertFile);
  serve(std::make_shared<Handler>(ctx_, "127.0.0.1", std::to_string(ts::freePort()), ctx_->config));
  int fd = ts::connectLoopback(port_);
  ts::sendAll(fd, "CONNECT a:1 HTTP/1.1\r\nHost: a:1\r\n\r\n");
  std::string head = ts::recvHead(fd);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << head;
  // The body is exactly 32 bytes. Reading all of it leaves nothing in front of the next response
  // head.
  EXPECT_EQ(ts::recvN(fd, 32), "user is not logged in for proxy\n");
  // Same connection, logged in again: the bastion is down.
  auto user = ts::makeCertificate("user", -60, 3600, &ca_);
  // The new certificate has its own key, so both files are replaced together.
  ts::writeText(ctx_->config.CertFile, user.cert);
  ts::writeText(ctx_->config.KeyFile, user.key);
  ts::sendAll(fd, "CONNECT a:1 HTTP/1.1\r\nHost: a:1\r\n\r\n");
  head = ts::recvHead(fd);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << head;
  ::close(fd);
  EXPECT_GE(login_->heads().size(), 1u);
}

// The tier's 403 is not handed through: the client gets a 502 whose 27-byte body names the
// upstream code, and the tier's own body, "no way!", appears only in the log.
TEST_F(ConnectModes, DaisyChainPassesTheRequestOnAndRelaysTheTierRefusal) {
  auto t = tier(true, "HTTP/1.1 403 Forbidden\r\nContent-Length: 7\r\n\r\nno way!", "");
  // The pattern "corp" matches wiki.corp.lan, which is what sends this request through the tier.
  auto patterns = compileDomainPatterns({"corp"});
  serve(std::make_shared<DaisyHandler>(ctx_, "127.0.0.1", std::to_string(t->port()), ctx_->config,
                                       std::make_shared<const RegexpList>(std::move(*patterns))));
  int fd = ts::connectLoopback(port_);
  ts::sendAll(fd, "CONNECT wiki.corp.lan:443 HTTP/1.1\r\nHost: wiki.corp.lan:443\r\nUser-Agent: ua/1\r\nX-Trace: 7\r\n\r\n");
  std::string head = ts::recvHead(fd);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << head;
  EXPECT_EQ(ts::recvN(fd, 27), "upstream response code 403\n");
  ::close(fd);
  t.reset();
  EXPECT_TRUE(tierHead_.starts_with("CONNECT wiki.corp.lan:443 HTTP/1.1\r\nHost: wiki.corp.lan:443\r\nUser-Agent: ua/1\r\n"))
      << tierHead_;
  // Headers without special meaning to the proxy are passed on as well.
  EXPECT_NE(tierHead_.find("X-Trace: 7\r\n"), std::string::npos);
  std::string log = waitLog("response body: no way!");
  EXPECT_NE(log.find("response body: no way!"), std::string::npos) << log;
}

TEST_F(ConnectModes, DaisyChainTierBytesBehindIts200ReachTheClientFirst) {
  auto t = tier(true, "HTTP/1.1 200 OK\r\n\r\nBANNER", "+rest");
  // With no pattern list, a name such as "anything" also goes through the tier.
  serve(std::make_shared<DaisyHandler>(ctx_, "127.0.0.1", std::to_string(t->port()), ctx_->config, nullptr));
  int fd = ts::connectLoopback(port_);
  ts::sendAll(fd, "CONNECT anything:22 HTTP/1.1\r\nHost: anything:22\r\n\r\n");
  EXPECT_EQ(ts::recvHead(fd), "HTTP/1.1 200 OK\r\n\r\n");
  // "BANNER" arrives in the same write as the tier's 200 and "+rest" in a later one, 6 + 5 = 11
  // bytes. Bytes read past the tier's head must therefore be kept and sent first.
  EXPECT_EQ(ts::recvN(fd, 11), "BANNER+rest");
  ::close(fd);
}

TEST_F(ConnectModes, DaisyChainGoesDirectWithoutLoginForOtherNames) {
  std::filesystem::remove(ctx_->config.CertFile);  // not needed on the direct path
  auto echo = ts::startEchoServer();
  auto patterns = compileDomainPatterns({"corp"});
  serve(std::make_shared<DaisyHandler>(ctx_, "127.0.0.1", "1", ctx_->config,
                                       std::make_shared<const RegexpList>(std::move(*patterns))));
  int fd = ts::connectLoopback(port_);
  // "ping" travels with the head, so the direct path must forward early bytes too.
  ts::sendAll(fd, "CONNECT 127.0.0.1:" + std::to_string(echo->port()) + " HTTP/1.1\r\n\r\nping");
  EXPECT_EQ(ts::recvHead(fd), "HTTP/1.1 200 OK\r\n\r\n");
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(ts::recvAll(fd), "ping");
  ::close(fd);
  // No request at the login stub shows that the direct path does not ask for a login.
  EXPECT_EQ(login_->heads().size(), 0u);
}

}  // namespace
}  // namespace proxytool

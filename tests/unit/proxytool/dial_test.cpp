/*
 * Tests how outgoing connections are made: parsing proxy lists and URLs, asking the desktop
 * application for candidates, CONNECT through plain and TLS proxies, and the TLS link to the
 * access tier. Peers are small blocking servers on their own threads, while the code under test
 * consists of coroutines that the fixture's runner drives to completion. A lookup reads a port
 * from api-server.txt, queries that port over HTTP and filters the returned list, and proxyDial
 * then works through the candidates. The certificates come from a global environment that must be
 * set up before any test uses TLS.
 */
#include "proxytool/dial/dial.h"

#include <gtest/gtest.h>

#include "platform/certstore_system.h"
#include "support/proxytool_async.h"
#include "support/proxytool_peers.h"
#include "support/proxytool_tls.h"
#include "support/subprocess.h"
#include "support/tempdir.h"

namespace proxytool {
namespace {

namespace ts = testsupport;
using namespace std::chrono_literals;

// The test CA stands for the system roots of this process (read once, so
// set before any test runs).
class TestRoots : public ::testing::Environment {
 public:
  // The server certificate is issued for "localhost", so the TLS proxies below are addressed by
  // that name. SSL_CERT_FILE is the variable OpenSSL consults for its default root file.
  void SetUp() override {
    ca = ts::makeCertificate("Test Root", -60, 86400, nullptr, true);
    server = ts::makeCertificate("localhost", -60, 86400, &ca);
    ts::writeText(dir.path() / "roots.pem", ca.cert);
    ::setenv("SSL_CERT_FILE", (dir.path() / "roots.pem").c_str(), 1);
  }
  // Lives as long as the environment, so the roots file stays in place for the whole run.
  ts::TempDir dir;
  ts::Pem ca, server;
};
// Registered during static initialisation so that SetUp runs before the first test. GoogleTest
// owns the object, so it must not be deleted here. The certificates are empty until SetUp has run,
// so use them only from fixtures and test bodies.
TestRoots* roots = static_cast<TestRoots*>(::testing::AddGlobalTestEnvironment(new TestRoots));

// ---- proxy list ---------------------------------------------------------------

struct ListCase {
  std::string data;
  std::vector<std::string> proxies;
  std::string err;  // empty: none
};
class ProxyList : public ::testing::TestWithParam<ListCase> {};

TEST_P(ProxyList, Parses) {
  auto r = parseProxyList(GetParam().data);
  std::vector<std::string> got;
  for (const auto& p : r.proxies) got.push_back(p.String());
  EXPECT_EQ(got, GetParam().proxies);
  EXPECT_EQ(r.err ? r.err->text() : "", GetParam().err);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, ProxyList,
    ::testing::Values(
        ListCase{"PROXY 127.0.0.1:8080; PROXY proxyhost:3128", {"http://proxyhost:3128"}, ""},
        ListCase{"PROXY localhost:8080", {}, ""},
        ListCase{"HTTPS securehost:443; DIRECT; PROXY otherhost:80", {"https://securehost:443"}, ""},
        ListCase{"PROXY a b", {}, "invalid result: PROXY a b"},
        ListCase{"SOCKS host:1080", {}, ""},
        ListCase{"", {}, ""},
        ListCase{" ;  ; HTTP  web:8080 ", {"http://web:8080"}, ""},
        ListCase{"HTTPS a:1 extra; PROXY p:1", {"http://p:1"}, "invalid result: HTTPS a:1 extra"},
        ListCase{"PROXY [::1]:8080; PROXY host", {}, "invalid result: PROXY host"},
        ListCase{"proxy lower:1", {}, ""},
        ListCase{"PROXY 127.9.9.9:1; HTTPS localhost:443", {"https://localhost:443"}, ""}));

// Any 127.x.x.x address counts as loopback, not just 127.0.0.1. The port is required, and an IPv6
// address without brackets is a syntax error because its port cannot be told apart.
TEST(ProxyLoopback, Test) {
  EXPECT_EQ(proxyOnLocalhost("127.0.0.1:80").value(), true);
  EXPECT_EQ(proxyOnLocalhost("127.200.1.1:80").value(), true);
  EXPECT_EQ(proxyOnLocalhost("localhost:80").value(), true);
  EXPECT_EQ(proxyOnLocalhost("128.0.0.1:80").value(), false);
  EXPECT_EQ(proxyOnLocalhost("proxy:80").value(), false);
  EXPECT_EQ(proxyOnLocalhost("proxy").error().text(), "unexpected proxy syntax");
  EXPECT_EQ(proxyOnLocalhost("::1:80").error().text(), "unexpected proxy syntax");
}

// The scheme is lower-cased, and a path does not disturb host or port. An IPv6 host is stored
// without brackets and String puts them back. A missing scheme, a port that is not a number and an
// empty host are all rejected.
TEST(ProxyURLs, Parse) {
  auto u = parseProxyURL("HTTPS://proxy.example:3128/path");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "proxy.example");
  EXPECT_EQ(u->port, "3128");
  auto v6 = parseProxyURL("http://[fd00::1]:8080");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "fd00::1");
  EXPECT_EQ(v6->String(), "http://[fd00::1]:8080");
  EXPECT_FALSE(parseProxyURL("proxy:3128"));
  EXPECT_FALSE(parseProxyURL("http://host:port"));
  EXPECT_FALSE(parseProxyURL("http://"));
}

// ---- the desktop application's proxy lookup -------------------------------------

class Dialling : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_.paths = std::make_shared<platform::EnvPaths>("/nonexistent");
    // HOME points into the temporary directory, so the lookup finds only what a test puts there.
    // SetUp creates the application's folder but no api-server.txt; until appAnswers is called, a
    // lookup fails.
    home_ = dir_.path() / "home";
    ::setenv("HOME", home_.c_str(), 1);
    std::filesystem::create_directories(home_ / "AppData/Roaming/corvelapp");
    ctx_.settings.systemProxyTimeout = 2s;
    // The access tier's view of the client: the test CA signs everything.
    clientPem_ = ts::makeCertificate("user", -60, 3600, &roots->ca);
    cfg_ = configurationFor(dir_.str());
    ts::writeText(cfg_.CACertFile, roots->ca.cert);
    ts::writeText(cfg_.CertFile, clientPem_.cert);
    ts::writeText(cfg_.KeyFile, clientPem_.key);
  }
  void appAnswers(uint16_t port) {
    ts::writeText(home_ / "AppData/Roaming/corvelapp/api-server.txt", std::to_string(port) + "\n");
  }
  // Does a single read of at most max bytes and returns what it got, which lets tests see where
  // pieces end.
  std::string readSome(net::StreamPtr s, size_t max) {
    // The stream and the size are parameters, not captures, so they are copied into the coroutine
    // frame; captures would stay in the lambda object.
    return runner_.run([](net::StreamPtr s, size_t max) -> asio::awaitable<std::string> {
      std::string buf(max, '\0');
      auto r = co_await s->readSome(asio::buffer(buf));
      // Only the byte count is used, so a read that ends or fails without data shows up as an
      // empty string.
      buf.resize(r.n);
      co_return buf;
    }(s, max));
  }
  void writeText(net::StreamPtr s, std::string text) {
    runner_.run([](net::StreamPtr s, std::string t) -> asio::awaitable<void> {
      co_await net::writeAll(*s, asio::buffer(t));
    }(s, std::move(text)));
  }

  ts::TempDir dir_;
  std::filesystem::path home_;
  ToolContext ctx_;
  ts::Pem clientPem_;
  Configuration cfg_;
  // Declared last, so it is destroyed before the context and the temporary directory its
  // coroutines may use.
  ts::AsyncRunner runner_;
};

// The whole target goes into one query value, so its own ?, & and = must be escaped, and the space
// becomes a plus sign. Of the two proxies in the reply, the loopback one is filtered out, leaving
// proxyhost.
TEST_F(Dialling, LookupEscapesTheTargetAndReadsTheList) {
  ts::HttpStub app([](const std::string&) {
    return std::pair{200, std::string(R"({"data":"PROXY 127.0.0.1:8080; PROXY proxyhost:3128"})")};
  });
  appAnswers(app.port());
  auto r = runner_.run(GetHTTPSProxy(ctx_, "https://db.corp:443/?a=b&c=d e"));
  ASSERT_FALSE(r.err) << r.err->text();
  ASSERT_EQ(r.proxies.size(), 1u);
  EXPECT_EQ(r.proxies[0].String(), "http://proxyhost:3128");
  ASSERT_EQ(app.heads().size(), 1u);
  EXPECT_TRUE(app.heads()[0].starts_with(
      "GET /api/v1/get-proxy?url=https%3A%2F%2Fdb.corp%3A443%2F%3Fa%3Db%26c%3Dd+e HTTP/1.1\r\n"))
      << app.heads()[0];
}

// Walks through the lookup's stages in order: finding the file, reading the port, the HTTP status,
// the JSON body. The file is rewritten between calls on the same context, so its port must be read
// afresh for each lookup.
TEST_F(Dialling, LookupFailures) {
  // No api-server.txt.
  auto r = runner_.run(GetHTTPSProxy(ctx_, "https://h:1"));
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err->text().find("api-server.txt"), std::string::npos);
  // Not a number.
  ts::writeText(home_ / "AppData/Roaming/corvelapp/api-server.txt", "port");
  r = runner_.run(GetHTTPSProxy(ctx_, "https://h:1"));
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err->text().find("invalid syntax"), std::string::npos);
  // Not 200: no candidates and no error.
  ts::HttpStub refusing([](const std::string&) { return std::pair{500, std::string("oops")}; });
  appAnswers(refusing.port());
  r = runner_.run(GetHTTPSProxy(ctx_, "https://h:1"));
  // A refusal by the application means that it offers no proxy, which is different from a failed
  // lookup.
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(r.proxies.empty());
  // Not JSON.
  ts::HttpStub garbage([](const std::string&) { return std::pair{200, std::string("<html>")}; });
  appAnswers(garbage.port());
  r = runner_.run(GetHTTPSProxy(ctx_, "https://h:1"));
  EXPECT_TRUE(r.err);
}

TEST_F(Dialling, LookupGivesUpAfterItsTimeLimit) {
  // Accepts and reads but does not answer, so only the time limit can end the lookup. Its recvAll
  // returns when the client gives up, which lets the thread finish.
  ts::ThreadServer silent([](int c) { ts::recvAll(c); });
  appAnswers(silent.port());
  ctx_.settings.systemProxyTimeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto r = runner_.run(GetHTTPSProxy(ctx_, "https://h:1"));
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err->text().find("context deadline exceeded"), std::string::npos) << r.err->text();
  // The bound is far above the 300 ms limit so that a slow machine does not fail the test; it only
  // rules out a hang.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// A plain CONNECT proxy answering `status` (followed by `extra` bytes in the
// same write), then echoing.
std::unique_ptr<ts::ThreadServer> fakeProxy(int status, std::string extra, std::vector<std::string>* heads,
                                            std::mutex* mu) {
  // The pointers are copied into the server's thread, so the vector and the mutex must outlive the
  // server. Tests declare them first, which destroys them last.
  return std::make_unique<ts::ThreadServer>([=](int c) {
    std::string head = ts::recvHead(c);
    {
      std::lock_guard lk(*mu);
      heads->push_back(head);
    }
    // The extra bytes are joined to the head in one send, so the client can receive both in a
    // single read.
    ts::sendAll(c, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 0\r\n\r\n" + extra);
    if (status != 200) return;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      ts::sendAll(c, std::string(buf, static_cast<size_t>(n)));
    }
  });
}

// Reading 3 bytes yields "EXT", and the next read yields just "RA" although it allows 100. Bytes
// left over from the CONNECT answer are handed out first, without waiting for the socket, and only
// then does the echo come through.
TEST_F(Dialling, ConnectAnswerBytesComeFirstAndInPieces) {
  std::vector<std::string> heads;
  std::mutex mu;
  auto proxy = fakeProxy(200, "EXTRA", &heads, &mu);
  // Names the proxy outright; no api-server.txt exists in this test.
  ctx_.proxy = "http://127.0.0.1:" + std::to_string(proxy->port());
  auto conn = runner_.run(proxyDial(ctx_, "dest.example", "22"));
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_EQ((*conn)->kind(), net::StreamKind::Buffered);
  EXPECT_EQ(readSome(*conn, 3), "EXT");
  EXPECT_EQ(readSome(*conn, 100), "RA");
  writeText(*conn, "ping");
  EXPECT_EQ(readSome(*conn, 100), "ping");
  (*conn)->close();
  // The proxy's thread has not been joined yet, so the heads are read under the lock.
  std::lock_guard lk(mu);
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_TRUE(heads[0].starts_with("CONNECT dest.example:22 HTTP/1.1\r\n")) << heads[0];
  EXPECT_NE(heads[0].find("\r\nHost: dest.example:22\r\n"), std::string::npos) << heads[0];
}

// With one configured proxy there is no other candidate, so its 407 becomes the result of the
// dial.
TEST_F(Dialling, ProxyRefusingWith407FailsTheDial) {
  std::vector<std::string> heads;
  std::mutex mu;
  auto proxy = fakeProxy(407, "", &heads, &mu);
  ctx_.proxy = "http://127.0.0.1:" + std::to_string(proxy->port());
  auto conn = runner_.run(proxyDial(ctx_, "dest", "22"));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().text(), "HTTP CONNECT response status code=407");
}

TEST_F(Dialling, UnreachablePlainProxyNamesItsAddress) {
  ctx_.proxy = "http://127.0.0.1:" + std::to_string(ts::freePort());
  auto conn = runner_.run(proxyDial(ctx_, "dest", "22"));
  ASSERT_FALSE(conn);
  // Only the start of the message is compared, because the port differs from run to run.
  EXPECT_TRUE(conn.error().text().starts_with("failed to connect to proxy, address=127.0.0.1:")) << conn.error().text();
}

// An HTTPS proxy (TLS with a certificate of the test roots) answering
// CONNECT with `status`, then echoing.
std::unique_ptr<ts::ThreadServer> fakeTlsProxy(int status, std::atomic<int>* connects) {
  // Held by a shared pointer that the lambda copies, so the TLS context lives as long as the
  // server that uses it. No client CA is passed, unlike in FakeTier.
  auto tls = std::make_shared<ts::BlockingTlsServer>(roots->server);
  return std::make_unique<ts::ThreadServer>([=](int c) {
    auto s = tls->accept(c);
    if (!s) return;
    std::string head = ts::tlsReadHead(s.get());
    // Counted on the server's thread and read by the test, hence the atomic.
    if (head.starts_with("CONNECT ")) ++*connects;
    ts::tlsWrite(s.get(), "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 0\r\n\r\n");
    if (status != 200) return;
    char buf[4096];
    size_t n = 0;
    while (SSL_read_ex(s.get(), buf, sizeof buf, &n) == 1) ts::tlsWrite(s.get(), std::string(buf, n));
  });
}

// The application lists the refusing proxy first. One CONNECT at each shows that the 407 moved the
// dial on to the next candidate and that neither proxy was skipped or tried twice. The entries are
// HTTPS because a PROXY entry for localhost would be filtered out.
TEST_F(Dialling, CandidatesAreTriedInOrderAfterA407) {
  std::atomic<int> first{0}, second{0};
  auto refusing = fakeTlsProxy(407, &first);
  auto working = fakeTlsProxy(200, &second);
  ts::HttpStub app([&](const std::string&) {
    return std::pair{200, "{\"data\":\"HTTPS localhost:" + std::to_string(refusing->port()) + "; HTTPS localhost:" +
                              std::to_string(working->port()) + "\"}"};
  });
  appAnswers(app.port());
  auto conn = runner_.run(proxyDial(ctx_, "dest", "22"));
  ASSERT_TRUE(conn) << conn.error().text();
  writeText(*conn, "hello");
  EXPECT_EQ(readSome(*conn, 100), "hello");
  (*conn)->close();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
}

// The application offers a proxy whose name cannot resolve, so following its answer would fail the
// dial. The single request shows that the lookup still happens, and the Tcp kind shows a bare
// socket rather than a tunnel.
TEST_F(Dialling, NoSystemProxyStillAsksButDialsDirectly) {
  auto echo = ts::startEchoServer();
  ts::HttpStub app([](const std::string&) { return std::pair{200, std::string(R"({"data":"HTTPS nowhere.invalid:1"})")}; });
  appAnswers(app.port());
  ctx_.noSystemProxy = true;
  auto conn = runner_.run(proxyDial(ctx_, "127.0.0.1", std::to_string(echo->port())));
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_EQ((*conn)->kind(), net::StreamKind::Tcp);
  EXPECT_EQ(app.heads().size(), 1u);
  (*conn)->close();
}

// ---- the access tier ------------------------------------------------------------

// An access tier that demands the client certificate, records the CONNECT
// head and answers it with `answer` (written in one piece).
struct FakeTier {
  // The server's lambda captures this, so the object must stay where it was constructed.
  FakeTier(std::string answer, bool echo)
      : tls(roots->server, roots->ca.cert), server([this, answer, echo](int c) {
          auto s = tls.accept(c);
          if (!s) return;
          {
            std::lock_guard lk(mu);
            // Read with the lock held, so a call to seen during the read waits for the complete
            // head.
            head = ts::tlsReadHead(s.get());
          }
          ts::tlsWrite(s.get(), answer);
          if (!echo) return;
          char buf[4096];
          size_t n = 0;
          while (SSL_read_ex(s.get(), buf, sizeof buf, &n) == 1) ts::tlsWrite(s.get(), std::string(buf, n));
        }) {}
  std::string seen() {
    std::lock_guard lk(mu);
    return head;
  }
  ts::BlockingTlsServer tls;
  std::mutex mu;
  std::string head;
  // Declared last: its thread uses tls, mu and head, which must exist before it starts and be
  // destroyed after it has ended.
  ts::ThreadServer server;
};

// The banner shares a write with the tier's 200 and must come out of the first read. The IPv6
// target is given without brackets and has to gain them in the request line, as [fd00::1]:22. The
// Host header is expected to be present but empty.
TEST_F(Dialling, DialConnectDeliversBytesBehindThe200First) {
  FakeTier tier("HTTP/1.1 200 Connection established\r\n\r\nSSH-2.0-banner\r\n", true);
  auto conn = runner_.run(dialConnect(ctx_, "127.0.0.1", std::to_string(tier.server.port()), "fd00::1", "22", cfg_));
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_EQ(readSome(*conn, 1000), "SSH-2.0-banner\r\n");
  writeText(*conn, "client");
  EXPECT_EQ(readSome(*conn, 1000), "client");
  (*conn)->close();
  std::string head = tier.seen();
  EXPECT_TRUE(head.starts_with("CONNECT [fd00::1]:22 HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("\r\nHost: \r\n"), std::string::npos) << head;
}

// The error carries only the status code; the tier's body, "denied", does not appear in it.
TEST_F(Dialling, DialConnectRefusedWith403) {
  FakeTier tier("HTTP/1.1 403 Forbidden\r\nContent-Length: 6\r\n\r\ndenied", false);
  auto conn = runner_.run(dialConnect(ctx_, "127.0.0.1", std::to_string(tier.server.port()), "db", "5432", cfg_));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().text(), "upstream response code 403");
}

TEST_F(Dialling, DialBackendVerifiesTheTierAgainstTheOrganisationCa) {
  // The tier's certificate comes from a CA the client does not know.
  ts::Pem otherCa = ts::makeCertificate("Other", -60, 3600, nullptr, true);
  // The name is the same as on the regular server certificate, so the issuer is what differs.
  ts::Pem otherServer = ts::makeCertificate("localhost", -60, 3600, &otherCa);
  ts::BlockingTlsServer tls(otherServer);
  ts::ThreadServer tier([&](int c) { tls.accept(c); });
  auto conn = runner_.run(dialBackend(ctx_, "127.0.0.1", std::to_string(tier.port()), cfg_));
  ASSERT_TRUE(conn);  // the handshake runs on first use
  // The first read triggers the handshake, so the failed verification surfaces as this read's
  // error code and not from dialBackend.
  auto err = runner_.run([](net::StreamPtr s) -> asio::awaitable<std::string> {
    char b[10];
    auto r = co_await s->readSome(asio::buffer(b));
    co_return r.ec.message();
  }(*conn));
  EXPECT_NE(err.find("certificate"), std::string::npos) << err;
}

// Breaks one input at a time: a CA file without PEM, then no CA file, then a key from another
// certificate. Each has its own message.
TEST_F(Dialling, TlsConfigErrors) {
  ts::writeText(cfg_.CACertFile, "no pem here");
  auto r = NewTLSConfig(ctx_, cfg_.KeyFile, cfg_.CertFile, cfg_.CACertFile, "h");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "failed to decode ca cert pem");
  std::filesystem::remove(cfg_.CACertFile);
  r = NewTLSConfig(ctx_, cfg_.KeyFile, cfg_.CertFile, cfg_.CACertFile, "h");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("login-cacert.pem"), std::string::npos);
  ts::Pem other = ts::makeCertificate("other", -60, 3600, &roots->ca);
  // The good CA is restored first, so that the call gets past it and fails on the key pair.
  ts::writeText(cfg_.CACertFile, roots->ca.cert);
  ts::writeText(cfg_.KeyFile, other.key);
  r = NewTLSConfig(ctx_, cfg_.KeyFile, cfg_.CertFile, cfg_.CACertFile, "h");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "tls: private key does not match public key");
  auto dyn = NewTLSConfigDynamic(cfg_.KeyFile, cfg_.CertFile, dir_.str() + "/missing.pem");
  EXPECT_FALSE(dyn);
}

// Knows only the store named "Root", so the test gets certificates only if that name is asked for.
class FakeStore : public platform::CertStore {
 public:
  base::Result<std::vector<std::string>> Certificates(const std::string& name) override {
    if (name != "Root") return base::fail("no such store");
    if (fail) return base::fail("store failed");
    return ders;
  }
  std::vector<std::string> ders;
  bool fail = false;
};

TEST(SystemStore, KeepsTheCertificatesThatParse) {
  FakeStore store;
  auto der = platform::pemCertificatesToDer(roots->ca.cert);
  ASSERT_EQ(der.size(), 1u);
  // The garbage sits between two good entries to show that parsing goes on after a failure.
  // Duplicates are not merged, so the same certificate counts twice and the size is 2.
  store.ders = {der[0], "garbage", der[0]};
  EXPECT_EQ(WindowsSystemStore(&store).size(), 2u);
  store.fail = true;
  // A failing store and a null one both give an empty list instead of an error.
  EXPECT_TRUE(WindowsSystemStore(&store).empty());
  EXPECT_TRUE(WindowsSystemStore(nullptr).empty());
}

}  // namespace
}  // namespace proxytool

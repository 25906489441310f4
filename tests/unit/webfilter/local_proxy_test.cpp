// The URL-filter proxy on loopback: direct and chained CONNECTs against a
// token-checking TLS agent played by a thread, its error answers, plain
// HTTP forwarding and stopping.
#include <gtest/gtest.h>

#include "crypto/tls_context.h"
#include "support/log_capture.h"
#include "support/proxytool_peers.h"
#include "support/proxytool_tls.h"
#include "support/runtime.h"
#include "support/tempdir.h"
#include "support/swg_agent.h"
#include "urlfilter/local_proxy.h"

namespace {

using namespace testsupport;

// Answers each host with a fixed action and records the hosts asked.
class FixedPreHandler : public urlfilter::PreProxyHandler {
 public:
  explicit FixedPreHandler(std::string action) : action_(std::move(action)) {}
  urlfilter::Action CheckProxyToTarget(const std::string& host) override {
    // The proxy appends to hosts_ while a test may read it, so both sides take mu_; action_ is set
    // once in the constructor and needs no lock.
    std::lock_guard lk(mu_);
    hosts_.push_back(host);
    return action_;
  }
  std::vector<std::string> hosts() {
    // The list is copied under the lock, so a caller can compare it while further checks come in.
    std::lock_guard lk(mu_);
    return hosts_;
  }

 private:
  std::string action_;
  std::mutex mu_;
  std::vector<std::string> hosts_;
};

class LocalProxyTest : public RuntimeTest {
 protected:
  // Starts a proxy on loopback and stores its port in the fixture, where connectVia() and the
  // tests look it up, so this has to come before connecting. Without an agent address and roots
  // the setup suits direct connections; a different token lets a test provoke the agent's refusal.
  std::shared_ptr<urlfilter::localProxy> start(urlfilter::PreProxyHandlerPtr pre, const std::string& agent = "",
                                               std::vector<crypto::X509Ptr> roots = {},
                                               const std::string& token = SwgAgent::kToken) {
    urlfilter::LocalProxyConfig cfg;
    // Port 0 has the system pick a free port; the real one is read back below, after Run().
    cfg.listenAddress = "127.0.0.1:0";
    cfg.fwdProxyAddress = agent;
    cfg.preHandler = std::move(pre);
    cfg.token = token;
    cfg.excludeDomains = std::make_shared<urlfilter::excludeDomainStore>(nullptr, (dir.path() / "exc").string());
    cfg.runtime = rt;
    cfg.settings.agentRoots = std::move(roots);
    auto p = std::make_shared<urlfilter::localProxy>(std::move(cfg));
    EXPECT_TRUE(p->Run());
    auto addr = p->listeningAddress();
    port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
    return p;
  }
  // Sends a CONNECT and returns the connection and the answer's head.
  int connectVia(const std::string& target, std::string& head) {
    int fd = connectLoopback(port);
    EXPECT_GE(fd, 0);
    sendAll(fd, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\nUser-Agent: test\r\n\r\n");
    // Reading has to stop at the blank line that ends the head: tests read tunnel bytes from the
    // same descriptor next, and these may already have arrived behind the answer.
    head = recvHead(fd);
    return fd;
  }

  TempDir dir;
  uint16_t port = 0;
};

TEST_F(LocalProxyTest, DirectConnectRelaysBothWaysAndHalfCloses) {
  auto echo = startEchoServer();
  auto pre = std::make_shared<FixedPreHandler>(urlfilter::kActionTarget);
  auto proxy = start(pre);
  std::string head;
  int fd = connectVia("127.0.0.1:" + std::to_string(echo->port()), head);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  ASSERT_TRUE(sendAll(fd, "hello through the tunnel"));
  ::shutdown(fd, SHUT_WR);
  // The echo server ends its side once ours ended: the half-close went through.
  EXPECT_EQ(recvAll(fd), "hello through the tunnel");
  ::close(fd);
  // One CONNECT asks the handler once, with the host alone: the echo server's port is cut off.
  EXPECT_EQ(pre->hosts(), std::vector<std::string>{"127.0.0.1"});
}

TEST_F(LocalProxyTest, ChainedConnectCarriesTokenAndDeliversAgentsEarlyBytesFirst) {
  SwgAgent agent("early-bytes|");
  auto proxy = start(std::make_shared<FixedPreHandler>(urlfilter::kActionChain), agent.address(), agent.roots());
  std::string head;
  int fd = connectVia("www.example.test:443", head);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  // The 12 bytes are the length of "early-bytes|". They are read before the client sends anything,
  // so the agent's bytes must be delivered without waiting for client data.
  EXPECT_EQ(recvN(fd, 12), "early-bytes|");
  ASSERT_TRUE(sendAll(fd, "ping"));
  EXPECT_EQ(recvN(fd, 4), "ping");
  ::close(fd);
  // The token is checked by the agent itself: a wrong one is answered with 407, as the refusal
  // test below shows, so the 200 above already means that the right one arrived. The recorded head
  // is checked for the rest.
  auto heads = agent.heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_TRUE(heads[0].starts_with("CONNECT www.example.test:443 HTTP/1.1\r\n")) << heads[0];
  EXPECT_NE(heads[0].find("\r\nHost: www.example.test:443\r\n"), std::string::npos);
  // None of the client's headers is passed on.
  EXPECT_EQ(heads[0].find("User-Agent: test"), std::string::npos);
}

// A client may send its first bytes right behind the CONNECT head, before
// the answer: they reach the far side first, then what follows.
struct EarlyClientCase {
  // Becomes the last part of the test's name, as in BytesBehindTheHeadGoFirst/Direct, so it must
  // be unique in the suite and made of letters, digits or underscores.
  const char* name;
  bool chained;
};

class LocalProxyEarlyClientTest : public LocalProxyTest, public ::testing::WithParamInterface<EarlyClientCase> {};

TEST_P(LocalProxyEarlyClientTest, BytesBehindTheHeadGoFirst) {
  auto echo = startEchoServer();
  // Sends no early bytes of its own, so the first thing read back in chained mode is the echo of
  // the client's. Echo server and agent both run in either mode, though just one is the target.
  SwgAgent agent;
  auto proxy = GetParam().chained
                   ? start(std::make_shared<FixedPreHandler>(urlfilter::kActionChain), agent.address(), agent.roots())
                   : start(std::make_shared<FixedPreHandler>(urlfilter::kActionTarget));
  const std::string target = GetParam().chained ? "www.example.test:443" : "127.0.0.1:" + std::to_string(echo->port());
  // connectVia() does not fit here: it sends the head alone and waits for the answer, while this
  // test needs bytes behind the head before any answer.
  int fd = connectLoopback(port);
  ASSERT_GE(fd, 0);
  // "early|" follows the blank line in the same send, so the proxy may read it together with the
  // head and must keep what it read too far for the tunnel.
  ASSERT_TRUE(sendAll(fd, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\nearly|"));
  EXPECT_TRUE(recvHead(fd).starts_with("HTTP/1.1 200"));
  EXPECT_EQ(recvN(fd, 6), "early|");
  ASSERT_TRUE(sendAll(fd, "late"));
  EXPECT_EQ(recvN(fd, 4), "late");
  ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Modes, LocalProxyEarlyClientTest,
                         ::testing::Values(EarlyClientCase{"Direct", false}, EarlyClientCase{"ThroughTheAgent", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LocalProxyTest, AgentRefusalAnswers502WithItsStatusAndLogsNoToken) {
  // Created before the proxy starts, so that lines from its start are searched for the token as
  // well.
  LogCapture logs;
  SwgAgent agent;
  auto proxy = start(std::make_shared<FixedPreHandler>(urlfilter::kActionChain), agent.address(), agent.roots(),
                     "wrong-token-77");
  std::string head;
  int fd = connectVia("www.example.test:443", head);
  // The client sees the proxy's own 502; the agent's 407 appears in the body's text.
  EXPECT_TRUE(head.starts_with("HTTP/1.1 502")) << head;
  ::shutdown(fd, SHUT_WR);
  std::string rest = recvAll(fd);
  EXPECT_NE(rest.find("upstream response code 407"), std::string::npos) << rest;
  ::close(fd);
  ASSERT_TRUE(logs.sync());
  // Finding the agent's body in the log also proves that the capture works; without it the search
  // for the token below would pass on an empty log.
  EXPECT_TRUE(logs.contains("response body: bad token"));
  for (const auto& l : logs.lines()) EXPECT_EQ(l.find("wrong-token-77"), std::string::npos) << l;
}

TEST_F(LocalProxyTest, UnreachableAgentAnswers502) {
  const uint16_t closed = freePort();
  // No roots are given: the TCP connection already fails, before a certificate would matter.
  auto proxy = start(std::make_shared<FixedPreHandler>(urlfilter::kActionChain), "127.0.0.1:" + std::to_string(closed));
  std::string head;
  int fd = connectVia("www.example.test:443", head);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 502")) << head;
  ::shutdown(fd, SHUT_WR);
  EXPECT_NE(recvAll(fd).find("swg agent (127.0.0.1) is unreachable"), std::string::npos);
  ::close(fd);
}

// The action is what the pre-handler returns and the target is what the client asks for. The
// status is compared with the start of the answer, while the body has to occur somewhere in the
// text.
struct ErrorCase {
  const char* name;
  std::string action;
  std::string target;
  std::string status;
  std::string body;
};

class LocalProxyErrorTest : public LocalProxyTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(LocalProxyErrorTest, AnswersPlainTextError) {
  const ErrorCase& c = GetParam();
  auto pre = std::make_shared<FixedPreHandler>(c.action);
  auto proxy = start(pre);
  std::string head;
  int fd = connectVia(c.target, head);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 " + c.status)) << head;
  EXPECT_NE(head.find("Content-Type: text/plain"), std::string::npos) << head;
  ::shutdown(fd, SHUT_WR);
  EXPECT_NE(recvAll(fd).find(c.body), std::string::npos);
  ::close(fd);
}

// The first case has a target without a host and gets 403 although the action would allow it. The
// second passes the check and fails at connecting. In the third the action is neither target nor
// chain, which gives 500 and not a connection's 502.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocalProxyErrorTest,
    ::testing::Values(ErrorCase{"NoHost", "target", ":443", "403", "CVL ITP"},
                      // Without a port the target is https: nothing listens on 443 here.
                      ErrorCase{"NoPortMeans443", "target", "127.0.0.1", "502",
                                "upstream server (127.0.0.1:443) is unreachable"},
                      ErrorCase{"UnknownAction", "maybe", "127.0.0.1:9", "500", "domain check failed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LocalProxyTest, OversizedRequestHeadIsRefused) {
  auto proxy = start(std::make_shared<FixedPreHandler>(urlfilter::kActionTarget));
  int fd = connectLoopback(port);
  // The header value alone is 70 * 1024 = 71680 bytes. The result of sending is not checked, since
  // the proxy may refuse the head before taking all of it.
  sendAll(fd, "CONNECT a.test:443 HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n");
  EXPECT_TRUE(recvHead(fd).starts_with("HTTP/1.1 431")) ;
  ::close(fd);
}

TEST_F(LocalProxyTest, PlainRequestGoesStraightToItsHost) {
  HttpStub web([](const std::string&) { return std::make_pair(200, std::string("plain page")); });
  // The handler would answer "chain" and no agent is configured, so the 200 below can't come from
  // a path that follows the action.
  auto pre = std::make_shared<FixedPreHandler>(urlfilter::kActionChain);
  auto proxy = start(pre);
  int fd = connectLoopback(port);
  const std::string host = "127.0.0.1:" + std::to_string(web.port());
  // A client that talks to a proxy puts the whole URL in the request line; the web server has to
  // receive just "/path?q=1".
  sendAll(fd, "GET http://" + host + "/path?q=1 HTTP/1.1\r\nHost: " + host +
                  "\r\nProxy-Connection: keep-alive\r\nAccept: */*\r\n\r\n");
  // Reads until the connection ends, so the proxy must close it after the answer although the
  // client asked for keep-alive.
  std::string answer = recvAll(fd);
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_NE(answer.find("plain page"), std::string::npos);
  auto heads = web.heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_TRUE(heads[0].starts_with("GET /path?q=1 HTTP/1.1\r\n")) << heads[0];
  EXPECT_EQ(heads[0].find("Proxy-Connection"), std::string::npos);
  EXPECT_NE(heads[0].find("Accept: */*"), std::string::npos);
  EXPECT_TRUE(pre->hosts().empty()) << "plain requests never ask the pre-handler";
}

TEST_F(LocalProxyTest, StopClosesListenerAndWaitingClientsButNotRelays) {
  auto echo = startEchoServer();
  auto proxy = start(std::make_shared<FixedPreHandler>(urlfilter::kActionTarget));
  std::string head;
  int relayed = connectVia("127.0.0.1:" + std::to_string(echo->port()), head);
  // The relay has to be established before Stop(), or the test would show nothing about running
  // tunnels.
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200"));
  int waiting = connectLoopback(port);
  // With no line end the proxy can't finish parsing, so this client is still in the head stage
  // when Stop() comes.
  sendAll(waiting, "CONNECT half");  // an unfinished head
  ASSERT_TRUE(proxy->Stop());
  EXPECT_EQ(recvAll(waiting), "") << "the waiting client is closed";
  ::close(waiting);
  EXPECT_LT(connectLoopback(port), 0) << "nothing listens any more";
  sendAll(relayed, "still here");
  EXPECT_EQ(recvN(relayed, 10), "still here");
  ::close(relayed);
  EXPECT_TRUE(proxy->Stop()) << "a second stop is harmless";
}

TEST_F(LocalProxyTest, ListenFailureIsLoggedNotReturned) {
  LogCapture logs;
  // Holds the port for the whole test, so the proxy's own bind to it fails.
  int busy = listenLoopback(0);
  urlfilter::LocalProxyConfig cfg;
  cfg.listenAddress = "127.0.0.1:" + std::to_string(boundPort(busy));
  cfg.runtime = rt;
  // Built by hand because start() would throw on the empty listening address expected below.
  urlfilter::localProxy p(std::move(cfg));
  EXPECT_TRUE(p.Run());
  EXPECT_TRUE(logs.waitFor("failed to start HTTP connect listener"));
  EXPECT_EQ(p.listeningAddress(), "");
  ::close(busy);
}

}  // namespace

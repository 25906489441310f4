// The URL-filter proxy on loopback: direct and chained CONNECTs against a
// token-checking TLS agent played by a thread, its error answers, plain
// HTTP forwarding and stopping.
#include <gtest/gtest.h>

#include <condition_variable>

#include "crypto/tls_context.h"
#include "support/log_capture.h"
#include "support/proxytool_peers.h"
#include "support/proxytool_tls.h"
#include "support/runtime.h"
#include "support/swg_agent.h"
#include "support/tempdir.h"
#include "urlfilter/file_exclude_domain_store.h"
#include "urlfilter/local_proxy.h"
#include "urlfilter/local_proxy_server.h"

namespace {

using namespace testsupport;

// Answers each host with a fixed action and records the hosts asked.
class FixedPreHandler : public urlfilter::PreProxyHandler {
 public:
  explicit FixedPreHandler(std::string action) : action_(std::move(action)) {}
  urlfilter::Action CheckProxyToTarget(const std::string& host) override {
    // The lock lets a test read the recorded hosts while the proxy may still be asking about
    // another one.
    std::lock_guard lk(mu_);
    hosts_.push_back(host);
    return action_;
  }
  // Returns a copy made under the lock, so the caller's list cannot change while it is being
  // compared.
  std::vector<std::string> hosts() {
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
  // Passes on a copy of the fixture's settings, so a test that changes settings has to do so
  // before calling this.
  std::shared_ptr<urlfilter::LocalProxyServer> start(urlfilter::PreProxyHandlerPtr pre, const std::string& agent = "",
                                                     std::vector<crypto::X509Ptr> roots = {},
                                                     const std::string& token = SwgAgent::kToken) {
    return startWith(settings, std::move(pre), agent, std::move(roots), token);
  }
  // Builds and runs a proxy, and stores its port in the fixture for connectVia and
  // connectLoopback. The tests that need their own settings, such as service addresses, call it
  // directly.
  std::shared_ptr<urlfilter::LocalProxyServer> startWith(urlfilter::LocalProxySettings s,
                                                         urlfilter::PreProxyHandlerPtr pre,
                                                         const std::string& agent = "",
                                                         std::vector<crypto::X509Ptr> roots = {},
                                                         const std::string& token = SwgAgent::kToken) {
    urlfilter::LocalProxyConfig cfg;
    cfg.settings = std::move(s);
    // Port 0 lets the system pick a free port, so tests do not collide. Run accepts it here,
    // although validateListenAddress rejects port 0.
    cfg.listenAddress = "127.0.0.1:0";
    cfg.fwdProxyAddress = agent;
    cfg.preHandler = std::move(pre);
    cfg.token = token;
    cfg.excludeDomains = std::make_shared<urlfilter::FileExcludeDomainStore>(nullptr, (dir.path() / "exc").string());
    cfg.runtime = rt;
    // This comes after the settings were moved in and replaces whatever agentRoots they held, so
    // roots have to be given as the argument.
    cfg.settings.agentRoots = std::move(roots);
    auto p = std::make_shared<urlfilter::LocalProxyServer>(std::move(cfg));
    // EXPECT is used because ASSERT returns without a value, which does not compile in a function
    // that returns a pointer.
    EXPECT_TRUE(p->Run());
    auto addr = p->listeningAddress();
    port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
    return p;
  }
  // Sends a CONNECT and returns the connection and the answer's head.
  int connectVia(const std::string& target, std::string& head) {
    // The caller owns the returned socket and has to close it. Only the head of the answer is
    // consumed, so an error body is still there for a later recvAll.
    int fd = connectLoopback(port);
    EXPECT_GE(fd, 0);
    sendAll(fd, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\nUser-Agent: test\r\n\r\n");
    head = recvHead(fd);
    return fd;
  }

  // Gives the exclude-domain store a path of its own. No test here writes domains to it.
  TempDir dir;
  uint16_t port = 0;
  urlfilter::LocalProxySettings settings;
};

TEST_F(LocalProxyTest, DirectConnectRelaysBothWaysAndHalfCloses) {
  auto echo = startEchoServer();
  auto pre = std::make_shared<FixedPreHandler>(urlfilter::kActionTarget);
  auto proxy = start(pre);
  std::string head;
  // The target is a real server on loopback, so the bytes that come back have passed through the
  // relay in both directions.
  int fd = connectVia("127.0.0.1:" + std::to_string(echo->port()), head);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  ASSERT_TRUE(sendAll(fd, "hello through the tunnel"));
  ::shutdown(fd, SHUT_WR);
  // The echo server ends its side once ours ended: the half-close went through.
  EXPECT_EQ(recvAll(fd), "hello through the tunnel");
  ::close(fd);
  // The handler is asked once and sees the host without its port.
  EXPECT_EQ(pre->hosts(), std::vector<std::string>{"127.0.0.1"});
}

TEST_F(LocalProxyTest, ChainedConnectCarriesTokenAndDeliversAgentsEarlyBytesFirst) {
  // The agent sends these bytes without waiting for the client, so they test that data arriving
  // early from the agent's side is not lost.
  SwgAgent agent("early-bytes|");
  auto proxy = start(std::make_shared<FixedPreHandler>(urlfilter::kActionChain), agent.address(), agent.roots());
  std::string head;
  int fd = connectVia("www.example.test:443", head);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  // "early-bytes|" is 12 bytes long. Reading exactly that many keeps the echo of "ping" separate
  // and proves the order.
  EXPECT_EQ(recvN(fd, 12), "early-bytes|");
  ASSERT_TRUE(sendAll(fd, "ping"));
  EXPECT_EQ(recvN(fd, 4), "ping");
  ::close(fd);
  auto heads = agent.heads();
  // A single head shows that one client CONNECT led to one CONNECT at the agent.
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_TRUE(heads[0].starts_with("CONNECT www.example.test:443 HTTP/1.1\r\n")) << heads[0];
  EXPECT_NE(heads[0].find("\r\nHost: www.example.test:443\r\n"), std::string::npos);
  // None of the client's headers is passed on.
  EXPECT_EQ(heads[0].find("User-Agent: test"), std::string::npos);
}

// A client may send its first bytes right behind the CONNECT head, before
// the answer: they reach the far side first, then what follows.
struct EarlyClientCase {
  const char* name;
  bool chained;
};

// Runs the same exchange over the direct and the chained path, since both have to hand on bytes
// that were read together with the head.
class LocalProxyEarlyClientTest : public LocalProxyTest, public ::testing::WithParamInterface<EarlyClientCase> {};

TEST_P(LocalProxyEarlyClientTest, BytesBehindTheHeadGoFirst) {
  auto echo = startEchoServer();
  SwgAgent agent;
  auto proxy = GetParam().chained
                   ? start(std::make_shared<FixedPreHandler>(urlfilter::kActionChain), agent.address(), agent.roots())
                   : start(std::make_shared<FixedPreHandler>(urlfilter::kActionTarget));
  // The direct case needs a server that really listens, while the chained one can name any host
  // because the agent plays the far side.
  const std::string target = GetParam().chained ? "www.example.test:443" : "127.0.0.1:" + std::to_string(echo->port());
  int fd = connectLoopback(port);
  ASSERT_GE(fd, 0);
  // Head and payload go out in one send, so the proxy may well read "early|" in the same call as
  // the end of the head. Dropping what is left in that buffer would lose it.
  ASSERT_TRUE(sendAll(fd, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\nearly|"));
  EXPECT_TRUE(recvHead(fd).starts_with("HTTP/1.1 200"));
  // Reads the 6 bytes of "early|" before "late" is sent, so a reordering or a loss shows up here.
  EXPECT_EQ(recvN(fd, 6), "early|");
  ASSERT_TRUE(sendAll(fd, "late"));
  EXPECT_EQ(recvN(fd, 4), "late");
  ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Modes, LocalProxyEarlyClientTest,
                         ::testing::Values(EarlyClientCase{"Direct", false}, EarlyClientCase{"ThroughTheAgent", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LocalProxyTest, AgentRefusalAnswers502WithItsStatusAndLogsNoToken) {
  LogCapture logs;
  SwgAgent agent;
  // The agent checks the token, so a wrong one makes it refuse the CONNECT after a good TLS
  // handshake.
  auto proxy = start(std::make_shared<FixedPreHandler>(urlfilter::kActionChain), agent.address(), agent.roots(),
                     "wrong-token-77");
  std::string head;
  int fd = connectVia("www.example.test:443", head);
  // The client sees 502 and not the agent's 407, which would look like a demand for its own proxy
  // credentials. The 407 appears only in the body text.
  EXPECT_TRUE(head.starts_with("HTTP/1.1 502")) << head;
  ::shutdown(fd, SHUT_WR);
  // The proxy keeps the connection after answering a CONNECT. The half-close above tells it that
  // no more requests follow, so it closes too and recvAll can end.
  std::string rest = recvAll(fd);
  EXPECT_NE(rest.find("upstream response code 407"), std::string::npos) << rest;
  ::close(fd);
  // The log has to be complete before checking that something is absent, or a late line with the
  // token would be missed.
  ASSERT_TRUE(logs.sync());
  EXPECT_TRUE(logs.contains("response body: bad token"));
  for (const auto& l : logs.lines()) EXPECT_EQ(l.find("wrong-token-77"), std::string::npos) << l;
}

TEST_F(LocalProxyTest, UnreachableAgentAnswers502) {
  // A port that was free a moment ago has no listener, so the dial is refused at once instead of
  // timing out.
  const uint16_t closed = freePort();
  auto proxy = start(std::make_shared<FixedPreHandler>(urlfilter::kActionChain), "127.0.0.1:" + std::to_string(closed));
  std::string head;
  int fd = connectVia("www.example.test:443", head);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 502")) << head;
  ::shutdown(fd, SHUT_WR);
  // The message names the agent's host without its port.
  EXPECT_NE(recvAll(fd).find("swg agent (127.0.0.1) is unreachable"), std::string::npos);
  ::close(fd);
}

struct ErrorCase {
  const char* name;
  std::string action;
  std::string target;
  std::string status;
  // A piece of the expected body, not the whole of it.
  std::string body;
};

class LocalProxyErrorTest : public LocalProxyTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(LocalProxyErrorTest, AnswersPlainTextError) {
  const ErrorCase& c = GetParam();
  // The action is fixed per case, so a case can also return a word the proxy does not know.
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

// Each failure has its own status: 403 for an empty host, 502 for a target that cannot be reached,
// 500 for an action that is not understood. The unknown action "maybe" ends in an error and does
// not fall back to a direct connection.
INSTANTIATE_TEST_SUITE_P(Cases, LocalProxyErrorTest,
                         ::testing::Values(ErrorCase{"NoHost", "target", ":443", "403", "CVL ITP"},
                                           // Without a port the target is https: nothing listens on 443 here.
                                           ErrorCase{"NoPortMeans443", "target", "127.0.0.1", "502",
                                                     "upstream server (127.0.0.1:443) is unreachable"},
                                           ErrorCase{"UnknownAction", "maybe", "127.0.0.1:9", "500",
                                                     "domain check failed"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LocalProxyTest, OversizedRequestHeadIsRefused) {
  auto proxy = start(std::make_shared<FixedPreHandler>(urlfilter::kActionTarget));
  int fd = connectLoopback(port);
  // The header value alone is 70 * 1024 = 71680 bytes. The head is otherwise well formed and
  // complete, so its size is the reason for the refusal.
  sendAll(fd, "CONNECT a.test:443 HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n");
  EXPECT_TRUE(recvHead(fd).starts_with("HTTP/1.1 431"));
  ::close(fd);
}

TEST_F(LocalProxyTest, PlainRequestGoesStraightToItsHost) {
  HttpStub web([](const std::string&) { return std::make_pair(200, std::string("plain page")); });
  // The handler would say chain, and no agent is configured. If plain requests asked it, the
  // request could not reach the stub.
  auto pre = std::make_shared<FixedPreHandler>(urlfilter::kActionChain);
  auto proxy = start(pre);
  int fd = connectLoopback(port);
  const std::string host = "127.0.0.1:" + std::to_string(web.port());
  // A client that knows it talks to a proxy sends the full URL in the request line. The origin
  // server has to get only the path and query.
  sendAll(fd, "GET http://" + host + "/path?q=1 HTTP/1.1\r\nHost: " + host +
                  "\r\nProxy-Connection: keep-alive\r\nAccept: */*\r\n\r\n");
  // There is no half-close before this read: the proxy ends the connection after a plain request,
  // even though the client asked for keep-alive.
  std::string answer = recvAll(fd);
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_NE(answer.find("plain page"), std::string::npos);
  auto heads = web.heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_TRUE(heads[0].starts_with("GET /path?q=1 HTTP/1.1\r\n")) << heads[0];
  // Proxy-Connection concerns only the hop to the proxy and is dropped, while ordinary headers
  // such as Accept go through.
  EXPECT_EQ(heads[0].find("Proxy-Connection"), std::string::npos);
  EXPECT_NE(heads[0].find("Accept: */*"), std::string::npos);
  EXPECT_TRUE(pre->hosts().empty()) << "plain requests never ask the pre-handler";
}

TEST_F(LocalProxyTest, StopClosesListenerAndWaitingClientsButNotRelays) {
  auto echo = startEchoServer();
  auto proxy = start(std::make_shared<FixedPreHandler>(urlfilter::kActionTarget));
  std::string head;
  // This tunnel is fully set up before the stop, which is what sets it apart from the waiting
  // client below.
  int relayed = connectVia("127.0.0.1:" + std::to_string(echo->port()), head);
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200"));
  int waiting = connectLoopback(port);
  sendAll(waiting, "CONNECT half");  // an unfinished head
  ASSERT_TRUE(proxy->Stop());
  // The client gets a bare close with no error answer, since its request was never complete.
  EXPECT_EQ(recvAll(waiting), "") << "the waiting client is closed";
  ::close(waiting);
  EXPECT_LT(connectLoopback(port), 0) << "nothing listens any more";
  sendAll(relayed, "still here");
  // "still here" is 10 bytes. The echo proves that the tunnel still carries data both ways after
  // the listener is gone.
  EXPECT_EQ(recvN(relayed, 10), "still here");
  ::close(relayed);
  EXPECT_TRUE(proxy->Stop()) << "a second stop is harmless";
}

// Listeners only on loopback with a real port; a listen that fails is
// returned, and nothing listens.
struct ListenCase {
  const char* name;
  std::string address;  // "BUSY": a port another socket holds
};

// Covers addresses refused by rule as well as a valid one the system refuses, because a caller
// sees the same kind of error for both.
class LocalProxyListenTest : public LocalProxyTest, public ::testing::WithParamInterface<ListenCase> {};

TEST_P(LocalProxyListenTest, RefusedListenIsAnError) {
  LogCapture logs;
  // This socket holds its port until the end of the test, so the "BUSY" case fails in the bind
  // itself and not in the address check.
  int busy = listenLoopback(0);
  urlfilter::LocalProxyConfig cfg;
  cfg.listenAddress =
      GetParam().address == "BUSY" ? "127.0.0.1:" + std::to_string(boundPort(busy)) : GetParam().address;
  cfg.runtime = rt;
  urlfilter::LocalProxyServer p(std::move(cfg));
  auto r = p.Run();
  ASSERT_FALSE(r) << "listening on " << GetParam().address;
  EXPECT_TRUE(r.error().text().starts_with("listen tcp ")) << r.error().text();
  EXPECT_TRUE(logs.waitFor("failed to start HTTP connect listener"));
  // An empty address is how a proxy that does not listen reports itself.
  EXPECT_EQ(p.listeningAddress(), "");
  EXPECT_TRUE(p.Stop()) << "stopping a proxy that never listened is harmless";
  ::close(busy);
}

// localhost is refused although it usually means loopback: the address has to be a literal. 65536
// is one above the largest port. Port 0 is used with the wildcard and LAN addresses so that the
// host, and not a port in use, is the cause.
INSTANTIATE_TEST_SUITE_P(Cases, LocalProxyListenTest,
                         ::testing::Values(ListenCase{"PortInUse", "BUSY"}, ListenCase{"AnyAddress", "0.0.0.0:0"},
                                           ListenCase{"LanAddress", "192.168.1.20:0"}, ListenCase{"AnyV6", "[::]:0"},
                                           ListenCase{"Name", "localhost:0"},
                                           ListenCase{"PortNotANumber", "127.0.0.1:http"},
                                           ListenCase{"PortTooLarge", "127.0.0.1:65536"},
                                           ListenCase{"NoPort", "127.0.0.1"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ListenAddressCase {
  std::string address;
  bool valid;
};

TEST(ValidateListenAddress, LoopbackWithAPortOnly) {
  const ListenAddressCase cases[] = {
      {"127.0.0.1:8080", true},     {"127.0.0.1:1", true},    {"127.0.0.1:65535", true},  {"127.9.8.7:3128", true},
      {"[::1]:8080", true},         {"127.0.0.1:0", false},   {"127.0.0.1:65536", false}, {"127.0.0.1:", false},
      {"127.0.0.1", false},         {"127.0.0.1:80a", false}, {"127.0.0.1:-1", false},    {"0.0.0.0:8080", false},
      {"192.168.1.20:8080", false}, {"[::]:8080", false},     {"localhost:8080", false},  {"", false},
      {"127.0.0.1:000080", false},
  };
  for (const auto& c : cases) EXPECT_EQ(urlfilter::validateListenAddress(c.address).has_value(), c.valid) << c.address;
}

// Requests whose target is one of the service's own listeners (the proxy
// itself, or another given to it) are refused before anything reaches
// them: however the target is written, and whatever the Host header says.
struct SelfCase {
  const char* name;
  // The request; PROXY and API stand for the two listeners' ports.
  std::string request;
};

// The cases write the ports as words because both are known only once the listeners run.
class LocalProxySelfTest : public LocalProxyTest, public ::testing::WithParamInterface<SelfCase> {};

TEST_P(LocalProxySelfTest, RefusedWith403) {
  // Stands for the control API.
  HttpStub api([](const std::string&) { return std::make_pair(200, std::string("api")); });
  auto pre = std::make_shared<FixedPreHandler>(urlfilter::kActionTarget);
  urlfilter::LocalProxySettings s;
  // Tells the proxy about a listener other than itself. Its own address is not listed, yet the
  // PROXY cases expect it to be refused as well.
  s.serviceAddresses = {"127.0.0.1:" + std::to_string(api.port())};
  auto proxy = startWith(s, pre);
  std::string req = GetParam().request;
  // Replaces each occurrence of the two words, since a port can stand in both the request line and
  // the Host header. The search restarts from the front after a replacement and still ends,
  // because the digits put in cannot form either word.
  for (auto [word, value] : {std::pair{"PROXY", port}, std::pair{"API", api.port()}})
    for (auto at = req.find(word); at != std::string::npos; at = req.find(word))
      req.replace(at, std::string(word).size(), std::to_string(value));
  int fd = connectLoopback(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, req));
  // Reads until the proxy closes, without a half-close first. That is why the CONNECT cases ask
  // for "Connection: close".
  const std::string answer = recvAll(fd);
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 403")) << answer;
  EXPECT_NE(answer.find("the service's own address is not a target"), std::string::npos) << answer;
  // A name is refused once its connection shows where it went: the listener
  // may see a connection, never a byte.
  for (const auto& h : api.heads()) EXPECT_EQ(h, "") << "the request reached the control API";
  // The proxy still serves.
  auto echo = startEchoServer();
  // A refusal must not harm the listener, so an ordinary tunnel is opened through the same proxy
  // afterwards.
  std::string head;
  int ok = connectVia("127.0.0.1:" + std::to_string(echo->port()), head);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  ::close(ok);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalProxySelfTest,
    ::testing::Values(
        SelfCase{"PlainToItself", "GET / HTTP/1.1\r\nHost: 127.0.0.1:PROXY\r\n\r\n"},
        SelfCase{"PlainToItselfByName", "GET / HTTP/1.1\r\nHost: localhost:PROXY\r\n\r\n"},
        SelfCase{"PlainToItselfByAnyAddress", "GET / HTTP/1.1\r\nHost: 0.0.0.0:PROXY\r\n\r\n"},
        SelfCase{"PlainToItselfByShortLoopback", "GET / HTTP/1.1\r\nHost: 127.1:PROXY\r\n\r\n"},
        SelfCase{"AbsoluteFormToItselfWithAnotherHost",
                 "GET http://127.0.0.1:PROXY/ HTTP/1.1\r\nHost: www.example.test\r\n\r\n"},
        SelfCase{"AbsoluteFormToItselfWithUserinfo",
                 "GET http://user@127.0.0.1:PROXY/x HTTP/1.1\r\nHost: www.example.test\r\n\r\n"},
        SelfCase{"PlainToTheApi", "POST /tun/config HTTP/1.1\r\nHost: 127.0.0.1:API\r\nContent-Length: 0\r\n\r\n"},
        SelfCase{"PlainToTheApiByName", "GET /tun/testme HTTP/1.1\r\nHost: localhost:API\r\n\r\n"},
        SelfCase{"AbsoluteFormToTheApi", "GET http://127.0.0.1:API/tun/testme HTTP/1.1\r\nHost: a.test\r\n\r\n"},
        // (An answered CONNECT keeps its connection unless asked not to.)
        SelfCase{"ConnectToItself",
                 "CONNECT 127.0.0.1:PROXY HTTP/1.1\r\nHost: 127.0.0.1:PROXY\r\nConnection: close\r\n\r\n"},
        SelfCase{"ConnectToItselfV4Mapped", "CONNECT [::ffff:127.0.0.1]:PROXY HTTP/1.1\r\nConnection: close\r\n\r\n"},
        SelfCase{"ConnectToTheApiByName",
                 "CONNECT localhost:API HTTP/1.1\r\nHost: localhost:API\r\nConnection: close\r\n\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The host of an absolute-form request is where it goes; the Host header
// sent on names that host, and the request carries the proxy's Via token
// behind any it had.
TEST_F(LocalProxyTest, AbsoluteFormAuthorityWinsOverHostAndViaIsAdded) {
  HttpStub web([](const std::string&) { return std::make_pair(200, std::string("page")); });
  // The Host header points at this second server, so any request it receives means that the header
  // was followed instead of the URL.
  HttpStub other([](const std::string&) { return std::make_pair(200, std::string("wrong host")); });
  auto proxy = start(std::make_shared<FixedPreHandler>(urlfilter::kActionTarget));
  int fd = connectLoopback(port);
  const std::string host = "127.0.0.1:" + std::to_string(web.port());
  sendAll(fd, "GET http://" + host + "/p?q HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(other.port()) +
                  "\r\nVia: 1.0 upstream-cache\r\n\r\n");
  const std::string answer = recvAll(fd);
  ::close(fd);
  EXPECT_NE(answer.find("page"), std::string::npos) << answer;
  EXPECT_TRUE(other.heads().empty());
  auto heads = web.heads();
  ASSERT_EQ(heads.size(), 1u);
  // Host comes directly behind the request line and carries the URL's authority, port included.
  EXPECT_TRUE(heads[0].starts_with("GET /p?q HTTP/1.1\r\nHost: " + host + "\r\n")) << heads[0];
  EXPECT_EQ(heads[0].find("Host: 127.0.0.1:" + std::to_string(other.port())), std::string::npos) << heads[0];
  EXPECT_NE(heads[0].find("Via: 1.0 upstream-cache\r\n"), std::string::npos) << heads[0];
  // Only the start of the token is compared. The earlier Via entry has to survive next to it.
  EXPECT_NE(heads[0].find("Via: 1.1 corvelwgs-"), std::string::npos) << heads[0];
}

// A request that comes back carrying the proxy's own Via token is a loop
// through some other hop: refused, so the loop ends after one round.
TEST_F(LocalProxyTest, ARequestCarryingItsOwnViaIsRefused) {
  // Atomic because the server's handler and the test body both use these two values, possibly from
  // different threads.
  std::atomic<int> reflected{0};
  // The reflector has to exist before the proxy starts, so it reads the port from here when a
  // connection arrives.
  std::atomic<uint16_t> proxyPort{0};
  // Sends whatever request it gets back to the proxy and relays the answer.
  ThreadServer reflector([&](int c) {
    std::string head = recvHead(c);
    ++reflected;
    int back = connectLoopback(proxyPort.load());
    if (back < 0) return;
    sendAll(back, head);
    sendAll(c, recvAll(back));
    ::close(back);
  });
  auto proxy = start(std::make_shared<FixedPreHandler>(urlfilter::kActionTarget));
  // Has to be set before the client sends its request, or the reflector would connect to port 0.
  proxyPort = port;
  int fd = connectLoopback(port);
  sendAll(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(reflector.port()) + "\r\n\r\n");
  const std::string answer = recvAll(fd);
  ::close(fd);
  // The refusal comes from the second pass: the proxy rejects the reflected request, and its 403
  // travels back through the reflector to the client.
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 403")) << answer;
  EXPECT_NE(answer.find("forwarding loop"), std::string::npos) << answer;
  // One visit means that the proxy stopped the loop when the request first came back, before
  // forwarding it again.
  EXPECT_EQ(reflected.load(), 1);
}

// A client that sends no complete head within the limit is closed.
TEST_F(LocalProxyTest, AnIdleClientIsClosedAfterTheHeadLimit) {
  // Short enough to keep the test quick. It has to be set before start, which copies the settings.
  settings.headTimeout = std::chrono::milliseconds(200);
  auto proxy = start(std::make_shared<FixedPreHandler>(urlfilter::kActionTarget));
  // The first client sends nothing and the second stops inside a header, so the limit covers the
  // whole head and not just the wait for the first byte.
  for (std::string partial : {"", "CONNECT a.test:443 HTTP/1.1\r\nHost: a"}) {
    int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);
    sendAll(fd, partial);
    // recv returns 0 for an orderly close and -1 for an error or its own timeout, so comparing
    // with 0 tells the proxy's close from a mere lack of data.
    char c;
    // The socket's own receive limit (10 s) is far above the head limit.
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0) << "closed by the proxy, for \"" << partial << "\"";
    ::close(fd);
  }
}

// While the most connections allowed are still sending their heads, the
// listener waits; a slot freed lets the next one in.
TEST_F(LocalProxyTest, ConnectionsInTheirHeadPhaseAreBounded) {
  LogCapture logs;
  settings.maxHeaderPhase = 2;
  // With a limit of an hour, no slot can come free through a timeout during the test. Only the
  // close of idle1 can let the next client in.
  settings.headTimeout = std::chrono::hours(1);
  auto echo = startEchoServer();
  auto proxy = start(std::make_shared<FixedPreHandler>(urlfilter::kActionTarget));
  // These two send nothing and so fill both slots of the head phase.
  int idle1 = connectLoopback(port), idle2 = connectLoopback(port);
  ASSERT_GE(idle1, 0);
  ASSERT_GE(idle2, 0);
  // The connect succeeds although the proxy does not accept yet, because the kernel completes
  // connections for the listen queue.
  int next = connectLoopback(port);  // waits in the listen queue
  ASSERT_GE(next, 0);
  const std::string target = "127.0.0.1:" + std::to_string(echo->port());
  sendAll(next, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
  // The message proves that the limit was reached before a slot is freed. Without this wait, next
  // might be served without ever having been held back.
  ASSERT_TRUE(logs.waitFor("2 connections are still sending a request; accepting waits"));
  ::close(idle1);
  EXPECT_TRUE(recvHead(next).starts_with("HTTP/1.1 200"));
  ::close(next);
  ::close(idle2);
}

// The agent leg has limits: the handshake, and the answer to the CONNECT.
struct AgentLimitCase {
  const char* name;
  bool tls;  // false: the agent never starts TLS
  // Differs between the cases, so the test can tell which of the two limits ended the wait.
  std::string body;
};

class LocalProxyAgentLimitTest : public LocalProxyTest, public ::testing::WithParamInterface<AgentLimitCase> {};

TEST_P(LocalProxyAgentLimitTest, ASilentAgentGets502AndIsClosed) {
  SilentAgent agent(GetParam().tls);
  // Both limits are set in both cases. Which one runs out depends on how far the agent goes.
  settings.agentDialTimeout = std::chrono::milliseconds(300);
  settings.agentAnswerTimeout = std::chrono::milliseconds(300);
  auto proxy = start(std::make_shared<FixedPreHandler>(urlfilter::kActionChain), agent.address(), agent.roots());
  std::string head;
  int fd = connectVia("www.example.test:443", head);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 502")) << head;
  ::shutdown(fd, SHUT_WR);
  EXPECT_NE(recvAll(fd).find(GetParam().body), std::string::npos);
  ::close(fd);
  // The client's answer may arrive before the agent notices the close, so the agent's side is
  // awaited before it is judged.
  ASSERT_TRUE(agent.waitEnded(1));
  // Without TLS the agent has no request to show, so the expected head is empty. With TLS the
  // CONNECT arrived and only the answer was missing.
  EXPECT_TRUE(agent.closedByProxy(GetParam().tls ? "CONNECT www.example.test:443" : ""))
      << "the proxy closed the agent connection";
}

// A handshake that stalls is reported like a failed dial, while a missing answer to the CONNECT
// has a message of its own.
INSTANTIATE_TEST_SUITE_P(Cases, LocalProxyAgentLimitTest,
                         ::testing::Values(AgentLimitCase{"NoHandshake", false, "swg agent (localhost) is unreachable"},
                                           AgentLimitCase{"NoAnswer", true, "swg agent did not answer in time"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A client that leaves while the agent has not answered yet ends the agent
// leg at once, long before the agent's time is up.
TEST_F(LocalProxyTest, AClientLeavingWhileTheAgentWaitsEndsTheAgentLeg) {
  SilentAgent agent(true);
  // The agent's own limit is far out of reach, so a close seen by the agent has to come from the
  // client leaving.
  settings.agentAnswerTimeout = std::chrono::hours(1);
  auto proxy = start(std::make_shared<FixedPreHandler>(urlfilter::kActionChain), agent.address(), agent.roots());
  int fd = connectLoopback(port);
  ASSERT_GE(fd, 0);
  sendAll(fd, "CONNECT www.example.test:443 HTTP/1.1\r\nHost: www.example.test:443\r\n\r\n");
  // The agent got the CONNECT: the leg waits for its answer.
  ASSERT_TRUE(agent.waitHead("CONNECT www.example.test:443"));
  ::close(fd);
  // Closing the client socket is the only event since the agent received the CONNECT, so the proxy
  // has to watch the client while it waits for the agent.
  EXPECT_TRUE(agent.closedByProxy("CONNECT www.example.test:443")) << "the proxy closed the agent connection";
}

// The token goes only to an agent whose certificate chains to the trusted
// roots and names the agent's host: the handshake fails before any CONNECT.
struct UntrustedAgentCase {
  const char* name;
  // When set, the proxy is given the roots of a different agent.
  bool trustOtherRoot;  // the agent's certificate does not chain to the roots
  std::string san;      // the names in the agent's certificate
};

class LocalProxyUntrustedAgentTest : public LocalProxyTest, public ::testing::WithParamInterface<UntrustedAgentCase> {};

TEST_P(LocalProxyUntrustedAgentTest, TheTokenIsNeverSent) {
  const auto& c = GetParam();
  // No connection goes to the second agent. It only lends its roots, which did not issue the first
  // agent's certificate.
  SilentAgent agent(true, c.san), stranger(true);
  auto proxy = start(std::make_shared<FixedPreHandler>(urlfilter::kActionChain), agent.address(),
                     c.trustOtherRoot ? stranger.roots() : agent.roots());
  std::string head;
  int fd = connectVia("www.example.test:443", head);
  // The client gets the same 502 and the same text as for an agent that cannot be reached, so a
  // certificate failure does not show in the answer.
  EXPECT_TRUE(head.starts_with("HTTP/1.1 502")) << head;
  ::shutdown(fd, SHUT_WR);
  EXPECT_NE(recvAll(fd).find("swg agent (localhost) is unreachable"), std::string::npos);
  ::close(fd);
  // An empty list of heads proves something only once the connection is over. Checked earlier, a
  // CONNECT could still be on its way.
  ASSERT_TRUE(agent.waitEnded(1));
  EXPECT_TRUE(agent.heads().empty()) << "a CONNECT (and the token) reached the agent";
}

// Each case breaks one condition and keeps the other: first the right name under a foreign root,
// then a trusted root with the wrong name. Dropping either check in the proxy would make one of
// them fail.
INSTANTIATE_TEST_SUITE_P(Cases, LocalProxyUntrustedAgentTest,
                         ::testing::Values(UntrustedAgentCase{"UntrustedCertificate", true, "DNS:localhost"},
                                           UntrustedAgentCase{"CertificateForAnotherName", false, "DNS:other.test"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

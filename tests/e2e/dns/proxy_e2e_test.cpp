// The DNS proxy between real clients (dig, kdig) and real upstreams
// (dnsmasq; stunnel for DNS over TLS).
#include <gtest/gtest.h>

#include "dns/proxy.h"
#include "support/dns_e2e.h"
#include "support/dns_proxy_fixture.h"
#include "support/requirements.h"
#include "support/runtime.h"

namespace {

using namespace dns;
using namespace std::chrono_literals;
using namespace testsupport;

// IPv6 answers only outside "nov6.test".
class SuffixIpv6 : public Ipv6Service {
 public:
  bool IsEnabled(const std::string& domain) override {
    // The suffix ".nov6.test" has 10 characters, so the size check asks for at least one character
    // before it. "host.nov6.test" (14) gives false; "xnov6.test" gives true because the dot is
    // missing.
    return !(domain == "nov6.test" || (domain.size() > 10 && domain.ends_with(".nov6.test")));
  }
};

const char* kZone =
    "host-record=target.test,192.0.2.10\n"
    "cname=alias.test,target.test\n"
    "address=/wild.test/192.0.2.20\n"
    "address=/nov6.test/192.0.2.30\n"
    "address=/nov6.test/2001:db8::30\n"
    "address=/blocked.test/\n"
    "log-queries\n";

// Each test gets a fresh dnsmasq but starts its own proxy, as a local of the test body. The proxy
// therefore goes away before upstream_ and cap_ are destroyed.
class ProxyE2E : public RuntimeTest {
 protected:
  void SetUp() override {
    dnsmasqPath_ = findProgram("dnsmasq");
    digPath_ = findProgram("dig");
    kdigPath_ = findProgram("kdig");
    // Only dnsmasq is needed by every test here. Tests that run dig or kdig check for them first,
    // because dig() dereferences digPath_.
    if (!dnsmasqPath_) SKIP_UNPROVIDED("dnsmasq is not installed");
    upstream_ = std::make_unique<Dnsmasq>(*dnsmasqPath_, freeDnsPort(), kZone);
    ASSERT_TRUE(waitForDns(rt, upstream_->addr())) << "dnsmasq did not come up: " << upstream_->child().stderrText();
  }

  // A proxy on a port free for both transports, forwarding to `servers`.
  std::unique_ptr<RunningProxy> startProxy(std::vector<std::string> servers, std::chrono::milliseconds timeout = 2s) {
    auto cfg = fastProxyConfig(cap_, rt, timeout);
    // Kept in port_ because dig() aims at it: a test must call startProxy() before dig().
    port_ = freeDnsPort();
    cfg.listenAddress = "127.0.0.1:" + std::to_string(port_);
    cfg.ipv6Handler = std::make_shared<SuffixIpv6>();
    cfg.connectorService = std::make_shared<TestConnector>(std::move(servers));
    cfg.tryOnce = true;
    auto p = std::make_unique<RunningProxy>(cfg);
    // EXPECT and not ASSERT, since gtest's fatal assertions cannot stand in a function that
    // returns a value.
    EXPECT_TRUE(p->listenStatus()) << p->listenStatus().error().text();
    return p;
  }

  // Runs a client program and returns its standard output.
  std::string run(const std::string& program, std::vector<std::string> args) {
    Child c(program, args, {});
    // Only -1 counts as a failure. Other exit codes pass, because dig exits with an error when no
    // server replies and the timeout test still needs its output.
    int rc = c.wait(20s);
    EXPECT_NE(rc, -1) << program << " did not finish";
    return c.stdoutText();
  }
  std::string dig(std::vector<std::string> args) {
    args.insert(args.begin(), {"@127.0.0.1", "-p", std::to_string(port_)});
    return run(*digPath_, args);
  }

  DnsLogCapture cap_;
  std::optional<std::string> dnsmasqPath_, digPath_, kdigPath_;
  std::unique_ptr<Dnsmasq> upstream_;
  uint16_t port_ = 0;
};

TEST_F(ProxyE2E, DigOverUdpAndKdigOverTcpGetTheUpstreamAnswer) {
  if (!digPath_ || !kdigPath_) SKIP_UNPROVIDED("dig or kdig is not installed");
  auto p = startProxy({upstream_->addr()});
  // +short prints the record data alone, so the whole output can be compared.
  EXPECT_EQ(dig({"wild.test", "A", "+short", "+notcp"}), "192.0.2.20\n");
  std::string out = run(*kdigPath_, {"@127.0.0.1", "-p", std::to_string(port_), "+tcp", "+short", "www.wild.test", "A"});
  EXPECT_EQ(out, "192.0.2.20\n");
  // The answers look the same over either transport; these log lines show that both listeners took
  // part.
  EXPECT_TRUE(cap_.waitFor("tcp handler is handling dns request"));
  EXPECT_TRUE(cap_.waitFor("udp handler is handling dns request"));
}

TEST_F(ProxyE2E, CnameChainReachesDigAsOneARecordOfTheAskedName) {
  if (!digPath_) SKIP_UNPROVIDED("dig is not installed");
  auto p = startProxy({upstream_->addr()});
  std::string out = dig({"alias.test", "A", "+noall", "+answer"});
  EXPECT_EQ(out.find("CNAME"), std::string::npos) << out;
  EXPECT_NE(out.find("alias.test."), std::string::npos) << out;
  EXPECT_NE(out.find("192.0.2.10"), std::string::npos) << out;
  // +noall +answer prints one line per record, so the number of line ends is the number of
  // records.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  // Directly from dnsmasq the same question has two records.
  std::string direct = run(*digPath_, {"@127.0.0.1", "-p", std::to_string(upstream_->port()), "alias.test", "A",
                                       "+noall", "+answer"});
  // The control: dnsmasq itself does send the CNAME, so its absence above is the proxy's doing.
  EXPECT_NE(direct.find("CNAME"), std::string::npos) << direct;
}

TEST_F(ProxyE2E, AaaaRefusedByPolicyIsNoDataWithSoaAndNeverForwarded) {
  if (!digPath_) SKIP_UNPROVIDED("dig is not installed");
  auto p = startProxy({upstream_->addr()});
  std::string out = dig({"host.nov6.test", "AAAA"});
  EXPECT_NE(out.find("status: NOERROR"), std::string::npos) << out;
  EXPECT_NE(out.find("ANSWER: 0, AUTHORITY: 1"), std::string::npos) << out;
  // The first number is the record's TTL and the last the SOA minimum. A resolver caches the
  // negative answer for the smaller of the two, here 10 seconds.
  EXPECT_NE(out.find("\t10\tIN\tSOA\tnegative-cache.dnsproxy.invalid. hostmaster.host.nov6.test. 1 3600 600 86400 3600"),
            std::string::npos)
      << out;
  // An A query for the same name is forwarded; the AAAA one never was.
  EXPECT_EQ(dig({"host.nov6.test", "A", "+short"}), "192.0.2.30\n");
  std::string log = upstream_->child().stderrText();
  // This line proves that queries are logged at all; without it, the missing AAAA line below would
  // prove nothing.
  EXPECT_NE(log.find("query[A] host.nov6.test"), std::string::npos) << log;
  EXPECT_EQ(log.find("query[AAAA] host.nov6.test"), std::string::npos) << log;
}

TEST_F(ProxyE2E, TimedOutUpstreamGivesUdpNoReplyAndTcpNxdomain) {
  if (!digPath_) SKIP_UNPROVIDED("dig is not installed");
  // The empty scripted reply stands for a server that takes the query and never answers.
  DnsFakeUpstream dead([](const Message&, int) { return DnsScriptReply{}; });
  auto p = startProxy({dead.addr()}, 100ms);
  // One try of 2 s against an upstream timeout of 100 ms: dig outlasts a single upstream attempt
  // by far, so its own timeout means that the proxy sent nothing.
  std::string udp = dig({"slow.test", "A", "+tries=1", "+time=2"});
  EXPECT_NE(udp.find("timed out"), std::string::npos) << udp;
  std::string tcp = dig({"slow.test", "A", "+tcp", "+tries=1", "+time=3"});
  EXPECT_NE(tcp.find("status: NXDOMAIN"), std::string::npos) << tcp;
}

TEST_F(ProxyE2E, NxdomainFromDnsmasqIsKeptWhileAnotherServerTimesOut) {
  DnsFakeUpstream dead([](const Message&, int) { return DnsScriptReply{}; });
  ClientSettings cs;
  cs.net = "udp";
  // The limits hold for both servers: the silent one costs 60 ms a try, and dnsmasq must answer
  // within the same time.
  cs.dialTimeout = cs.readTimeout = cs.writeTimeout = 60ms;
  Client client(cs, rt);
  UpstreamSettings us;
  us.backoffBase = 5ms;
  us.jitterSpan = 10ms;
  us.mainLog = cap_.logger().get();
  Message q;
  q.hdr.id = 321;
  q.SetQuestion("x.blocked.test.", TypeA);
  // Called directly, without a proxy in between, so that the result and the number of tries can be
  // checked.
  auto r = QueryUpstreamInParallel(*cap_.logger(), &q, {upstream_->addr(), dead.addr()}, &client, false, us);
  ASSERT_FALSE(r.err) << r.err->text();
  ASSERT_TRUE(r.msg);
  EXPECT_EQ(r.msg->hdr.rcode, RcodeNameError);
  // All retries were used up on the silent server, so the NXDOMAIN did not end the query early; it
  // was saved and returned once nothing better came.
  EXPECT_EQ(dead.count(), MaxRetries);
  EXPECT_TRUE(cap_.waitFor("returning saved non-success response, requestID:321"));
}

// DNS over TLS: stunnel terminates TLS in front of dnsmasq's TCP service.
class DotE2E : public ProxyE2E {
 protected:
  void SetUp() override {
    ProxyE2E::SetUp();
    // A skip or fatal failure in the base SetUp() returns from that function only, so it has to be
    // checked again here.
    if (IsSkipped() || HasFatalFailure()) return;
    auto stunnel = findProgram("stunnel4");
    if (!stunnel) stunnel = findProgram("stunnel");
    auto openssl = findProgram("openssl");
    if (!stunnel || !openssl) SKIP_UNPROVIDED("stunnel or openssl is not installed");
    ASSERT_TRUE(makeCert(*openssl, dir_.path(), "dns.test"));
    // The port is chosen once and kept, so a restarted stunnel is found at the same address. It
    // must be set, like stunnelPath_, before startStunnel() reads it.
    dotPort_ = freeDnsPort();
    stunnelPath_ = *stunnel;
    startStunnel();
  }
  // Also used to restart: the old process is dropped first, which frees the port and ends its
  // connections. The new child has its own log, so accepted() starts counting afresh.
  void startStunnel() {
    stunnel_.reset();
    writeText(dir_.path() / "stunnel.conf",
              "foreground = yes\npid =\ndebug = info\n[dot]\naccept = 127.0.0.1:" + std::to_string(dotPort_) +
                  "\nconnect = " + upstream_->addr() + "\ncert = " + (dir_.path() / "cert.pem").string() +
                  "\nkey = " + (dir_.path() / "key.pem").string() + "\n");
    stunnel_ = std::make_unique<Child>(stunnelPath_, std::vector<std::string>{(dir_.path() / "stunnel.conf").string()},
                                       std::map<std::string, std::string>{});
    ASSERT_TRUE(waitForTcp(dotPort_)) << stunnel_->stderrText();
  }
  // Connections stunnel accepted, from its log (waitForTcp's probe included).
  int accepted() const {
    std::string log = stunnel_->stderrText() + stunnel_->stdoutText();
    int n = 0;
    for (size_t at = log.find("accepted connection"); at != std::string::npos; at = log.find("accepted connection", at + 1))
      ++n;
    return n;
  }
  Client dotClient(const std::string& serverName) {
    ClientSettings cs;
    cs.net = "tcp-tls";
    cs.udpSize = 1232;
    cs.tlsServerName = serverName;
    // The server's own certificate serves as the trusted root, so in the wrong-name test only the
    // name is at odds.
    cs.tlsCaFile = (dir_.path() / "cert.pem").string();
    cs.dialTimeout = cs.readTimeout = cs.writeTimeout = 3s;
    return Client(cs, rt);
  }
  std::string dotAddr() const { return "127.0.0.1:" + std::to_string(dotPort_); }

  TempDir dir_;
  uint16_t dotPort_ = 0;
  std::string stunnelPath_;
  std::unique_ptr<Child> stunnel_;
};

TEST_F(DotE2E, ExchangeOverTlsWithTheServerName) {
  Client c = dotClient("dns.test");
  Message q;
  q.hdr.id = 55;
  q.SetQuestion("wild.test.", TypeA);
  q.extra.push_back(makeOPT(1232));
  auto r = c.Exchange(q, dotAddr());
  ASSERT_FALSE(r.err) << r.err->text();
  ASSERT_EQ(r.msg->answer.size(), 1u);
  EXPECT_EQ(r.msg->answer[0].as<A>()->addr, (std::array<uint8_t, 4>{192, 0, 2, 20}));
  // The same client again, now through the parallel query path, whose log names the protocol.
  auto viaParallel = QueryUpstreamInParallel(*cap_.logger(), &q, {dotAddr()}, &c, true);
  ASSERT_FALSE(viaParallel.err) << viaParallel.err->text();
  EXPECT_TRUE(cap_.waitFor("protocol:tcp-tls"));
}

TEST_F(DotE2E, WrongServerNameFailsVerification) {
  Client c = dotClient("other.test");
  Message q;
  q.hdr.id = 56;
  q.SetQuestion("wild.test.", TypeA);
  auto r = c.Exchange(q, dotAddr());
  ASSERT_TRUE(r.err);
  EXPECT_FALSE(r.msg);
  // The name is checked during the handshake, so the error comes from dialing, before a query is
  // sent.
  EXPECT_NE(r.err->text().find("dial tcp-tls"), std::string::npos) << r.err->text();
}

// A TLS handshake per query would cost more than the query: exchanges in a
// row share one connection, and one the server dropped is replaced.
TEST_F(DotE2E, ExchangesReuseTheConnectionAndReplaceADroppedOne) {
  Client c = dotClient("dns.test");
  auto ask = [&](uint16_t id) {
    Message q;
    q.hdr.id = id;
    q.SetQuestion("wild.test.", TypeA);
    return c.Exchange(q, dotAddr());
  };
  auto r = ask(60);
  ASSERT_FALSE(r.err) << r.err->text();
  // Taken after the first exchange, so it already includes the readiness probe and the connection
  // to be shared; only a later increase matters.
  const int before = accepted();
  // Five more queries, 61 to 65, with distinct IDs, so a reply left over from an earlier query on
  // the shared connection would be noticed.
  for (uint16_t id = 61; id < 66; ++id) {
    auto again = ask(id);
    ASSERT_FALSE(again.err) << again.err->text();
    EXPECT_EQ(again.msg->hdr.id, id);
  }
  EXPECT_EQ(accepted(), before) << "no new connection for the queries that followed";

  // The server goes away and comes back: the idle connection is dead.
  startStunnel();
  // A single call must succeed: the client has to notice the dead connection and dial again by
  // itself, without showing the caller an error.
  auto after = ask(70);
  ASSERT_FALSE(after.err) << after.err->text();
  EXPECT_EQ(after.msg->hdr.id, 70);
}

}  // namespace

/*
 * Exercises the DNS proxy from its reply helpers up to its start and stop. Some tests call
 * HandleUDP and HandleTCP directly with a CapturingWriter and inspect what was written; others
 * bind loopback sockets and ask through a real client. Each builds a config, swaps in recording
 * test handlers for the stages under study, and checks reply, upstream count and captured log
 * together. The stages are tried in order: local and filter-bypass servers, the IPv6 policy, then
 * later sources such as the connector. Handlers are shared with proxy threads, so tests read their
 * records under the handler's lock or once the proxy is done with them.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "dns/proxy.h"
#include "support/dns_proxy_fixture.h"
#include "support/runtime.h"

namespace {

using namespace dns;
using namespace std::chrono_literals;
using namespace testsupport;
using DnsProxyQueryPath = RuntimeTest;
using DnsProxyServing = RuntimeTest;
using DnsProxyLifecycle = RuntimeTest;

// The default id 777 is also part of the expected log lines ("requestID:777") and of the reply
// checks, so changing it here breaks those tests. Tests that must tell two queries apart pass
// their own id.
Message query(const std::string& name, uint16_t type = TypeA, uint16_t id = 777) {
  Message q;
  q.hdr.id = id;
  q.SetQuestion(name, type);
  return q;
}

// One timeout serves dialling, reading and writing alike. Tests that expect silence pass a short
// one, because they have to wait it out; tests that hold back an answer pass a longer one so the
// client does not give up first.
ClientPtr testClient(const net::RuntimePtr& rt, const std::string& net, std::chrono::milliseconds timeout = 2s) {
  ClientSettings s;
  s.net = net;
  s.udpSize = 4096;
  s.dialTimeout = s.readTimeout = s.writeTimeout = timeout;
  return std::make_shared<const Client>(s, rt);
}

// The script answers whatever type was asked with a single A record, owned by the asked name and
// with TTL 60. The address is captured by value because the script outlives this call.
DnsFakeUpstream::Script answerA(std::array<uint8_t, 4> ip) {
  return [ip](const Message& req, int) {
    return DnsScriptReply{DnsFakeUpstream::reply(req, RcodeSuccess, {makeA(req.question[0].name, 60, ip)})};
  };
}

// ---- GenEmptyMsg and modifyDNSResponse -------------------------------------

TEST(GenEmptyMsg, NoDataReplyWithOneSoa) {
  // An empty qname stands for a request with no question section at all, which is different from
  // asking for the root name ".".
  struct Case {
    std::optional<std::string> qname;
    std::string owner, mbox;
  };
  // The mailbox is "hostmaster." put before the asked name, so "v6.example." gives
  // "hostmaster.v6.example.". The root must not yield a doubled dot: "." gives "hostmaster.", and
  // so does a request without a question, whose SOA owner is then the empty string.
  std::vector<Case> cases = {
      {"v6.example.", "v6.example.", "hostmaster.v6.example."},
      {".", ".", "hostmaster."},
      {std::nullopt, "", "hostmaster."},
  };
  for (const auto& c : cases) {
    Message req;
    req.hdr.id = 99;
    req.hdr.recursionDesired = true;
    req.hdr.checkingDisabled = true;
    if (c.qname) req.question.push_back({*c.qname, TypeAAAA, ClassINET});
    // The 600 comes back only as the SOA's retry field. The record's own TTL is 10 regardless, so
    // clients keep the negative answer briefly.
    Message m = GenEmptyMsg(req, RcodeSuccess, 600, "ncache.test.");
    EXPECT_EQ(m.hdr.id, 99);
    EXPECT_TRUE(m.hdr.response);
    EXPECT_TRUE(m.hdr.recursionAvailable);
    EXPECT_TRUE(m.hdr.recursionDesired);
    EXPECT_TRUE(m.hdr.checkingDisabled);
    EXPECT_EQ(m.question.size(), c.qname ? 1u : 0u);
    EXPECT_TRUE(m.answer.empty());
    // Stops the test when the count is wrong, since the lines below index ns[0].
    ASSERT_EQ(m.ns.size(), 1u);
    EXPECT_EQ(m.ns[0].hdr.name, c.owner);
    EXPECT_EQ(m.ns[0].hdr.ttl, 10u);
    EXPECT_EQ(m.ns[0].hdr.cls, ClassINET);
    const SOA* soa = m.ns[0].as<SOA>();
    ASSERT_NE(soa, nullptr);
    EXPECT_EQ(soa->ns, "ncache.test.");
    EXPECT_EQ(soa->mbox, c.mbox);
    EXPECT_EQ(soa->serial, 1u);
    EXPECT_EQ(soa->refresh, 3600u);
    EXPECT_EQ(soa->retry, 600u);
    EXPECT_EQ(soa->expire, 86400u);
    EXPECT_EQ(soa->minttl, 3600u);
    // Pack returns an error that is false on success. Packing also covers the odd case of an SOA
    // with an empty owner name, which must still encode to wire form.
    Bytes w;
    EXPECT_FALSE(Pack(m, w));
  }
}

// The rewrite drops the CNAMEs and gives the first address record the asked name, so a client sees
// a direct answer. It applies only to an A question whose answer starts a chain and ends in
// addresses; in the other cases the function returns false and the answer must be left exactly as
// it was.
TEST(ModifyDnsResponse, CnameChainBecomesTheAskedName) {
  DnsLogCapture cap;
  std::array<uint8_t, 16> v6{0x20, 0x01};
  struct Case {
    const char* what;
    uint16_t qtype;
    std::vector<RR> answer;
    bool ipv6;
    bool tsig;
    bool changed;
    std::vector<std::string> want;  // owner + type of each remaining record
  };
  // Only the first address record is renamed: with IPv6 on, the chain ask to real with one A and
  // one AAAA becomes "ask.example. A" followed by "real.example. AAAA". With IPv6 off the AAAA is
  // removed as well, leaving one record.
  std::vector<Case> cases = {
      {"cname then a", TypeA,
       {makeCNAME("ask.example.", 5, "real.example."), makeA("real.example.", 5, {1, 2, 3, 4})}, false, false, true,
       {"ask.example. A"}},
      {"aaaa dropped without ipv6", TypeA,
       {makeCNAME("ask.example.", 5, "real.example."), makeA("real.example.", 5, {1, 2, 3, 4}),
        makeAAAA("real.example.", 5, v6)},
       false, false, true, {"ask.example. A"}},
      {"aaaa kept with ipv6", TypeA,
       {makeCNAME("ask.example.", 5, "real.example."), makeA("real.example.", 5, {1, 2, 3, 4}),
        makeAAAA("real.example.", 5, v6)},
       true, false, true, {"ask.example. A", "real.example. AAAA"}},
      {"single record", TypeA, {makeA("real.example.", 5, {1, 2, 3, 4})}, false, false, false, {"real.example. A"}},
      {"only cnames", TypeA,
       {makeCNAME("ask.example.", 5, "b.example."), makeCNAME("b.example.", 5, "c.example.")}, false, false, false,
       {"ask.example. CNAME", "b.example. CNAME"}},
      {"other question type", TypeAAAA,
       {makeCNAME("ask.example.", 5, "real.example."), makeA("real.example.", 5, {1, 2, 3, 4})}, false, false, false,
       {"ask.example. CNAME", "real.example. A"}},
      {"tsig signed", TypeA,
       {makeCNAME("ask.example.", 5, "real.example."), makeA("real.example.", 5, {1, 2, 3, 4})}, false, true, false,
       {"ask.example. CNAME", "real.example. A"}},
  };
  for (auto& c : cases) {
    Message m;
    m.question.push_back({"ask.example.", c.qtype, ClassINET});
    m.answer = c.answer;
    // A TSIG record signs the whole message, so altering the answers would invalidate the
    // signature. One in the additional section is enough to turn the rewrite off; its contents are
    // not looked at here.
    if (c.tsig) m.extra.push_back(RR{RRHeader{"k.", TypeTSIG, 255, 0}, Opaque{{0}}});
    EXPECT_EQ(modifyDNSResponse(&m, c.ipv6, *cap.logger()), c.changed) << c.what;
    std::vector<std::string> got;
    // Owner and type are joined into one string, so a single comparison checks the number of
    // records, their order, their names and their kinds.
    for (const auto& rr : m.answer) got.push_back(rr.hdr.name + " " + typeText(rr.hdr.type));
    EXPECT_EQ(got, c.want) << c.what;
  }
  // A null message is accepted and reported as unchanged.
  EXPECT_FALSE(modifyDNSResponse(nullptr, false, *cap.logger()));
  EXPECT_TRUE(cap.waitFor("DNS updated answer records:[ask.example.\t5\tIN\tA\t1.2.3.4]"));
}

// ---- the query path, in process ---------------------------------------------

TEST_F(DnsProxyQueryPath, AaaaRefusedByPolicyGetsSoaWithoutUpstreamQuery) {
  DnsLogCapture cap;
  DnsFakeUpstream up(answerA({1, 1, 1, 1}));
  auto cfg = fastProxyConfig(cap, rt);
  cfg.ipv6Handler = std::make_shared<TestIpv6>(false);
  // The connector offers a working upstream on purpose. Without it, a query count of zero would
  // prove nothing about the policy having ended the path first.
  cfg.connectorService = std::make_shared<TestConnector>(std::vector<std::string>{up.addr()});
  auto post = std::make_shared<TestPost>();
  cfg.postDnsHandler = post;
  DnsProxy proxy(cfg);
  CapturingWriter w;
  Message q = query("v6only.example.", TypeAAAA);
  proxy.HandleUDP(w, q);
  // The handler is called on this thread and has written its reply by the time it returns, so the
  // result is checked without waiting.
  ASSERT_EQ(w.written.size(), 1u);
  const Message& a = w.written[0];
  EXPECT_EQ(a.hdr.rcode, RcodeSuccess);
  EXPECT_TRUE(a.answer.empty());
  ASSERT_EQ(a.ns.size(), 1u);
  EXPECT_EQ(a.ns[0].hdr.ttl, 10u);
  EXPECT_EQ(a.ns[0].as<SOA>()->retry, 600u);
  EXPECT_EQ(a.ns[0].as<SOA>()->ns, DefaultNegativeCacheNameServer);
  EXPECT_EQ(up.count(), 0);
  // The domain is logged without its trailing dot although the question was asked with one.
  EXPECT_TRUE(cap.waitFor("ipv6 is not enabled, returning SOA response: requestID:777, domain:v6only.example"));
}

// Handlers get the name with one trailing dot removed and its letter case kept: "Host.Example."
// becomes "Host.Example", while "host.example" passes through as it is. Both the IPv6 policy and
// the connector must see the same form.
TEST_F(DnsProxyQueryPath, TrailingDotRemovedOnceBeforeHandlers) {
  DnsLogCapture cap;
  auto cfg = fastProxyConfig(cap, rt);
  auto v6 = std::make_shared<TestIpv6>(true);
  // An empty server list is enough here, because the test only reads the arguments the connector
  // was called with.
  auto conn = std::make_shared<TestConnector>(std::vector<std::string>{});
  cfg.ipv6Handler = v6;
  cfg.connectorService = conn;
  DnsProxy proxy(cfg);
  for (std::string name : {"Host.Example.", "host.example"}) {
    CapturingWriter w;
    Message q = query(name);
    proxy.HandleTCP(w, q);
  }
  EXPECT_EQ(conn->domains, (std::vector<std::string>{"Host.Example", "host.example"}));
  EXPECT_EQ(v6->asked, conn->domains);
  // The connector is given the client's IP address alone, without the port.
  EXPECT_EQ(conn->clients, (std::vector<std::string>{"127.0.0.1", "127.0.0.1"}));
}

// With no source of name servers configured, the client still gets a successful reply that echoes
// its question. Unlike the refusal by the IPv6 policy, this one carries no SOA.
TEST_F(DnsProxyQueryPath, NothingToAskGivesTheEmptyReply) {
  DnsLogCapture cap;
  auto cfg = fastProxyConfig(cap, rt);
  cfg.ipv6Handler = std::make_shared<TestIpv6>(true);
  DnsProxy proxy(cfg);
  CapturingWriter w;
  Message q = query("nowhere.example.");
  proxy.HandleUDP(w, q);
  ASSERT_EQ(w.written.size(), 1u);
  EXPECT_TRUE(w.written[0].hdr.response);
  EXPECT_EQ(w.written[0].hdr.id, 777);
  EXPECT_EQ(w.written[0].hdr.rcode, RcodeSuccess);
  EXPECT_EQ(w.written[0].question.size(), 1u);
  EXPECT_TRUE(w.written[0].answer.empty() && w.written[0].ns.empty() && w.written[0].extra.empty());
  EXPECT_TRUE(cap.waitFor("name server not set, failed to resolve, requestID:777, domain:nowhere.example"));
}

// Errors raised by a handler, or by an unusable client address, end in an NXDOMAIN reply carrying
// the query's id, rather than in silence. Each case makes exactly one thing fail.
TEST_F(DnsProxyQueryPath, HandlerErrorsBecomeNxdomain) {
  DnsLogCapture cap;
  enum Fails { None, Connector, LocalServers, FilterBypass, PrivateResolver };
  struct Case {
    const char* what;
    std::string remote;
    Fails fails;
    std::string logged;
  };
  std::vector<Case> cases = {
      {"connector error", "127.0.0.1:5555", Connector, "connector failed"},
      {"no remote address", "", None, "no remote address found in dns query"},
      {"bad remote address", "garbage", None, "unable to parse remote client address garbage"},
      // Before the client's address is looked at, so a good one changes nothing.
      {"local name servers error", "127.0.0.1:5555", LocalServers, "err:local name servers failed"},
      {"filter bypass error", "127.0.0.1:5555", FilterBypass, "err:filter bypass failed"},
      {"private resolver error", "127.0.0.1:5555", PrivateResolver, "err:private resolver failed"},
  };
  for (const auto& c : cases) {
    // The log capture is shared by all cases, which works because each expected text is different
    // and cannot be matched by an earlier case's line.
    auto cfg = fastProxyConfig(cap, rt);
    cfg.ipv6Handler = std::make_shared<TestIpv6>(true);
    auto conn = std::make_shared<TestConnector>(std::vector<std::string>{"127.0.0.1:1"});
    conn->fail = c.fails == Connector;
    cfg.connectorService = conn;
    // Provider and resolver are installed in every case. When their failure flags are off they
    // have nothing to offer, so the query passes on to the next stage; the connector case depends
    // on that.
    auto provider = std::make_shared<TestProvider>();
    provider->localFails = c.fails == LocalServers;
    provider->skipFails = c.fails == FilterBypass;
    cfg.preDnsFilterNameServerProvider = provider;
    auto resolver = std::make_shared<TestResolver>();
    resolver->fails = c.fails == PrivateResolver;
    cfg.privateDnsResolver = resolver;
    DnsProxy proxy(cfg);
    CapturingWriter w(c.remote);
    Message q = query("err.example.");
    proxy.HandleUDP(w, q);
    ASSERT_EQ(w.written.size(), 1u) << c.what;
    EXPECT_EQ(w.written[0].hdr.rcode, RcodeNameError) << c.what;
    EXPECT_EQ(w.written[0].hdr.id, 777) << c.what;
    EXPECT_TRUE(w.written[0].hdr.recursionDesired) << c.what;
    EXPECT_TRUE(cap.waitFor(c.logged)) << c.what;
    // These three stages run before the connector is asked, so a failure there must leave its list
    // of seen domains empty. The remaining cases make no such claim.
    if (c.fails == LocalServers || c.fails == FilterBypass || c.fails == PrivateResolver) {
      EXPECT_TRUE(conn->domains.empty()) << c.what << ": the path ended before the connector";
    }
  }
}

// The local and filter-bypass name servers come before the IPv6 policy: an
// AAAA question they take is asked and answered even where IPv6 is off, and
// only the local servers' answers stay away from the post handler.
TEST_F(DnsProxyQueryPath, LocalAndBypassServersAnswerAaaaWhateverTheIpv6Policy) {
  DnsLogCapture cap;
  const std::array<uint8_t, 16> v6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53};
  DnsFakeUpstream up([v6](const Message& req, int) {
    return DnsScriptReply{DnsFakeUpstream::reply(req, RcodeSuccess, {makeAAAA(req.question[0].name, 60, v6)})};
  });
  struct Case {
    const char* what;
    bool local;
    size_t posts;
  };
  // The last field is how many post handler calls one query causes: none for local servers, one
  // for the filter bypass.
  for (const auto& c : {Case{"local name servers", true, 0}, Case{"filter bypass", false, 1}}) {
    // The upstream is shared by both cases, so its count is taken first and the expectation below
    // is relative: one query over UDP and one over TCP make two more.
    const int asked = up.count();
    auto cfg = fastProxyConfig(cap, rt);
    // The policy would refuse AAAA if it were asked. An AAAA answer and an empty list of asked
    // names together show that these servers come first.
    auto v6Policy = std::make_shared<TestIpv6>(false);
    cfg.ipv6Handler = v6Policy;
    auto post = std::make_shared<TestPost>();
    cfg.postDnsHandler = post;
    auto provider = std::make_shared<TestProvider>();
    (c.local ? provider->local : provider->skip) = {up.addr()};
    cfg.preDnsFilterNameServerProvider = provider;
    DnsProxy proxy(cfg);
    for (bool udp : {true, false}) {
      CapturingWriter w;
      Message q = query("v6.corp.example.", TypeAAAA);
      udp ? proxy.HandleUDP(w, q) : proxy.HandleTCP(w, q);
      ASSERT_EQ(w.written.size(), 1u) << c.what;
      const Message& a = w.written[0];
      EXPECT_EQ(a.hdr.rcode, RcodeSuccess) << c.what;
      EXPECT_TRUE(a.ns.empty()) << c.what << ": not the no-data reply of the IPv6 policy";
      ASSERT_EQ(a.answer.size(), 1u) << c.what;
      ASSERT_NE(a.answer[0].as<AAAA>(), nullptr) << c.what;
      EXPECT_EQ(a.answer[0].as<AAAA>()->addr, v6) << c.what;
    }
    EXPECT_EQ(up.count(), asked + 2) << c.what;
    EXPECT_TRUE(v6Policy->asked.empty()) << c.what << ": the policy is never asked";
    // Two queries were made, so the filter bypass expects 2 calls and the local servers 0.
    EXPECT_EQ(post->count(), 2 * c.posts) << c.what;
  }
}

// Runs the same question through each place an answer can come from, with one source configured at
// a time. All of them reach the post handler except the local name servers.
TEST_F(DnsProxyQueryPath, PostHandlerSkipsOnlyLocalNameServerAnswers) {
  DnsLogCapture cap;
  DnsFakeUpstream up(answerA({10, 9, 8, 7}));
  enum Step { Local, SkipFilter, Pre, Connector, Fixed };
  struct Case {
    const char* what;
    Step step;
    size_t posts;
  };
  std::vector<Case> cases = {{"local name servers", Local, 0}, {"filter bypass", SkipFilter, 1},
                             {"pre handler", Pre, 1},         {"connector", Connector, 1},
                             {"fixed name servers", Fixed, 1}};
  for (const auto& c : cases) {
    auto cfg = fastProxyConfig(cap, rt);
    // Refusing IPv6 has no effect on these cases, since the question is for an A record.
    cfg.ipv6Handler = std::make_shared<TestIpv6>(false);
    auto post = std::make_shared<TestPost>();
    cfg.postDnsHandler = post;
    auto provider = std::make_shared<TestProvider>();
    cfg.preDnsFilterNameServerProvider = provider;
    if (c.step == Local) provider->local = {up.addr()};
    if (c.step == SkipFilter) provider->skip = {up.addr()};
    if (c.step == Pre) {
      auto pre = std::make_shared<TestPre>();
      auto upAddr = up.addr();
      // The blocking form of the pre handler: it asks the upstream itself and returns the finished
      // reply, which the proxy then treats as the answer. The address is captured as a copy
      // because the handler is called later.
      pre->fn = [upAddr](Message& req, const Client& client) {
        return QueryUpstreamInParallel(base::log::Global(), &req, {upAddr}, &client, true);
      };
      cfg.preDnsHandler = pre;
    }
    if (c.step == Connector) cfg.connectorService = std::make_shared<TestConnector>(std::vector<std::string>{up.addr()});
    // Fixed name servers are tested without a connector, so the answer can only have come from
    // this list.
    if (c.step == Fixed) cfg.nameResolution = NameResolutionInfo{{up.addr()}, {}};
    DnsProxy proxy(cfg);
    CapturingWriter w;
    Message q = query("post.example.");
    proxy.HandleUDP(w, q);
    ASSERT_EQ(w.written.size(), 1u) << c.what;
    ASSERT_EQ(w.written[0].answer.size(), 1u) << c.what;
    EXPECT_EQ(post->count(), c.posts) << c.what;
  }
}

// A timeout is treated by transport. Over UDP nothing is written, so the client runs into its own
// timeout; over TCP the client gets NXDOMAIN.
TEST_F(DnsProxyQueryPath, PreHandlerGetsTheTransportsClientAndTimeoutsFollowTheTransport) {
  DnsLogCapture cap;
  auto cfg = fastProxyConfig(cap, rt);
  cfg.ipv6Handler = std::make_shared<TestIpv6>(true);
  auto pre = std::make_shared<TestPre>();
  // Fails at once with a timeout error, so the timeout path is tested without any real waiting and
  // without an upstream.
  pre->fn = [](Message&, const Client&) {
    ExchangeReply r;
    r.err = base::Error("filter query failed", ErrTimeout);
    return r;
  };
  cfg.preDnsHandler = pre;
  DnsProxy proxy(cfg);
  CapturingWriter udpW("127.0.0.1:1000", "udp"), tcpW("127.0.0.1:1000", "tcp");
  Message q1 = query("t.example."), q2 = query("t.example.");
  proxy.HandleUDP(udpW, q1);
  proxy.HandleTCP(tcpW, q2);
  EXPECT_TRUE(udpW.written.empty());
  ASSERT_EQ(tcpW.written.size(), 1u);
  EXPECT_EQ(tcpW.written[0].hdr.rcode, RcodeNameError);
  // The client handed to the pre handler carries the transport the query came in on, in the order
  // the two calls were made.
  EXPECT_EQ(pre->nets, (std::vector<std::string>{"udp", "tcp"}));
  EXPECT_TRUE(cap.waitFor("dns resolve timeout, requestID:777"));
}

TEST_F(DnsProxyQueryPath, PrivateResolverAnswersOnlyWithRecords) {
  DnsLogCapture cap;
  DnsFakeUpstream up(answerA({5, 5, 5, 5}));
  for (bool withRecords : {true, false}) {
    auto cfg = fastProxyConfig(cap, rt);
    cfg.ipv6Handler = std::make_shared<TestIpv6>(true);
    auto res = std::make_shared<TestResolver>();
    if (withRecords) res->records.push_back(makeA("priv.example.", 5, {7, 7, 7, 7}));
    cfg.privateDnsResolver = res;
    cfg.connectorService = std::make_shared<TestConnector>(std::vector<std::string>{up.addr()});
    DnsProxy proxy(cfg);
    CapturingWriter w;
    Message q = query("priv.example.");
    proxy.HandleUDP(w, q);
    ASSERT_EQ(w.written.size(), 1u);
    ASSERT_EQ(w.written[0].answer.size(), 1u);
    auto ip = w.written[0].answer[0].as<A>()->addr;
    EXPECT_EQ(ip, withRecords ? (std::array<uint8_t, 4>{7, 7, 7, 7}) : (std::array<uint8_t, 4>{5, 5, 5, 5}));
  }
}

TEST_F(DnsProxyQueryPath, QueryLoggerSeesEachAnswerWithTheClient) {
  DnsLogCapture cap;
  // No upstream is configured, so what gets logged is the empty reply. The query logger is called
  // for that one too.
  auto cfg = fastProxyConfig(cap, rt);
  cfg.ipv6Handler = std::make_shared<TestIpv6>(true);
  auto ql = std::make_shared<TestQueryLogger>();
  cfg.dnsQueryLogger = ql;
  DnsProxy proxy(cfg);
  CapturingWriter w("10.1.1.1:4000");
  Message q = query("ql.example.", TypeA, 31);
  proxy.HandleUDP(w, q);
  std::unique_lock lk(ql->mu);
  // The log entry may arrive after HandleUDP has returned, hence the wait. The lock is still held
  // when the entry is read below.
  ASSERT_TRUE(ql->cv.wait_for(lk, 5s, [&] { return !ql->logged.empty(); }));
  EXPECT_EQ(ql->logged[0], (std::pair<uint16_t, std::string>{31, "10.1.1.1:4000"}));
}

// ---- over real sockets -------------------------------------------------------

TEST_F(DnsProxyServing, CnameThenAReachesTheClientAsOneARecord) {
  DnsLogCapture cap;
  // The two records have different owners and TTLs, as a name served through another domain would.
  // The client must end up with one A record under the name it asked for.
  DnsFakeUpstream up([](const Message& req, int) {
    return DnsScriptReply{DnsFakeUpstream::reply(
        req, RcodeSuccess,
        {makeCNAME(req.question[0].name, 300, "target.cdn.example."), makeA("target.cdn.example.", 20, {198, 51, 100, 4})})};
  });
  auto cfg = fastProxyConfig(cap, rt);
  cfg.ipv6Handler = std::make_shared<TestIpv6>(false);
  cfg.connectorService = std::make_shared<TestConnector>(std::vector<std::string>{up.addr()});
  auto post = std::make_shared<TestPost>();
  cfg.postDnsHandler = post;
  RunningProxy p(cfg);
  // The error text after the assertion is evaluated only when the assertion fails, so reading
  // error() is no problem after a successful listen. The same holds for the messages that read
  // r.err.
  ASSERT_TRUE(p.listenStatus()) << p.listenStatus().error().text();
  auto r = testClient(rt, "udp")->Exchange(query("www.asked.example."), p.udp());
  ASSERT_FALSE(r.err) << r.err->text();
  ASSERT_EQ(r.msg->answer.size(), 1u);
  EXPECT_EQ(r.msg->answer[0].hdr.name, "www.asked.example.");
  EXPECT_EQ(r.msg->answer[0].hdr.type, TypeA);
  EXPECT_EQ(r.msg->answer[0].as<A>()->addr, (std::array<uint8_t, 4>{198, 51, 100, 4}));
  ASSERT_EQ(post->count(), 1u);
  EXPECT_TRUE(cap.waitFor("Source IP:127.0.0.1, Host:www.asked.example., Question Type:1, IP Addresses:[198.51.100.4]"));
}

// Holds the post handler for one name until released.
class GatedPost : public PostDnsHandler {
 public:
  // The name must be given in the form the answer's question has, with its trailing dot, because
  // the comparison is exact.
  explicit GatedPost(std::string held) : held_(std::move(held)) {}
  // Returns at once for other names. For the held name it announces its arrival and then blocks
  // the calling thread until release(); that wait has no time limit, so a test must release it
  // before the proxy can finish.
  void PostDnsResolveHandler(const Message& answer) override {
    if (answer.question.empty() || answer.question[0].name != held_) return;
    std::unique_lock lk(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return released_; });
  }
  // False means the handler was not reached within five seconds.
  bool waitEntered() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 5s, [&] { return entered_; });
  }
  // The gate stays open from here on, so later calls for the same name pass straight through.
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::string held_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, released_ = false;
};

// The post handler must finish before its own reply is sent, yet a blocked handler must not delay
// others. One query is held in the handler, a second is answered meanwhile, and only after
// release() does the first reply arrive.
TEST_F(DnsProxyServing, PostHandlerRunsBeforeTheReplyWithoutHoldingOtherQueries) {
  DnsLogCapture cap;
  DnsFakeUpstream up(answerA({192, 0, 2, 7}));
  for (std::string net : {"udp", "tcp"}) {
    SCOPED_TRACE(net);
    // One I/O thread for everything: a handler call blocking it would
    // stall every other query.
    auto one = makeRuntime(1);
    // Declared before the proxy, so it is destroyed after it and the proxy never outlives its
    // runtime. The clients use the fixture's runtime instead, which keeps their own I/O off the
    // single thread being tested.
    RuntimeScope stopOne{one};
    auto cfg = fastProxyConfig(cap, one);
    cfg.ipv6Handler = std::make_shared<TestIpv6>(true);
    cfg.connectorService = std::make_shared<TestConnector>(std::vector<std::string>{up.addr()});
    auto post = std::make_shared<GatedPost>("held.example.");
    cfg.postDnsHandler = post;
    RunningProxy p(cfg);
    ASSERT_TRUE(p.listenStatus());
    std::string addr = net == "udp" ? p.udp() : p.tcp();

    // The query runs on its own thread because Exchange blocks until the reply comes. Its 5s
    // timeout has to outlast the second query plus the 200ms check further down.
    auto held = std::async(std::launch::async,
                           [&] { return testClient(rt, net, 5s)->Exchange(query("held.example.", TypeA, 1), addr); });
    // The second query may start only once the first is known to be inside the handler; otherwise
    // it could be answered before anything was blocked.
    ASSERT_TRUE(post->waitEntered());
    // Another query is answered while the first one's post handler blocks.
    auto other = testClient(rt, net, 2s)->Exchange(query("free.example.", TypeA, 2), addr);
    ASSERT_FALSE(other.err) << other.err->text();
    EXPECT_EQ(other.msg->hdr.id, 2);
    // The held query has no reply until its post handler returns.
    EXPECT_EQ(held.wait_for(200ms), std::future_status::timeout);
    post->release();
    auto r = held.get();
    ASSERT_FALSE(r.err) << r.err->text();
    ASSERT_EQ(r.msg->answer.size(), 1u);
    EXPECT_EQ(r.msg->answer[0].as<A>()->addr, (std::array<uint8_t, 4>{192, 0, 2, 7}));
  }
}

// Does on the I/O thread what needs no blocking, leaving work for a worker
// only for names under "routed." and "held."; names under "waits." leave
// work that only holds the answer, which needs no worker.
class SplitPost : public PostDnsHandler {
 public:
  // Only counted: when the Try form below is offered, the proxy is expected not to call this one.
  void PostDnsResolveHandler(const Message&) override { ++blockingCalls; }
  // Returning an empty PostWork means the answer can go at once. Otherwise the work is handed a
  // Resume that lets the answer go when called, and the last argument says whether a worker is
  // needed. So "quiet." leaves nothing, "routed." and "held." go to a worker, and "waits." stays
  // on the I/O thread.
  PostWork TryPostDnsResolveHandler(const Message& answer) override {
    std::lock_guard lk(mu);
    const std::string name = answer.question.empty() ? "" : answer.question[0].name;
    tried.emplace_back(name, net::OnIoThread());
    const bool waits = name.rfind("waits.", 0) == 0;
    if (name.rfind("routed.", 0) != 0 && name.rfind("held.", 0) != 0 && !waits) return {};
    return PostWork(
        [this, name](Resume resume) {
          // Taken anew because the work runs after the outer call has returned and dropped its
          // lock. It also makes the record and the stored Resume visible to the test together.
          std::lock_guard lk(mu);
          worked.emplace_back(name, net::OnIoThread());
          // "routed." resumes straight away. The other names store their Resume for release() and
          // return, so the answer is held without any thread being blocked.
          if (name.rfind("routed.", 0) != 0) {
            held = std::move(resume);
            cv.notify_all();
            return;
          }
          resume();
        },
        !waits);
  }
  // Lets the held answer go, once the handler has it.
  void release() {
    Resume r;
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return static_cast<bool>(held); });
      // The slot is cleared explicitly because a moved-from callable need not test as empty. A
      // leftover value would make the next round believe its answer was already held.
      r = std::move(held);
      held = nullptr;
    }
    // Called outside the lock, so whatever continues the answer can take mu itself.
    r();
  }
  std::condition_variable cv;
  // Non-empty exactly while an answer is being held; guarded by mu.
  Resume held;
  // Returns a copy taken under the lock. The caller must not hold mu, since the mutex is not
  // recursive.
  std::vector<std::pair<std::string, bool>> workedFor() {
    std::lock_guard lk(mu);
    return worked;
  }
  std::mutex mu;
  // Each entry pairs the question name with whether the call ran on an I/O thread: tried for the
  // first step, worked for the work it left behind.
  std::vector<std::pair<std::string, bool>> tried, worked;
  // Atomic because the blocking form counts without taking mu.
  std::atomic<int> blockingCalls{0};
};

TEST_F(DnsProxyServing, PostHandlerWorkThatNeedsNoWorkerStaysOnTheIoThread) {
  DnsLogCapture cap;
  DnsFakeUpstream up(answerA({192, 0, 2, 8}));
  auto cfg = fastProxyConfig(cap, rt);
  cfg.ipv6Handler = std::make_shared<TestIpv6>(true);
  cfg.connectorService = std::make_shared<TestConnector>(std::vector<std::string>{up.addr()});
  auto post = std::make_shared<SplitPost>();
  cfg.postDnsHandler = post;
  RunningProxy p(cfg);
  ASSERT_TRUE(p.listenStatus());
  // The order matters for the counts below: the work list is cumulative, so it must still be empty
  // after "quiet." and hold one entry after "routed.".
  for (std::string name : {"quiet.example.", "routed.example."}) {
    auto r = testClient(rt, "udp")->Exchange(query(name), p.udp());
    ASSERT_FALSE(r.err) << name << ": " << r.err->text();
    ASSERT_EQ(r.msg->answer.size(), 1u) << name;
    // What was left for the worker was done before the reply was sent.
    auto worked = post->workedFor();
    EXPECT_EQ(worked.size(), name == "routed.example." ? 1u : 0u) << name;
  }
  // The lists are read directly from here on, so the lock is taken once instead of going through
  // workedFor(), which would lock it again.
  std::lock_guard lk(post->mu);
  using Seen = std::vector<std::pair<std::string, bool>>;
  EXPECT_EQ(post->tried, (Seen{{"quiet.example.", true}, {"routed.example.", true}}));
  // False shows the work left the I/O thread, while the first step ran on it for both names.
  EXPECT_EQ(post->worked, (Seen{{"routed.example.", false}}));
  EXPECT_EQ(post->blockingCalls.load(), 0);
}

// The answer waits for the post handler's work (routes for its addresses)
// to let it go, however long that takes.
TEST_F(DnsProxyServing, AnAnswerHeldByThePostHandlerGoesOnlyWhenReleased) {
  DnsLogCapture cap;
  DnsFakeUpstream up(answerA({192, 0, 2, 9}));
  auto cfg = fastProxyConfig(cap, rt);
  cfg.ipv6Handler = std::make_shared<TestIpv6>(true);
  cfg.connectorService = std::make_shared<TestConnector>(std::vector<std::string>{up.addr()});
  auto post = std::make_shared<SplitPost>();
  cfg.postDnsHandler = post;
  RunningProxy p(cfg);
  ASSERT_TRUE(p.listenStatus());
  // Four rounds share one handler. Each must end with release(), which empties the slot so the
  // next round waits for its own answer.
  for (std::string name : {"held.example.", "waits.example."})
    for (std::string net : {"udp", "tcp"}) {
      SCOPED_TRACE(name + " " + net);
      auto client = testClient(rt, net, 5s);
      auto addr = net == "udp" ? p.udp() : p.tcp();
      auto reply = std::async(std::launch::async, [&] { return client->Exchange(query(name), addr); });
      {
        // The inner scope drops the lock before workedFor() and release() take it again.
        std::unique_lock lk(post->mu);
        ASSERT_TRUE(post->cv.wait_for(lk, 20s, [&] { return static_cast<bool>(post->held); }));
      }
      EXPECT_EQ(reply.wait_for(200ms), std::future_status::timeout) << "the answer went before it was released";
      auto worked = post->workedFor();
      ASSERT_FALSE(worked.empty());
      // The list grows over the rounds, so only its last entry belongs to this one. "waits." must
      // have run on the I/O thread and "held." away from it.
      EXPECT_EQ(worked.back(), std::make_pair(name, name == "waits.example.")) << "where the work ran";
      post->release();
      auto r = reply.get();
      ASSERT_FALSE(r.err) << r.err->text();
      ASSERT_EQ(r.msg->answer.size(), 1u);
    }
}

TEST_F(DnsProxyServing, PreHandlerOfferingTheAsynchronousFormRunsOnTheIoThread) {
  DnsLogCapture cap;
  DnsFakeUpstream up(answerA({203, 0, 113, 9}));
  auto cfg = fastProxyConfig(cap, rt);
  cfg.ipv6Handler = std::make_shared<TestIpv6>(true);
  auto pre = std::make_shared<TestPre>();
  auto upAddr = up.addr();
  // The asynchronous form must not block, since it runs on the I/O thread. It starts the upstream
  // query and passes the callback on, which later delivers the reply to the proxy.
  pre->asyncFn = [upAddr](Message& req, const Client& client, ExchangeCallback done) {
    QueryUpstreamInParallelAsync(base::log::Global(), &req, {upAddr}, &client, true, DefaultUpstreamSettings(),
                                 std::move(done));
  };
  cfg.preDnsHandler = pre;
  RunningProxy p(cfg);
  ASSERT_TRUE(p.listenStatus());
  for (std::string net : {"udp", "tcp"}) {
    auto r = testClient(rt, net)->Exchange(query("filtered.example."), net == "udp" ? p.udp() : p.tcp());
    ASSERT_FALSE(r.err) << net << ": " << r.err->text();
    ASSERT_EQ(r.msg->answer.size(), 1u) << net;
    EXPECT_EQ(r.msg->answer[0].as<A>()->addr, (std::array<uint8_t, 4>{203, 0, 113, 9})) << net;
  }
  std::lock_guard lk(pre->mu);
  // One call per query, in the order asked, each with the transport it came in on. The blocking
  // form staying unused is checked separately below.
  EXPECT_EQ(pre->asyncNets, (std::vector<std::string>{"udp", "tcp"}));
  EXPECT_EQ(pre->asyncOnIoThread, (std::vector<bool>{true, true}));
  EXPECT_TRUE(pre->nets.empty()) << "the blocking form was called too";
}

TEST_F(DnsProxyServing, UpstreamTimeoutGivesNoUdpReplyButTcpNxdomain) {
  DnsLogCapture cap;
  // An empty script reply means the upstream receives the query and never answers.
  DnsFakeUpstream dead([](const Message&, int) { return DnsScriptReply{}; });
  // 50ms is far below both client timeouts, so the proxy has given up long before the clients do.
  // A UDP client that still times out after 1500ms has therefore met silence, not a slow reply.
  auto cfg = fastProxyConfig(cap, rt, 50ms);
  cfg.tryOnce = true;
  cfg.ipv6Handler = std::make_shared<TestIpv6>(true);
  cfg.connectorService = std::make_shared<TestConnector>(std::vector<std::string>{dead.addr()});
  RunningProxy p(cfg);
  ASSERT_TRUE(p.listenStatus());
  auto overUdp = testClient(rt, "udp", 1500ms)->Exchange(query("slow.example."), p.udp());
  ASSERT_TRUE(overUdp.err);
  EXPECT_TRUE(IsTimeout(*overUdp.err)) << overUdp.err->text();
  auto overTcp = testClient(rt, "tcp", 3s)->Exchange(query("slow.example."), p.tcp());
  ASSERT_FALSE(overTcp.err) << overTcp.err->text();
  EXPECT_EQ(overTcp.msg->hdr.rcode, RcodeNameError);
  EXPECT_TRUE(cap.waitFor("dns resolve timeout, requestID:777"));
  EXPECT_TRUE(cap.waitFor("dns resolve failed, request:"));
}

// The UDP size a client advertises is capped at 1232 before the query goes upstream, and smaller
// values are kept: 4096 becomes 1232, while 1232 and 800 stay. Over TCP the value is forwarded
// untouched, so 4096 stays 4096.
TEST_F(DnsProxyServing, Edns0SizeClampedOverUdpOnly) {
  DnsLogCapture cap;
  DnsFakeUpstream up(answerA({1, 2, 3, 4}));
  auto cfg = fastProxyConfig(cap, rt);
  cfg.ipv6Handler = std::make_shared<TestIpv6>(true);
  cfg.connectorService = std::make_shared<TestConnector>(std::vector<std::string>{up.addr()});
  RunningProxy p(cfg);
  ASSERT_TRUE(p.listenStatus());
  struct Case {
    std::string net;
    uint16_t advertised, forwarded;
  };
  std::vector<Case> cases = {{"udp", 4096, 1232}, {"udp", 1232, 1232}, {"udp", 800, 800}, {"tcp", 4096, 4096}};
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    Message q = query("edns.example.");
    q.extra.push_back(makeOPT(c.advertised));
    auto r = testClient(rt, c.net)->Exchange(q, c.net == "udp" ? p.udp() : p.tcp());
    ASSERT_FALSE(r.err) << r.err->text();
    // The requests are matched to the cases by index, which relies on each case causing one
    // upstream query and on that query having been recorded before the list is copied.
    ASSERT_TRUE(up.waitCount(static_cast<int>(i) + 1));
    auto reqs = up.requests();
    const RR* opt = reqs[i].IsEdns0();
    ASSERT_NE(opt, nullptr);
    EXPECT_EQ(opt->udpSize(), c.forwarded) << c.net << " " << c.advertised;
    // The upstream is asked over the same transport the client used.
    EXPECT_EQ(up.transports()[i], c.net);
  }
}

// Some messages are settled by the server itself: two questions give a format error, an UPDATE
// gives "not implemented", and a message marked as a response gets no reply. The IPv6 handler
// serves as the probe, since the proxy asks it even for A questions; an empty list shows none of
// them got through.
TEST_F(DnsProxyServing, ServerAdmissionRuleAppliesBeforeTheProxy) {
  DnsLogCapture cap;
  auto cfg = fastProxyConfig(cap, rt);
  auto v6 = std::make_shared<TestIpv6>(true);
  cfg.ipv6Handler = v6;
  RunningProxy p(cfg);
  ASSERT_TRUE(p.listenStatus());
  // Kept short because the last message gets no reply, so the client has to wait the whole time
  // out.
  auto client = testClient(rt, "udp", 300ms);
  Message two = query("a.example.");
  two.question.push_back({"b.example.", TypeA, ClassINET});
  auto r = client->Exchange(two, p.udp());
  ASSERT_FALSE(r.err) << r.err->text();
  EXPECT_EQ(r.msg->hdr.rcode, RcodeFormatError);
  Message update = query("a.example.");
  update.hdr.opcode = OpcodeUpdate;
  r = client->Exchange(update, p.udp());
  ASSERT_FALSE(r.err) << r.err->text();
  EXPECT_EQ(r.msg->hdr.rcode, RcodeNotImplemented);
  Message resp = query("a.example.");
  resp.hdr.response = true;
  r = client->Exchange(resp, p.udp());
  ASSERT_TRUE(r.err);  // dropped: nothing comes back
  EXPECT_TRUE(v6->asked.empty());
}

// Uses a plain socket to keep one connection open across three queries. No upstream is configured;
// the empty replies are enough to match the ids.
TEST_F(DnsProxyServing, SeveralQueriesOnOneTcpConnection) {
  DnsLogCapture cap;
  auto cfg = fastProxyConfig(cap, rt);
  cfg.ipv6Handler = std::make_shared<TestIpv6>(true);
  RunningProxy p(cfg);
  ASSERT_TRUE(p.listenStatus());
  auto hp = p.tcp();
  int port = std::stoi(hp.substr(hp.rfind(':') + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Makes a missing reply fail the test after three seconds instead of hanging it.
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (uint16_t id : {11, 12, 13}) {
    Bytes w;
    ASSERT_FALSE(Pack(query("multi.example.", TypeA, id), w));
    // DNS over TCP puts a two-byte big-endian length before each message. The high byte can be a
    // fixed 0 only because this query is short: 12 header bytes, 15 for the name and 4 for type
    // and class make 31. A query of 256 bytes or more would need both bytes.
    uint8_t len[2] = {0, static_cast<uint8_t>(w.size())};
    ASSERT_EQ(::send(fd, len, 2, 0), 2);
    // The length and the message go out in separate sends, so the server may receive them in
    // separate reads and has to put them together.
    ASSERT_EQ(::send(fd, w.data(), w.size(), 0), static_cast<ssize_t>(w.size()));
    uint8_t rl[2];
    ASSERT_EQ(::recv(fd, rl, 2, MSG_WAITALL), 2);
    // The reply's length is rebuilt from its two bytes: 1 and 44 would give 256 + 44 = 300.
    // MSG_WAITALL then makes the read return the whole body rather than the part that has arrived.
    Bytes body(size_t(rl[0]) << 8 | rl[1]);
    ASSERT_EQ(::recv(fd, body.data(), body.size(), MSG_WAITALL), static_cast<ssize_t>(body.size()));
    Message m;
    ASSERT_FALSE(Unpack(body, m));
    EXPECT_EQ(m.hdr.id, id);
  }
  ::close(fd);
}

TEST_F(DnsProxyLifecycle, TakenUdpPortFailsAfterEveryAttemptWithoutTryingTcp) {
  DnsLogCapture cap;
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so the system picks a free one. getsockname then reads back which
  // it was, and the open socket keeps it taken while the proxy tries to bind it.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  auto cfg = fastProxyConfig(cap, rt);
  cfg.ipv6Handler = std::make_shared<TestIpv6>(true);
  cfg.listenAddress = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  // The short pause keeps the test quick while leaving a measurable total: five attempts take at
  // least 200ms.
  cfg.listenRetryPause = 40ms;
  auto proxy = std::make_shared<DnsProxy>(cfg);
  auto start = std::chrono::steady_clock::now();
  auto st = proxy->Listen();
  auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), ErrUDPBindFailed.text());
  EXPECT_GE(took, 5 * 40ms);  // a pause after every attempt, the last too
  // Needed before the lines are counted, so that messages still on their way are not missed.
  cap.sync();
  int udpFailures = 0;
  for (const auto& l : cap.lines()) {
    udpFailures += l.find("listen udp failed: ") != std::string::npos;
    // UDP is bound first and its failure ends Listen, so no line may mention TCP at all.
    EXPECT_EQ(l.find("tcp"), std::string::npos) << l;
  }
  EXPECT_EQ(udpFailures, DefaultRetryCounter);
}

TEST_F(DnsProxyLifecycle, CancelStopsBothServersAndThePreHandler) {
  DnsLogCapture cap;
  auto cfg = fastProxyConfig(cap, rt);
  cfg.ipv6Handler = std::make_shared<TestIpv6>(true);
  auto pre = std::make_shared<TestPre>();
  cfg.preDnsHandler = pre;
  std::string udpAddr;
  {
    RunningProxy p(cfg);
    ASSERT_TRUE(p.listenStatus());
    EXPECT_TRUE(cap.waitFor("udp listen has succeeded in retry count: 1"));
    EXPECT_TRUE(cap.waitFor("tcp listen has succeeded in retry count: 1"));
    // Copied while the proxy is running, because the address is needed after it is gone.
    udpAddr = p.udp();
    auto r = testClient(rt, "udp")->Exchange(query("up.example."), udpAddr);
    ASSERT_FALSE(r.err) << r.err->text();
    p.stop();
  }
  EXPECT_TRUE(cap.waitFor("dns proxy server <- d.ctx.Done()"));
  EXPECT_TRUE(cap.waitFor("stopping udp proxy server"));
  EXPECT_TRUE(cap.waitFor("stopping tcp proxy server"));
  EXPECT_TRUE(cap.waitFor("dns proxy server has stopped"));
  // Read after the explicit stop and the end of the proxy's scope, so the two together must have
  // stopped the pre handler just once.
  EXPECT_EQ(pre->stops.load(), 1);
  // The address is free again for the next proxy.
  auto cfg2 = fastProxyConfig(cap, rt);
  cfg2.ipv6Handler = std::make_shared<TestIpv6>(true);
  cfg2.listenAddress = udpAddr;
  auto again = std::make_shared<DnsProxy>(cfg2);
  auto udpOnly = again->Listen();
  // TCP may be on another port in this test; only UDP matters here.
  if (!udpOnly) {
    // Listen binds UDP before TCP, so an error other than the UDP one means the UDP address was
    // free again.
    EXPECT_NE(udpOnly.error().text(), ErrUDPBindFailed.text());
  }
}

// Whichever way it is told (its context closed first, as the service does,
// or Stop alone), Stop returns with both sockets closed and the serving
// tasks joined: the addresses can be bound again at once.
TEST_F(DnsProxyLifecycle, StopReturnsOnceServingHasEnded) {
  for (bool ctxFirst : {true, false}) {
    SCOPED_TRACE(ctxFirst ? "context closed first" : "Stop alone");
    DnsLogCapture cap;
    auto cfg = fastProxyConfig(cap, rt);
    cfg.ipv6Handler = std::make_shared<TestIpv6>(true);
    base::CancelSource cancel;
    cfg.ctx = cancel.token();
    auto proxy = std::make_shared<DnsProxy>(cfg);
    // Listen binds the sockets and Start begins serving on them, so the addresses are known and
    // the order is fixed.
    ASSERT_TRUE(proxy->Listen());
    ASSERT_TRUE(proxy->Start());
    auto r = testClient(rt, "tcp")->Exchange(query("up.example."), proxy->TcpAddr());
    ASSERT_FALSE(r.err) << r.err->text();
    if (ctxFirst) cancel.cancel();
    proxy->Stop();
    cap.sync();
    // Checks without waiting for the line to turn up: the message must already have been logged
    // when Stop returned.
    EXPECT_TRUE(cap.contains("dns proxy server has stopped"));
    for (auto [net, addr] : {std::pair{"udp", proxy->UdpAddr()}, std::pair{"tcp", proxy->TcpAddr()}}) {
      // Binding a second server to the same address succeeds only if the proxy's socket is closed.
      // It listens without serving and goes away at the end of each round.
      Server again(ServerSettings{addr, net, 512, std::make_shared<ServeMux>(rt)}, rt);
      EXPECT_TRUE(again.Listen()) << net << " " << addr;
    }
    proxy->Stop();  // idempotent
  }
}

}  // namespace

/*
 * Runs parallel DNS queries against scripted fake servers and checks the small helpers they rest
 * on. A typical test starts its servers, points a client with short time-outs at their addresses,
 * and judges the outcome by the returned message or error, by how many requests a server counted
 * and by the captured log. The later tests are tables for retry decisions, back-off times, address
 * extraction and error or duration text, and need no server.
 */
#include <gtest/gtest.h>

#include "dns/upstream.h"
#include "support/dns_fake_upstream.h"
#include "support/runtime.h"

namespace {

using namespace dns;
using namespace std::chrono_literals;
using testsupport::DnsFakeUpstream;
using testsupport::DnsLogCapture;
using testsupport::DnsScriptReply;

// Milliseconds instead of seconds, jitter pinned to its centre (r = 0.5).
UpstreamSettings fastSettings(base::log::Logger* mainLog) {
  UpstreamSettings s;
  s.backoffBase = 10ms;
  s.jitterSpan = 20ms;
  // At the centre the jitter adds nothing, so the pause is the part that grows from backoffBase
  // and the tests' timings stay predictable.
  s.random = [] { return 0.5; };
  // The tests hand the same capture logger to the query itself, so cap.waitFor finds a line
  // whichever of the two it was written to.
  s.mainLog = mainLog;
  return s;
}

Client fastClient(const net::RuntimePtr& rt, const std::string& net = "udp", std::chrono::milliseconds timeout = 150ms) {
  ClientSettings cs;
  cs.net = net;
  cs.udpSize = 1232;
  // One value serves all three limits: against a silent UDP server each attempt costs one such
  // read time-out, which the timing checks below count on.
  cs.dialTimeout = cs.readTimeout = cs.writeTimeout = timeout;
  return Client(cs, rt);
}

Message query(const std::string& name, uint16_t type = TypeA, uint16_t id = 4242) {
  Message q;
  // Tests look for 4242 both in the reply header and in log lines such as "requestID:4242"; change
  // the default and those must follow.
  q.hdr.id = id;
  q.SetQuestion(name, type);
  return q;
}

DnsFakeUpstream::Script answerWith(uint16_t rcode, std::chrono::milliseconds delay = 0ms) {
  // The script runs after this function has returned, so rcode and delay are captured by value.
  return [rcode, delay](const Message& req, int) {
    std::vector<RR> rrs;
    // Only a success carries a record; the failure codes come with an empty answer section.
    if (rcode == RcodeSuccess) rrs.push_back(makeA(req.question[0].name, 60, {192, 0, 2, 1}));
    return DnsScriptReply{DnsFakeUpstream::reply(req, rcode, rrs), delay};
  };
}

using QueryUpstreamInParallel = testsupport::RuntimeTest;

DnsFakeUpstream::Script silent() {
  // A default reply carries no message: the server counts the request and sends nothing, so the
  // client runs into its read time-out.
  return [](const Message&, int) { return DnsScriptReply{}; };
}

TEST_F(QueryUpstreamInParallel, NoErrorLaterWinsOverServfailFirst) {
  DnsLogCapture cap;
  DnsFakeUpstream fail(answerWith(RcodeServerFailure));
  // The delay puts the success behind the SERVFAIL, which must therefore be held back instead of
  // being returned as the first reply.
  DnsFakeUpstream ok(answerWith(RcodeSuccess, 100ms));
  Client c = fastClient(rt);
  Message q = query("both.example.");
  auto r = dns::QueryUpstreamInParallel(*cap.logger(), &q, {fail.addr(), ok.addr()}, &c, false, fastSettings(cap.logger().get()));
  ASSERT_FALSE(r.err) << r.err->text();
  ASSERT_TRUE(r.msg);
  EXPECT_EQ(r.msg->hdr.rcode, RcodeSuccess);
  EXPECT_EQ(r.msg->hdr.id, 4242);
  // The time must belong to the winning exchange, which took about 100 ms; the SERVFAIL server
  // answers without delay.
  EXPECT_GT(r.rtt, 50ms);
  EXPECT_TRUE(cap.waitFor("code:SERVFAIL"));
}

TEST_F(QueryUpstreamInParallel, WinnerReturnsWithoutWaitingForASilentServer) {
  DnsLogCapture cap;
  DnsFakeUpstream dead(silent());
  DnsFakeUpstream ok(answerWith(RcodeSuccess, 50ms));
  // One read time-out alone is 3 s, so the 2 s limit below can be met only if the silent server is
  // left behind. It is still in its first attempt then, hence its count of 1.
  Client c = fastClient(rt, "udp", 3s);
  Message q = query("fast.example.");
  auto start = std::chrono::steady_clock::now();
  auto r = dns::QueryUpstreamInParallel(*cap.logger(), &q, {dead.addr(), ok.addr()}, &c, false, fastSettings(cap.logger().get()));
  ASSERT_FALSE(r.err) << r.err->text();
  EXPECT_EQ(r.msg->hdr.rcode, RcodeSuccess);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(dead.count(), 1);
}

TEST_F(QueryUpstreamInParallel, NxdomainReturnedAfterTheOtherServerExhaustsItsRetries) {
  DnsLogCapture cap;
  DnsFakeUpstream nx(answerWith(RcodeNameError));
  DnsFakeUpstream dead(silent());
  Client c = fastClient(rt, "udp", 50ms);
  Message q = query("gone.example.");
  auto start = std::chrono::steady_clock::now();
  // NXDOMAIN arrives at once but is kept as a fallback, because the other server might still give
  // a success. It is handed out only after that server has used up its attempts.
  auto r = dns::QueryUpstreamInParallel(*cap.logger(), &q, {nx.addr(), dead.addr()}, &c, false, fastSettings(cap.logger().get()));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.err) << r.err->text();
  ASSERT_TRUE(r.msg);
  EXPECT_EQ(r.msg->hdr.rcode, RcodeNameError);
  EXPECT_EQ(dead.count(), MaxRetries);
  // NXDOMAIN counts as a final answer for the server that gave it, so it is not asked again, while
  // the silent one is asked MaxRetries times.
  EXPECT_EQ(nx.count(), 1);
  EXPECT_GE(took, 5 * 50ms);  // five read time-outs at least
  EXPECT_TRUE(cap.waitFor("returning saved non-success response, requestID:4242"));
  EXPECT_TRUE(cap.waitFor("attempt: 5"));
}

TEST_F(QueryUpstreamInParallel, AllServersFailingGiveTheCombinedErrorInArrivalOrder) {
  DnsLogCapture cap;
  DnsFakeUpstream slowDead(silent());
  // A closed port: the exchange fails at once (connection refused).
  uint16_t closedPort;
  { DnsFakeUpstream gone(silent()); closedPort = gone.port(); }
  // The server that owned this port was destroyed at the end of its block, so nothing listens
  // there now.
  std::string refused = "127.0.0.1:" + std::to_string(closedPort);
  Client c = fastClient(rt, "udp", 100ms);
  Message q = query("none.example.");
  // The slow server is listed first and fails last. The order in the error can then be told apart
  // from the order in the list.
  auto r = dns::QueryUpstreamInParallel(*cap.logger(), &q, {slowDead.addr(), refused}, &c, true, fastSettings(cap.logger().get()));
  ASSERT_TRUE(r.err);
  EXPECT_FALSE(r.msg);
  const std::string& t = r.err->text();
  auto first = t.find("name server:" + refused + " err:reached max retries (5) with error: ");
  // The leading comma makes this match only as a later item of the joined text. The refused server
  // fails at once and must come first; the silent one needs its 100 ms.
  auto second = t.find(", name server:" + slowDead.addr() + " err:reached max retries (5) with error: read udp");
  EXPECT_NE(first, std::string::npos) << t;
  EXPECT_NE(second, std::string::npos) << t;
  EXPECT_LT(first, second) << t;
  EXPECT_FALSE(IsTimeout(*r.err)) << "one server was refused, not timed out";
  EXPECT_TRUE(cap.waitFor("all upstream name servers failed, requestID:4242"));
}

TEST_F(QueryUpstreamInParallel, EveryServerTimingOutIsATimeout) {
  DnsLogCapture cap;
  DnsFakeUpstream dead(silent());
  Client c = fastClient(rt, "udp", 50ms);
  Message q = query("slow.example.");
  auto r = dns::QueryUpstreamInParallel(*cap.logger(), &q, {dead.addr()}, &c, true, fastSettings(cap.logger().get()));
  ASSERT_TRUE(r.err);
  // The combined error counts as a time-out when every server timed out; one refusal among them,
  // as in the test before, is enough to make it false.
  EXPECT_TRUE(IsTimeout(*r.err)) << r.err->text();
  EXPECT_EQ(dead.count(), 1);
}

TEST_F(QueryUpstreamInParallel, TryOnceAsksOnceAndStillBacksOff) {
  DnsLogCapture cap;
  DnsFakeUpstream dead(silent());
  Client c = fastClient(rt, "udp", 30ms);
  Message q = query("once.example.");
  auto s = fastSettings(cap.logger().get());
  // A zero base leaves the jitter as the whole pause, so the expected 200 ms follow from
  // jitterSpan and random alone.
  s.backoffBase = 0ms;
  s.jitterSpan = 400ms;
  s.random = [] { return 0.0; };  // |0 - 200| = 200 ms pause
  auto start = std::chrono::steady_clock::now();
  auto r = dns::QueryUpstreamInParallel(*cap.logger(), &q, {dead.addr()}, &c, true, s);
  // 30 ms of read time-out plus the 200 ms pause: the pause is taken even though no second request
  // follows.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 230ms);
  ASSERT_TRUE(r.err);
  // The text names the fixed limit of 5 also when only one request was sent; the count below tells
  // the real number.
  EXPECT_NE(r.err->text().find("reached max retries (5) with error: "), std::string::npos) << r.err->text();
  EXPECT_EQ(dead.count(), 1);
  EXPECT_TRUE(cap.waitFor("attempt: 1, backoff: 200.000000 ms, once: true"));
}

TEST_F(QueryUpstreamInParallel, UndecodableSvcbIsNotRetried) {
  DnsLogCapture cap;
  DnsFakeUpstream bad([](const Message& req, int) {
    Message m = DnsFakeUpstream::reply(req, RcodeSuccess);
    // As Opaque data the bytes go out unchecked, so it is the client's decoder that meets the
    // malformed record.
    m.answer.push_back(RR{RRHeader{req.question[0].name, TypeHTTPS, ClassINET, 1}, Opaque{{0, 1, 0, 0, 4, 0, 9, 1}}});
    return DnsScriptReply{m};
  });
  Client c = fastClient(rt);
  Message q = query("svc.example.", TypeHTTPS);
  auto r = dns::QueryUpstreamInParallel(*cap.logger(), &q, {bad.addr()}, &c, false, fastSettings(cap.logger().get()));
  ASSERT_TRUE(r.err);
  // Retries are allowed in this call, so a count of 1 shows that the decoding error itself ended
  // the attempts.
  EXPECT_EQ(bad.count(), 1);
  EXPECT_TRUE(cap.waitFor("skip retry"));
}

TEST_F(QueryUpstreamInParallel, RefusesEmptyServerListAndMissingRequest) {
  DnsLogCapture cap;
  Client c = fastClient(rt);
  Message q = query("x.example.");
  // No fake server is started in this test: the three calls must fail on their arguments.
  auto r = dns::QueryUpstreamInParallel(*cap.logger(), &q, {}, &c, false);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->text(), "skip query to upstream, nameservers are empty");
  // The log says "name servers" where the returned error says "nameservers"; the two texts are
  // separate and both are pinned.
  EXPECT_TRUE(cap.waitFor("skip query to upstream, name servers are empty"));
  auto r2 = dns::QueryUpstreamInParallel(*cap.logger(), nullptr, {"127.0.0.1:53"}, &c, false);
  ASSERT_TRUE(r2.err);
  EXPECT_EQ(r2.err->text(), "skip query to upstream, invalid request or client");
  auto r3 = dns::QueryUpstreamInParallel(*cap.logger(), &q, {"127.0.0.1:53"}, nullptr, false);
  ASSERT_TRUE(r3.err);
}

TEST_F(QueryUpstreamInParallel, WorksOverTcp) {
  DnsLogCapture cap;
  DnsFakeUpstream ok(answerWith(RcodeSuccess));
  Client c = fastClient(rt, "tcp", 500ms);
  Message q = query("tcp.example.");
  auto r = dns::QueryUpstreamInParallel(*cap.logger(), &q, {ok.addr()}, &c, false, fastSettings(cap.logger().get()));
  ASSERT_FALSE(r.err) << r.err->text();
  // One entry means one request, and its value shows that the client's net setting reached the
  // wire.
  EXPECT_EQ(ok.transports(), std::vector<std::string>{"tcp"});
  EXPECT_TRUE(cap.waitFor("protocol:tcp"));
}

TEST(SkipRetry, Cases) {
  Message nx;
  nx.hdr.rcode = RcodeNameError;
  Message servfail;
  servfail.hdr.rcode = RcodeServerFailure;
  struct Case {
    const char* what;
    std::optional<Message> answer;
    std::string err;
    bool want;
  };
  // With a reply attached its rcode decides: NXDOMAIN is final, SERVFAIL is worth another try.
  // Without one the error text decides, and of the two texts here only the SVCB overflow stops the
  // retries.
  std::vector<Case> cases = {
      {"nxdomain attached", nx, "some error", true},
      {"svcb overflow without answer", std::nullopt, "dns: overflow unpacking SVCB", true},
      {"servfail attached", servfail, "some error", false},
      {"timeout", std::nullopt, "read udp 1.2.3.4:53: i/o timeout", false},
  };
  for (const auto& c : cases) EXPECT_EQ(skipRetry(c.answer, base::Error(c.err)), c.want) << c.what;
}

TEST(BackoffFor, StaysInTheDocumentedWindows) {
  UpstreamSettings s;
  struct Case {
    int attempt;
    double r;
    int64_t want;
  };
  // With default settings the values fit |(2^attempt - 1) * 1000 + r * 2000 - 1000|, cut to whole
  // milliseconds. Attempt 2 with r 0.75 gives 3000 + 1500 - 1000 = 3500; attempt 0 with r 0.9999
  // gives 999.8, so 999.
  std::vector<Case> cases = {
      {0, 0.0, 1000}, {0, 0.5, 0},    {0, 0.9999, 999}, {1, 0.0, 0},     {1, 0.99995, 1999},
      {2, 0.0, 2000}, {2, 0.75, 3500}, {3, 0.0, 6000},  {4, 0.0, 14000}, {4, 0.99995, 15999},
  };
  for (const auto& c : cases)
    EXPECT_EQ(backoffFor(c.attempt, c.r, s).count(), c.want) << "attempt " << c.attempt << " r " << c.r;
}

TEST(FindIP, TakesTheLastFieldWhenItIsAnAddress) {
  // The bytes not listed are zero, so with the last one set to 0x10 the text form is 2001:db8::10.
  std::array<uint8_t, 16> v6{0x20, 0x01, 0x0d, 0xb8};
  v6[15] = 0x10;
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  std::vector<Case> cases = {
      {makeA("a.example.", 5, {10, 0, 0, 9}).text(), "10.0.0.9"},
      {makeAAAA("a.example.", 5, v6).text(), "2001:db8::10"},
      {makeCNAME("a.example.", 5, "b.example.").text(), std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"1.2.3.4 trailing", std::nullopt},
      {"x 1.2.3.4\n", "1.2.3.4"},
  };
  for (const auto& c : cases) {
    auto got = FindIP(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().text(), "no ip found");
    }
  }
}

// Taken from the record's data, the address must be what its text gives,
// for address records and for records whose last field only looks like one.
TEST(FindIP, FromRecordMatchesItsText) {
  std::array<uint8_t, 16> mapped{};
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 192;
  mapped[15] = 1;
  auto rr = [](uint16_t type, RData data) { return RR{RRHeader{"a.example.", type, ClassINET, 5}, std::move(data)}; };
  auto txt = [](std::string_view s) {
    Bytes b{static_cast<uint8_t>(s.size())};
    b.insert(b.end(), s.begin(), s.end());
    return b;
  };
  // Besides plain addresses the list holds empty data, a record type whose data is Opaque, and
  // names that read like an address. In such cases a shortcut by record type could differ from the
  // text.
  std::vector<RR> cases = {
      makeA("a.example.", 5, {10, 0, 0, 9}),
      makeAAAA("a.example.", 5, mapped),
      makeAAAA("a.example.", 5, {}),
      makeCNAME("a.example.", 5, "b.example."),
      makeCNAME("a.example.", 5, "1.2.3.4"),  // a target without its root dot
      makeCNAME("a.example.", 5, ""),
      rr(TypeMX, MX{10, "1.2.3.4"}),
      rr(TypeSOA, SOA{"ns.", "mail.", 1, 2, 3, 4, 5}),
      rr(TypeTXT, Opaque{txt("1.2.3.4")}),
      rr(TypeTXT, Opaque{}),
      rr(TypeA, Opaque{{1, 2, 3, 4}}),
      makeOPT(1232, {EdnsOption{10, {1, 2}}}),
  };
  for (const auto& c : cases) {
    // The text overload is the reference, so the table needs no expected addresses; finding none
    // must agree as well.
    auto want = FindIP(c.text());
    auto got = FindIP(c);
    ASSERT_EQ(got.has_value(), static_cast<bool>(want)) << c.text();
    if (got) {
      EXPECT_EQ(*got, *want) << c.text();
    }
  }
}

TEST(MaxRetriesReached, TextAndCause) {
  // ErrTimeout is attached as the cause, and IsTimeout must still find it once the error is
  // wrapped.
  base::Error inner("read udp 1.2.3.4:53: i/o timeout", ErrTimeout);
  base::Error e = MaxRetriesReached{inner}.error();
  EXPECT_EQ(e.text(), "reached max retries (5) with error: read udp 1.2.3.4:53: i/o timeout");
  EXPECT_TRUE(IsTimeout(e));
  // The wrapper must not turn a plain failure into a time-out.
  EXPECT_FALSE(IsTimeout(MaxRetriesReached{base::Error("refused")}.error()));
}

TEST(DurationText, MatchesGoFormatting) {
  using namespace std::chrono;
  // Zero has its own form, "0s". Below a second the largest fitting unit is used, with trailing
  // zeros of the fraction dropped: 1500 ns is 1.5µs. From a minute on the units are strung
  // together, so 61 s is 1m1s.
  EXPECT_EQ(durationText(0ns), "0s");
  EXPECT_EQ(durationText(999ns), "999ns");
  EXPECT_EQ(durationText(1500ns), "1.5µs");
  EXPECT_EQ(durationText(1234567ns), "1.234567ms");
  EXPECT_EQ(durationText(1500ms), "1.5s");
  EXPECT_EQ(durationText(61s), "1m1s");
}

}  // namespace

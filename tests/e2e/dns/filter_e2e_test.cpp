// The DNS filter in the DNS proxy against real filtering servers: unbound
// over DNS over TLS, UDP and TCP, dnsmasq as the host's own server, kdig as
// the client, and a dnslib server that records what reaches it.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "dns/filter/filter.h"
#include "dns/proxy.h"
#include "support/dns_e2e.h"
#include "support/dns_proxy_fixture.h"
#include "support/requirements.h"
#include "support/runtime.h"

namespace {

using namespace dns;
using namespace std::chrono_literals;
using namespace testsupport;

// Puts the DNS filter behind the proxy and checks which server answers as real servers on loopback
// ports come and go. The first two tests follow one path: start the servers, wait until they
// respond, build the handler, hand it to startProxy, wait for the filter's state and only then
// query with kdig. That order matters, because kdig asks the port that startProxy stored in the
// fixture. The servers give different addresses for the same name, so an answer shows where it
// came from. The last test leaves out filter and proxy and drives the DNS-over-TLS client
// directly.
constexpr char kDevice[] = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
// The GUID layout of kDevice.
constexpr char kDeviceHex[] = "e004253f894fd3119a0c0305e82c3301";

// unbound answering from its own data only, on one port for UDP and TCP or
// for DNS over TLS.
class Unbound {
 public:
  // `extra`: more lines for its server section.
  Unbound(const std::string& program, const std::filesystem::path& certDir, uint16_t port, bool tls,
          const std::string& extra = "")
      : port_(port) {
    std::string conf = "server:\n  interface: 127.0.0.1@" + std::to_string(port) + "\n";
    // Naming the interface's own port as the TLS port turns that TCP port into a TLS listener. The
    // key and certificate are the pair makeCert left in certDir, so it must have run first.
    if (tls)
      conf += "  tls-port: " + std::to_string(port) + "\n  tls-service-key: \"" + (certDir / "key.pem").string() +
              "\"\n  tls-service-pem: \"" + (certDir / "cert.pem").string() + "\"\n";
    // The static root zone makes unbound refuse to look further: a name without local data gets a
    // negative answer and no query leaves the machine. `extra` lands before "remote-control:", so
    // its lines must be server options and end with a newline. Remote control stays off so that
    // two instances don't compete for one control port.
    conf += "  do-daemonize: no\n  chroot: \"\"\n  username: \"\"\n  directory: \"" + dir_.path().string() +
            "\"\n  pidfile: \"\"\n  use-syslog: no\n  logfile: \"\"\n  do-ip6: no\n  num-threads: 1\n"
            "  access-control: 127.0.0.0/8 allow\n  module-config: \"iterator\"\n"
            "  local-zone: \".\" static\n"
            "  local-data: \"health.filter.test. 5 IN A 127.0.0.2\"\n"
            "  local-data: \"www.example.test. 5 IN A 192.0.2.1\"\n" +
            extra + "remote-control:\n  control-enable: no\n";
    writeText(dir_.path() / "unbound.conf", conf);
    // The -d flag keeps unbound in the foreground, so the Child is the server itself and not a
    // parent that has already exited.
    child_ = std::make_unique<Child>(program, std::vector<std::string>{"-d", "-c", (dir_.path() / "unbound.conf").string()},
                                     std::map<std::string, std::string>{});
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Dropping the Child is what takes the server away in mid-test. child() dereferences the pointer
  // and must not be called afterwards.
  void kill() { child_.reset(); }
  Child& child() { return *child_; }

 private:
  // Declared before child_, so it is destroyed after it: the process goes before the directory
  // with its configuration.
  TempDir dir_;
  uint16_t port_;
  std::unique_ptr<Child> child_;
};

class FilterE2E : public RuntimeTest {
 protected:
  void SetUp() override {
    unbound_ = findProgram("unbound");
    dnsmasq_ = findProgram("dnsmasq");
    kdig_ = findProgram("kdig");
    openssl_ = findProgram("openssl");
    if (!unbound_ || !dnsmasq_ || !kdig_ || !openssl_) SKIP_UNPROVIDED("unbound, dnsmasq, kdig or openssl missing");
    // This one certificate is what unbound presents and what the clients load as their CA file,
    // and its name must equal the tlsServerName set in the tests.
    ASSERT_TRUE(makeCert(*openssl_, certs_.path(), "dnsfilter.test"));
    host_ = std::make_unique<Dnsmasq>(*dnsmasq_, freeDnsPort(), "address=/www.example.test/198.51.100.7\n");
    ASSERT_TRUE(waitForDns(rt, host_->addr())) << host_->child().stderrText();
  }

  filter::FilterSettings settings(int dotPort) {
    filter::FilterSettings s;
    // Name and answer must match the health record in Unbound and the special case in the recorder
    // script; otherwise no probe would count as a success.
    s.healthName = "health.filter.test.";
    s.probeAnswer = "127.0.0.2";
    s.tlsServerName = "dnsfilter.test";
    s.caFile = (certs_.path() / "cert.pem").string();
    s.dotPort = dotPort;
    s.connectivityCheckURL = "http://127.0.0.1:9/generate_204";
    s.exchangeTimeout = 1s;
    s.firstProbe = 50ms;
    // Short periods let a killed server be noticed well within the 15 s that waitState allows.
    s.connectedReprobe = 300ms;
    s.failedReprobe = 300ms;
    s.upstream.maxRetries = 2;
    s.upstream.backoffBase = 20ms;
    s.upstream.jitterSpan = 0ms;
    s.upstream.mainLog = cap_.logger().get();
    s.mainLog = cap_.logger().get();
    return s;
  }

  // Stores the chosen port for kdig and the query stream, so a second call would redirect both. A
  // listener failure is recorded with EXPECT, since ASSERT can't be used in a function that
  // returns a value.
  std::unique_ptr<RunningProxy> startProxy(std::shared_ptr<PreDnsHandler> filter) {
    auto cfg = fastProxyConfig(cap_, rt, 1s);
    port_ = freeDnsPort();
    cfg.listenAddress = "127.0.0.1:" + std::to_string(port_);
    cfg.preDnsHandler = std::move(filter);
    auto p = std::make_unique<RunningProxy>(cfg);
    EXPECT_TRUE(p->listenStatus()) << p->listenStatus().error().text();
    return p;
  }

  std::string kdig(const std::string& name) {
    // One attempt without retries keeps it to one query per call, which the recorder test counts
    // on. Short output is the bare address and a newline, hence the "\n" in the expected texts.
    Child c(*kdig_, {"@127.0.0.1", "-p", std::to_string(port_), "+short", "+timeout=3", "+retry=0", name, "A"}, {});
    EXPECT_EQ(c.wait(20s), 0) << c.stderrText();
    return c.stdoutText();
  }

  // Polls until both fields match within one snapshot. An empty protocol accepts whatever the
  // filter reports, for the state where none is in use.
  static bool waitState(filter::dnsFilterHandler& f, bool connected, const std::string& protocol) {
    return eventually(
        [&] {
          auto s = f.snapshot();
          return s.connected == connected && (protocol.empty() || s.protocol == protocol);
        },
        15s);
  }

  std::string logText() {
    std::string all;
    for (const auto& l : cap_.lines()) all += l + "\n";
    return all;
  }

  DnsLogCapture cap_;
  TempDir certs_;
  std::optional<std::string> unbound_, dnsmasq_, kdig_, openssl_;
  std::unique_ptr<Dnsmasq> host_;
  uint16_t port_ = 0;
};

TEST_F(FilterE2E, TlsThenUdpThenTheHostsServersWhileTheProxyKeepsAnswering) {
  const uint16_t dotPort = freeDnsPort(), plainPort = freeDnsPort();
  Unbound dot(*unbound_, certs_.path(), dotPort, true);
  Unbound plain(*unbound_, certs_.path(), plainPort, false);
  // The TLS listener is only checked for accepting TCP, as a plain DNS query would get no answer
  // from it; the plain one is asked a real question.
  ASSERT_TRUE(waitForTcp(dotPort)) << dot.child().stderrText();
  ASSERT_TRUE(waitForDns(rt, plain.addr())) << plain.child().stderrText();

  // The filtering server is given with its plain port, while TLS uses the port from the settings.
  // Two processes can therefore stand for one service and be killed separately.
  auto made = filter::NewDNSFilterHandler(cap_.logger(), kDevice, true, {plain.addr()}, {host_->addr()}, rt,
                                          settings(dotPort));
  ASSERT_TRUE(made) << made.error().text();
  auto f = *made;
  auto proxy = startProxy(f);

  // A client asking all along: the longest stretch without a good answer.
  std::atomic<bool> done{false};
  std::atomic<long> longestOutageMs{0};
  std::atomic<int> asked{0}, answered{0};
  std::thread stream([&] {
    ClientSettings cs;
    cs.dialTimeout = cs.readTimeout = cs.writeTimeout = 2s;
    Client c(cs, rt);
    auto lastGood = std::chrono::steady_clock::now();
    // `done` is read between queries, so ending the stream can take as long as one exchange. The
    // id simply wraps to 0 after 65535.
    for (uint16_t id = 1; !done; ++id) {
      Message q;
      q.hdr.id = id;
      q.SetQuestion("www.example.test.", TypeA);
      auto r = c.Exchange(q, "127.0.0.1:" + std::to_string(port_));
      ++asked;
      auto now = std::chrono::steady_clock::now();
      // An answer from unbound or from the host's server counts alike: this measures whether
      // clients are served, not by whom.
      if (r.msg && r.msg->hdr.rcode == RcodeSuccess && !r.msg->answer.empty()) {
        ++answered;
        lastGood = now;
      }
      // A good answer has just set lastGood to now, so its gap is 0; only failures lengthen the
      // stretch. With a good answer at 1000 ms and failures at 1320 and 2340 ms, the gaps are 320
      // and 1340, and 1340 is kept.
      long gap = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastGood).count();
      // Compare and store needn't be one atomic step, because this thread is the only writer.
      if (gap > longestOutageMs) longestOutageMs = gap;
      // A steady stream of queries, one every 20 ms.
      std::this_thread::sleep_for(20ms);
    }
  });

  // The stream ends with the test, also when an assertion returns early.
  struct Join {
    // Destroying a thread that is still joinable terminates the program. Being declared last, this
    // guard runs first, so the stream has ended before the thread object, the proxy and the filter
    // go.
    std::atomic<bool>& done;
    std::thread& t;
    ~Join() {
      done = true;
      if (t.joinable()) t.join();
    }
  } join{done, stream};

  ASSERT_TRUE(waitState(*f, true, "tcp-tls")) << "DNS over TLS is chosen when it works\n" << logText();
  EXPECT_EQ(kdig("www.example.test"), "192.0.2.1\n");
  EXPECT_TRUE(cap_.waitFor("retrying with one OPT record")) << "unbound refuses the probe's two OPT records";

  dot.kill();
  ASSERT_TRUE(waitState(*f, true, "udp")) << "without the TLS listener the next probe settles on UDP";
  EXPECT_EQ(kdig("www.example.test"), "192.0.2.1\n");
  EXPECT_TRUE(cap_.waitFor("using tcp-tls protocol, error:"));

  plain.kill();
  ASSERT_TRUE(waitState(*f, false, "")) << "without any filtering server the filter falls back";
  EXPECT_EQ(kdig("www.example.test"), "198.51.100.7\n") << "the host's own server answers, unfiltered";
  EXPECT_TRUE(cap_.waitFor("dns filter, servers not reachable"));

  // Joining before the counters are read makes them final. The guard then finds the thread no
  // longer joinable and does nothing more.
  done = true;
  stream.join();
  std::cout << "queries " << asked << ", good answers " << answered << ", longest stretch without one "
            << longestOutageMs << " ms\n";
  EXPECT_GT(answered.load(), 0);
  // Probe periods here are 0.3 s; a stretch is bounded by one probe period
  // plus the failing queries' time-outs, with room for a loaded machine.
  EXPECT_LT(longestOutageMs.load(), 10000);
}

// What reaches the filtering service, seen by a server of the test's own.
constexpr char kRecorder[] = R"PY(
import socket, sys
from dnslib import DNSRecord, RR, QTYPE, A
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", int(sys.argv[1])))
print("ready", flush=True)
while True:
    data, peer = s.recvfrom(4096)
    print("pkt", data.hex(), flush=True)
    req = DNSRecord.parse(data)
    for rr in req.ar:
        if rr.rtype == QTYPE.OPT:
            for o in rr.rdata:
                print("opt", req.header.id, o.code, o.data.hex(), flush=True)
    rep = req.reply()
    name = str(req.q.qname)
    rep.add_answer(RR(req.q.qname, QTYPE.A, rdata=A("127.0.0.2" if name == "health.filter.test." else "192.0.2.9"), ttl=5))
    s.sendto(rep.pack(), peer)
)PY";

TEST_F(FilterE2E, TheDeviceIdentifierReachesTheFilteringService) {
  if (::access("/usr/bin/python3", X_OK) != 0) SKIP_UNPROVIDED("/usr/bin/python3 missing");
  {
    Child probe("/usr/bin/python3", {"-c", "import dnslib"}, {});
    if (probe.wait(20s) != 0) SKIP_UNPROVIDED("python3-dnslib is not installed");
  }
  TempDir dir;
  writeText(dir.path() / "recorder.py", kRecorder);
  const uint16_t port = freeDnsPort();
  Child recorder("/usr/bin/python3", {(dir.path() / "recorder.py").string(), std::to_string(port)}, {});
  // The wait may leave packets of its own in the recorder's output, so the checks below search for
  // the probe instead of taking the first packet.
  ASSERT_TRUE(waitForDns(rt, "127.0.0.1:" + std::to_string(port))) << recorder.stderrText();

  // Nothing listens for TLS: the filter settles on UDP.
  auto made = filter::NewDNSFilterHandler(cap_.logger(), kDevice, true, {"127.0.0.1:" + std::to_string(port)},
                                          {host_->addr()}, rt, settings(freeDnsPort()));
  ASSERT_TRUE(made) << made.error().text();
  auto f = *made;
  auto proxy = startProxy(f);
  ASSERT_TRUE(waitState(*f, true, "udp"));
  EXPECT_EQ(kdig("www.example.test"), "192.0.2.9\n");

  // The script prints and flushes a packet before replying to it, so once kdig has its answer the
  // lines about its query are already written.
  std::string out = recorder.stdoutText();
  // The probe: id 1001, no flags, then after the question the two OPT
  // records in that order.
  const std::string probeOpts = std::string("00002904d0000000000000") +  // ".", 1232, no options
                                "0000290000000000000014" + "fdf40010" + kDeviceHex;  // ".", 0, the device
  // Read as a DNS header: id 03e9 (1001), flags 0000, one question, no answer or authority
  // records, and two additional records.
  auto probeAt = out.find("pkt 03e900000001000000000002");
  ASSERT_NE(probeAt, std::string::npos) << out;
  // Skips the four characters of "pkt " and stops at the newline. With the match at 40 and the
  // newline at 100, it takes 56 characters from 44 on.
  std::string probe = out.substr(probeAt + 4, out.find('\n', probeAt) - probeAt - 4);
  // 00010001 is type A, class IN, the end of the question. In the second OPT record, length 0014
  // is 20: four bytes of option code and length, then the 16 of the identifier. Matching the end
  // proves that nothing follows.
  EXPECT_TRUE(probe.ends_with("00010001" + probeOpts)) << probe;
  // kdig's query (any id but the probe's) carries the device option.
  std::istringstream lines(out);
  std::string kind, hex;
  int id = 0, code = 0, tagged = 0;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream l(line);
    // 65012 is fdf4 in the probe bytes above. Lines of another kind are passed over, as is an
    // option without data, because reading `hex` then fails. Repeated probes are left out by their
    // id.
    if (l >> kind >> id >> code >> hex && kind == "opt" && id != filter::kProbeId && code == 65012) {
      EXPECT_EQ(hex, kDeviceHex);
      ++tagged;
    }
  }
  // kdig sent a single query, so exactly one tagged option means it was forwarded once and carried
  // the identifier once.
  EXPECT_EQ(tagged, 1) << out;
}

// The filter's DNS-over-TLS client against unbound with many queries at
// once: more than its connections carry together, so some wait for room.
TEST(DotUnboundE2E, ManyConcurrentQueriesAreEachAnsweredWithTheirOwnRecord) {
  auto unboundPath = findProgram("unbound"), openssl = findProgram("openssl");
  if (!unboundPath || !openssl) SKIP_UNPROVIDED("unbound or openssl missing");
  // Declared first, so that the runtime stops before the rest goes.
  DnsLogCapture cap;
  RuntimeScope scope{makeRuntime()};
  TempDir certs;
  ASSERT_TRUE(makeCert(*openssl, certs.path(), "dnsfilter.test"));
  constexpr int kNames = 400;
  auto addrOf = [](int i) { return std::array<uint8_t, 4>{10, 7, static_cast<uint8_t>(i / 256), static_cast<uint8_t>(i % 256)}; };
  std::string data;
  for (int i = 0; i < kNames; ++i) {
    auto a = addrOf(i);
    data += fmt::format("  local-data: \"n{}.many.test. 5 IN A {}.{}.{}.{}\"\n", i, a[0], a[1], a[2], a[3]);
  }
  const uint16_t port = freeDnsPort();
  Unbound unbound(*unboundPath, certs.path(), port, true, data);
  ASSERT_TRUE(waitForTcp(port)) << unbound.child().stderrText();

  ClientSettings cs;
  cs.net = "tcp-tls";
  cs.tlsServerName = "dnsfilter.test";
  cs.tlsCaFile = (certs.path() / "cert.pem").string();
  cs.dialTimeout = cs.readTimeout = cs.writeTimeout = 10s;
  // 16 queries on each of 4 connections make 64 in flight at most, so with 400 started together
  // hundreds must queue.
  cs.tlsMaxInFlight = 16;
  cs.tlsMaxConnections = 4;
  Client client(cs, scope.rt);

  struct Results {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::optional<ExchangeReply>> replies = std::vector<std::optional<ExchangeReply>>(kNames);
    int pending = kNames;
  };
  // Shared with the callbacks, so a late reply still has somewhere to go if the wait below times
  // out and the test returns.
  auto res = std::make_shared<Results>();
  // Sized once and not resized later: the calls below take the addresses of its elements, which a
  // reallocation would invalidate.
  std::vector<Message> qs(kNames);
  for (int i = 0; i < kNames; ++i) {
    // Few ids for many queries: callers' ids collide all the time.
    qs[i].hdr.id = static_cast<uint16_t>(i % 40);
    qs[i].SetQuestion(fmt::format("n{}.many.test.", i), TypeA);
    QueryUpstreamInParallelAsync(*cap.logger(), &qs[i], {unbound.addr()}, &client, true, DefaultUpstreamSettings(),
                                 [res, i](ExchangeReply r) {
                                   std::lock_guard lk(res->mu);
                                   res->replies[i] = std::move(r);
                                   --res->pending;
                                   res->cv.notify_all();
                                 });
  }
  {
    std::unique_lock lk(res->mu);
    // Zero pending means that each callback has stored its reply under the mutex, so the loop
    // below can read them without locking.
    ASSERT_TRUE(res->cv.wait_for(lk, 60s, [&] { return res->pending == 0; })) << res->pending << " unanswered";
  }
  for (int i = 0; i < kNames; ++i) {
    const auto& r = *res->replies[i];
    ASSERT_FALSE(r.err) << i << ": " << r.err->text();
    ASSERT_TRUE(r.msg) << i;
    // Each id is shared by ten queries (5, 45, 85 and so on), so a matching id alone doesn't
    // identify a reply; the name and address checks below do.
    EXPECT_EQ(r.msg->hdr.id, qs[i].hdr.id) << i;
    ASSERT_EQ(r.msg->answer.size(), 1u) << i;
    EXPECT_EQ(r.msg->answer[0].hdr.name, qs[i].question[0].name);
    EXPECT_EQ(r.msg->answer[0].as<A>()->addr, addrOf(i)) << i;
  }
}

}  // namespace

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "dns/client.h"
#include "dns/errors.h"
#include "dns/handlers.h"
#include "dns/server.h"
#include "support/dns_fake_upstream.h"
#include "support/no_descriptors.h"
#include "support/runtime.h"

namespace {

using namespace dns;
using namespace std::chrono_literals;
using testsupport::DnsFakeUpstream;
using testsupport::DnsScriptReply;
using testsupport::ip4;
using DnsClient = testsupport::RuntimeTest;
using DnsServer = testsupport::RuntimeTest;

Bytes packed(const Message& m) {
  Bytes w;
  EXPECT_FALSE(Pack(m, w));
  return w;
}

Client client(const net::RuntimePtr& rt, const std::string& net, std::chrono::milliseconds timeout = 300ms) {
  ClientSettings s;
  s.net = net;
  s.dialTimeout = s.readTimeout = s.writeTimeout = timeout;
  return Client(s, rt);
}

Message query(const std::string& name, uint16_t id = 1000) {
  Message q;
  q.hdr.id = id;
  q.SetQuestion(name, TypeA);
  return q;
}

TEST_F(DnsClient, IgnoresDatagramsWithAnotherId) {
  DnsFakeUpstream up([](const Message& req, int) {
    // A stray answer first, then the real one, in one go.
    Message stray = DnsFakeUpstream::reply(req, RcodeNameError);
    stray.hdr.id = static_cast<uint16_t>(req.hdr.id + 1);
    DnsScriptReply r{DnsFakeUpstream::reply(req, RcodeSuccess, {makeA("id.example.", 1, {1, 1, 1, 1})})};
    r.before.push_back(packed(stray));
    return r;
  });
  auto r = client(rt, "udp").Exchange(query("id.example.", 4000), up.addr());
  ASSERT_FALSE(r.err) << r.err->text();
  EXPECT_EQ(r.msg->hdr.id, 4000);
  EXPECT_EQ(r.msg->hdr.rcode, RcodeSuccess);
  ASSERT_TRUE(r.msg->wire);  // the bytes it came as, for relaying
  Message again;
  EXPECT_FALSE(Unpack(*r.msg->wire, again));
}

TEST_F(DnsClient, ALateDuplicateAnswerNeverAnswersALaterQuery) {
  // "dup" names are answered twice (the second copy arrives late, after
  // the exchange ended); other names once, with another address.
  DnsFakeUpstream up([](const Message& req, int) {
    bool dup = req.question[0].name.starts_with("dup");
    Message m = DnsFakeUpstream::reply(req, RcodeSuccess,
                                       {makeA(req.question[0].name, 1, dup ? ip4(1, 1, 1, 1) : ip4(2, 2, 2, 2))});
    DnsScriptReply r{m};
    if (dup) r.before.push_back(packed(m));
    return r;
  });
  auto c = client(rt, "udp");
  struct Case {
    const char* what;
    std::string name;
    uint16_t id;
    std::array<uint8_t, 4> want;
  };
  std::vector<Case> cases = {
      {"first", "dup-a.example.", 10, {1, 1, 1, 1}},
      {"late copy has another id", "next-a.example.", 11, {2, 2, 2, 2}},
      {"first again", "dup-b.example.", 12, {1, 1, 1, 1}},
      {"late copy has the same id but another question", "next-b.example.", 12, {2, 2, 2, 2}},
  };
  for (const auto& k : cases) {
    auto r = c.Exchange(query(k.name, k.id), up.addr());
    ASSERT_FALSE(r.err) << k.what << ": " << r.err->text();
    EXPECT_EQ(r.msg->hdr.id, k.id) << k.what;
    ASSERT_EQ(r.msg->answer.size(), 1u) << k.what;
    EXPECT_EQ(r.msg->answer[0].hdr.name, k.name) << k.what;
    EXPECT_EQ(r.msg->answer[0].as<A>()->addr, k.want) << k.what;
  }
}

TEST_F(DnsClient, TimeoutsAreMarked) {
  DnsFakeUpstream silent([](const Message&, int) { return DnsScriptReply{}; });
  for (std::string net : {"udp", "tcp"}) {
    auto start = std::chrono::steady_clock::now();
    auto r = client(rt, net, 100ms).Exchange(query("slow.example."), silent.addr());
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.err) << net;
    EXPECT_TRUE(IsTimeout(*r.err)) << r.err->text();
    EXPECT_EQ(r.err->text(), "read " + net + " " + silent.addr() + ": i/o timeout");
    EXPECT_GE(took, 90ms);
    EXPECT_LT(took, 2s);
  }
}

TEST_F(DnsClient, FailuresThatAreNotTimeouts) {
  uint16_t closed;
  { DnsFakeUpstream gone([](const Message&, int) { return DnsScriptReply{}; }); closed = gone.port(); }
  std::string addr = "127.0.0.1:" + std::to_string(closed);
  struct Case {
    std::string net, addr, prefix;
  };
  std::vector<Case> cases = {
      {"tcp", addr, "dial tcp " + addr + ": "},
      {"udp", addr, "read udp " + addr + ": "},  // ICMP port unreachable
      {"udp", "no-port", "address no-port: missing port in address"},
      {"quic", addr, "dial quic: unknown network quic"},
  };
  for (const auto& c : cases) {
    auto r = client(rt, c.net).Exchange(query("x.example."), c.addr);
    ASSERT_TRUE(r.err) << c.net << " " << c.addr;
    EXPECT_EQ(r.err->text().rfind(c.prefix, 0), 0u) << r.err->text();
    EXPECT_FALSE(IsTimeout(*r.err)) << r.err->text();
  }
}

TEST_F(DnsClient, UndecodableAnswerComesBackPartlyDecodedWithTheError) {
  DnsFakeUpstream up([](const Message& req, int) {
    Message m = DnsFakeUpstream::reply(req, RcodeSuccess, {makeA("bad.example.", 1, {1, 2, 3, 4})});
    Bytes w = packed(m);
    w.resize(w.size() - 2);  // cut into the A record
    return DnsScriptReply{std::nullopt, 0ms, w};
  });
  auto r = client(rt, "udp").Exchange(query("bad.example.", 5), up.addr());
  ASSERT_TRUE(r.err);
  ASSERT_TRUE(r.msg);
  EXPECT_EQ(r.msg->hdr.id, 5);
  EXPECT_EQ(r.msg->question.size(), 1u);
}

TEST_F(DnsClient, CancelEndsAnExchangeEarly) {
  DnsFakeUpstream silent([](const Message&, int) { return DnsScriptReply{}; });
  base::CancelSource cancel;
  auto c = client(rt, "udp", 5s);
  auto start = std::chrono::steady_clock::now();
  std::thread t([&] {
    EXPECT_TRUE(silent.waitCount(1));
    cancel.cancel();
  });
  auto token = cancel.token();
  auto r = c.Exchange(query("cancel.example."), silent.addr(), &token);
  t.join();
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err->text().find("operation was canceled"), std::string::npos) << r.err->text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// ---- server --------------------------------------------------------------------

class FuncHandler : public Handler {
 public:
  explicit FuncHandler(HandlerFunc fn) : fn_(std::move(fn)) {}
  void ServeDNS(ResponseWriter& w, Message& r) override { fn_(w, r); }

 private:
  HandlerFunc fn_;
};

TEST_F(DnsServer, ListenAndServeAreSeparateSteps) {
  auto echo = std::make_shared<FuncHandler>([](ResponseWriter& w, Message& r) {
    Message m;
    m.SetReply(r);
    m.answer.push_back(makeA(r.question[0].name, 1, {9, 9, 9, 9}));
    (void)w.WriteMsg(m);
  });
  for (std::string net : {"udp", "tcp"}) {
    Server s(ServerSettings{"127.0.0.1:0", net, 1232, echo}, rt);
    EXPECT_FALSE(s.Serve()) << "serving needs a bound socket";
    ASSERT_TRUE(s.Listen());
    EXPECT_FALSE(s.Listen()) << "listening twice";
    // Bound but not served: a TCP connect succeeds, nothing is answered yet.
    auto pending = std::async(std::launch::async, [&] { return client(rt, net, 2s).Exchange(query("e.example."), s.Addr()); });
    // Gives the query time to arrive before serving starts; it is answered
    // in either order.
    std::this_thread::sleep_for(100ms);
    std::thread serving([&] { EXPECT_TRUE(s.Serve()); });
    auto r = pending.get();
    ASSERT_FALSE(r.err) << r.err->text();
    EXPECT_EQ(r.msg->answer.size(), 1u);
    EXPECT_TRUE(s.Shutdown(1s));
    serving.join();
  }
}

TEST_F(DnsServer, ShutdownWaitsForHandlersOnlyUntilTheDeadline) {
  std::promise<void> release;
  auto released = release.get_future().share();
  auto blocked = std::make_shared<FuncHandler>([released](ResponseWriter&, Message&) { released.wait(); });
  Server s(ServerSettings{"127.0.0.1:0", "udp", 1232, blocked}, rt);
  ASSERT_TRUE(s.Listen());
  std::thread serving([&] { EXPECT_TRUE(s.Serve()); });
  auto c = client(rt, "udp", 200ms);
  (void)c.Exchange(query("block.example."), s.Addr());  // handler now blocked
  auto st = s.Shutdown(100ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "context deadline exceeded");
  serving.join();
  release.set_value();
  EXPECT_TRUE(s.Shutdown(2s));
}

// Answers each query from a thread of its own after `delay`.
// Answers on the runtime's blocking pool, so that it owns no thread the
// server could drop it on; queries for `held` wait until release().
class LaterHandler : public AsyncHandler {
 public:
  LaterHandler(net::RuntimePtr rt, std::string held) : rt_(std::move(rt)), held_(std::move(held)) {
    released_ = release_.get_future().share();
  }
  // Waits (bounded) until `n` queries have come in.
  bool waitStarted(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 5s, [&] { return started_ >= n; });
  }
  void release() { release_.set_value(); }
  void ServeDNSAsync(ResponseWriterPtr w, Message request, ServeDone done) override {
    {
      std::lock_guard lk(mu_);
      ++started_;
    }
    cv_.notify_all();
    bool hold = request.question[0].name == held_;
    rt_->blocking().post([hold, released = released_, w, request = std::move(request), done = std::move(done)] {
      if (hold) released.wait();
      Message m;
      m.SetReply(request);
      m.answer.push_back(makeA(request.question[0].name, 1, {8, 8, 8, 8}));
      (void)w->WriteMsg(m);
      done();
    });
  }

 private:
  net::RuntimePtr rt_;
  std::string held_;
  std::promise<void> release_;
  std::shared_future<void> released_;
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
};

TEST_F(DnsServer, AsynchronousHandlersAnswerLaterAndShutdownWaitsForThem) {
  for (std::string net : {"udp", "tcp"}) {
    SCOPED_TRACE(net);
    auto later = std::make_shared<LaterHandler>(rt, "held.example.");
    Server s(ServerSettings{"127.0.0.1:0", net, 1232, later}, rt);
    ASSERT_TRUE(s.Listen());
    std::thread serving([&] { EXPECT_TRUE(s.Serve()); });
    auto r = client(rt, net, 2s).Exchange(query("later.example."), s.Addr());
    ASSERT_FALSE(r.err) << r.err->text();
    ASSERT_EQ(r.msg->answer.size(), 1u);
    EXPECT_EQ(r.msg->answer[0].as<A>()->addr, (std::array<uint8_t, 4>{8, 8, 8, 8}));
    // A query still being answered holds the shutdown until its end...
    auto pending =
        std::async(std::launch::async, [&] { return client(rt, net, 5s).Exchange(query("held.example."), s.Addr()); });
    ASSERT_TRUE(later->waitStarted(2));
    auto st = s.Shutdown(50ms);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "context deadline exceeded");
    // ...which a longer limit sees.
    later->release();
    EXPECT_TRUE(s.Shutdown(5s));
    serving.join();
    (void)pending.get();
  }
}

// Out of descriptors the TCP listener stays readable while accept fails:
// the loop must wait rather than spin, and serve again afterwards.
TEST_F(DnsServer, OutOfDescriptorsTheTcpListenerWaitsAndServesAgain) {
  auto echo = std::make_shared<FuncHandler>([](ResponseWriter& w, Message& r) {
    Message m;
    m.SetReply(r);
    (void)w.WriteMsg(m);
  });
  Server s(ServerSettings{"127.0.0.1:0", "tcp", 1232, echo}, rt);
  ASSERT_TRUE(s.Listen());
  std::thread serving([&] { EXPECT_TRUE(s.Serve()); });
  const auto colon = s.Addr().rfind(':');
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(s.Addr().substr(colon + 1))));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Made before the process runs out: connecting takes no new descriptor.
  std::vector<int> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(::socket(AF_INET, SOCK_STREAM, 0));
  auto cpuNow = [] {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  };
  double used = 0;
  bool exhausted = false;
  {
    testsupport::NoDescriptors none;
    exhausted = none.ok();
    for (int fd : waiting) (void)::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    const double before = cpuNow();
    // The stretch whose CPU time is measured.
    std::this_thread::sleep_for(1s);
    used = cpuNow() - before;
  }
  ASSERT_TRUE(exhausted);
  // Spinning, the loop alone would use about the whole second.
  EXPECT_LT(used, 0.5);
  for (int fd : waiting) ::close(fd);
  auto r = client(rt, "tcp", 5s).Exchange(query("again.example."), s.Addr());
  EXPECT_FALSE(r.err) << r.err->text();
  EXPECT_TRUE(s.Shutdown(1s));
  serving.join();
}

TEST_F(DnsServer, TakenPortFailsToBind) {
  Server a(ServerSettings{"127.0.0.1:0", "udp", 512, std::make_shared<ServeMux>(rt)}, rt);
  ASSERT_TRUE(a.Listen());
  Server b(ServerSettings{a.Addr(), "udp", 512, std::make_shared<ServeMux>(rt)}, rt);
  auto st = b.Listen();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("listen udp " + a.Addr() + ": bind: "), std::string::npos) << st.error().text();
}

TEST(ServeMux, LongestZoneWinsAndNoMatchIsServfail) {
  auto rt = testsupport::makeRuntime();
  ServeMux mux(rt);
  std::vector<std::string> hits;
  mux.HandleFunc("example.", [&](ResponseWriter&, Message&) { hits.push_back("example"); });
  mux.HandleFunc("Sub.Example", [&](ResponseWriter&, Message&) { hits.push_back("sub"); });
  struct Writer : ResponseWriter {
    std::string RemoteAddr() const override { return ""; }
    std::string LocalAddr() const override { return ""; }
    const std::string& Network() const override { return net; }
    base::Status WriteMsg(const Message& m) override {
      rcodes.push_back(m.hdr.rcode);
      return {};
    }
    base::Status Write(std::span<const uint8_t>) override { return {}; }
    std::string net = "udp";
    std::vector<int> rcodes;
  } w;
  for (std::string n : {"a.sub.example.", "x.example.", "EXAMPLE.", "other.test."}) {
    Message q = query(n);
    mux.ServeDNS(w, q);
  }
  EXPECT_EQ(hits, (std::vector<std::string>{"sub", "example", "example"}));
  EXPECT_EQ(w.rcodes, std::vector<int>{RcodeServerFailure});
}

TEST(ConfigSnapshot, ReadersKeepTheirSnapshotWhileItIsReplaced) {
  ConfigSnapshot<std::vector<std::string>> cfg({"a"});
  auto before = cfg.get();
  cfg.set({"b", "c"});
  EXPECT_EQ(*before, std::vector<std::string>{"a"});
  EXPECT_EQ(cfg.get()->size(), 2u);
}

}  // namespace

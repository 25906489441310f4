/*
 * Tests the DNS filter handler over loopback sockets, with fake DNS servers in place of the
 * filtering service and the host's resolver. A background probe decides whether the service is
 * reachable; Handle and HandleAsync then send queries there with the device id attached, or to the
 * host's servers while it is not. The fixture joins a log capture, a connectivity-check server and
 * the service, and its settings shorten the probe timers. Fake servers give different addresses,
 * so the address in a reply tells which path a query took. The first tests check the UUID
 * conversion, the probe's exact bytes and the argument checks on their own.
 */
#include "dns/filter/filter.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "support/dns_fake_upstream.h"
#include "support/eventually.h"
#include "support/runtime.h"

namespace {

using namespace dns;
using namespace std::chrono_literals;
using dns::filter::DeviceBytes;
using testsupport::DnsFakeUpstream;
using testsupport::DnsLogCapture;
using testsupport::DnsScriptReply;

constexpr char kDevice[] = "00112233-4455-6677-8899-aabbccddeeff";
// The first three groups are stored with their bytes reversed and the last two in text order:
// 00112233 becomes 33 22 11 00 and 4455 becomes 55 44, while 8899 stays 88 99.
const DeviceBytes kDeviceBytes = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                                  0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

TEST(UUIDv4StringToByteArray, Table) {
  // An empty want marks a row that must fail, and only then is err compared.
  struct Case {
    std::string in;
    std::optional<DeviceBytes> want;
    std::string err;
  } cases[] = {
      {kDevice, kDeviceBytes, ""},
      // Separators are skipped, whatever they are.
      {"00112233x4455_6677 8899{aabbccddeeff", kDeviceBytes, ""},
      {"00112233-4455-6677-8899-AABBCCDDEEFF", kDeviceBytes, ""},
      {"00112233-4455-6677-8899-aabbccddeef", std::nullopt, "invalid UUID"},
      {"00112233-4455-6677-8899-aabbccddeeff0", std::nullopt, "invalid UUID"},
      {"", std::nullopt, "invalid UUID"},
      {"0011223g-4455-6677-8899-aabbccddeeff", std::nullopt, "encoding/hex: invalid byte: U+0067 'g'"},
      // A hex digit in a separator's place shifts every group: refused.
      {"001122334-455-6677-8899-aabbccddeeff", std::nullopt, "encoding/hex: invalid byte: U+002D '-'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Length is checked before content: 35 or 37 characters give "invalid UUID", while a bad digit
    // in 36 characters gives the hex error. In the last row the 4 at index 8 is skipped as a
    // separator, so the second group starts with '-', which is the byte reported.
    auto r = filter::UUIDv4StringToByteArray(c.in);
    if (c.want) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.err);
    }
  }
}

TEST(PingDnsMessage, WireBytes) {
  // The probe carries two OPT records, one for the UDP size and one for the device option, and
  // this test pins their order. The option data length is 20: 2 bytes of code, 2 of length and 16
  // of device id.
  Message m = filter::PingDnsMessage(kDeviceBytes, "health.filter.test.");
  Bytes wire;
  ASSERT_FALSE(Pack(m, wire));
  Bytes want = {
      0x03, 0xe9, 0x00, 0x00,  // id 1001, every flag clear
      0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02,  // 1 question, 2 additional
      6, 'h', 'e', 'a', 'l', 't', 'h', 6, 'f', 'i', 'l', 't', 'e', 'r', 4, 't', 'e', 's', 't', 0,
      0x00, 0x01, 0x00, 0x01,                                // A IN
      0x00, 0x00, 0x29, 0x04, 0xd0, 0, 0, 0, 0, 0x00, 0x00,  // OPT ".", size 1232, no options
      0x00, 0x00, 0x29, 0x00, 0x00, 0, 0, 0, 0, 0x00, 0x14,  // OPT ".", size 0, 20 bytes of options
      0xfd, 0xf4, 0x00, 0x10,                                // option 65012, 16 bytes
  };
  // The id goes out in the converted byte order, not in the order of its text.
  want.insert(want.end(), kDeviceBytes.begin(), kDeviceBytes.end());
  EXPECT_EQ(wire, want);
}

TEST(NewDNSFilterHandler, RefusesBadArguments) {
  auto rt = testsupport::makeRuntime(1);
  testsupport::RuntimeScope scope{rt};
  struct Case {
    std::string uuid;
    bool enabled;
    std::vector<std::string> servers;
    std::string err;
  } cases[] = {
      {"", true, {"127.0.0.1:53"}, "invalid deviceUUID: "},
      {std::string(kDevice) + "0", true, {"127.0.0.1:53"}, std::string("invalid deviceUUID: ") + kDevice + "0"},
      {kDevice, true, {}, "invalid dnsFilterNameServers, number of dns filter name servers: 0"},
      {"short-id", true, {"127.0.0.1:53"}, "invalid UUID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uuid);
    auto r = filter::NewDNSFilterHandler(nullptr, c.uuid, c.enabled, c.servers, {}, rt, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.err);
  }
}

// A plain-HTTP connectivity check answering with a status the test sets.
class StatusServer {
 public:
  // Port 0 lets the kernel pick a free port, which getsockname then reads back for url(). The
  // thread starts last, once the socket is listening and the port is known.
  StatusServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("StatusServer: cannot listen");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~StatusServer() {
    // The thread must be joined before the socket is closed, or run() could poll a descriptor
    // number that has been reused. It sees the flag within about 50 ms when idle, and after at
    // most 2 s more if a connected client sends nothing.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/generate_204"; }
  void setStatus(int s) { status_ = s; }
  int hits() const { return hits_; }

 private:
  void run() {
    while (!stop_) {
      pollfd pf{fd_, POLLIN, 0};
      // The short timeout exists so that the loop returns to check stop_; a blocking accept would
      // leave the destructor waiting for a client.
      if (::poll(&pf, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      char buf[2048];
      pollfd pc{c, POLLIN, 0};
      // The request is read but not parsed, since every path gets the same answer. Closing a
      // socket with unread input can reset the connection and lose the response.
      if (::poll(&pc, 1, 2000) > 0) (void)::recv(c, buf, sizeof buf, 0);
      // The status is read once, so the status line and the Location header agree even if the test
      // changes it meanwhile.
      int s = status_;
      std::string resp = "HTTP/1.1 " + std::to_string(s) + (s == 302 ? " Found" : " No Content") +
                         "\r\nContent-Length: 0\r\nConnection: close\r\n" +
                         (s == 302 ? "Location: http://portal.test/\r\n" : "") + "\r\n";
      (void)::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
      ::close(c);
      ++hits_;
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  // These are atomic because the test thread and the server thread both use them without a lock.
  std::atomic<int> status_{204};
  std::atomic<int> hits_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A loopback port with nothing listening: DNS over TLS is refused there.
int closedPort() {
  // Binding without listening reserves a number the kernel considers free; after the close a
  // connection attempt there is refused at once instead of timing out.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Searches every OPT record, because the probe has two. No value means the option is absent; an
// empty value means it occurred more than once, which can never equal the 16-byte id the tests
// compare with.
const std::optional<Bytes> deviceOption(const Message& m) {
  std::optional<Bytes> found;
  for (const auto& rr : m.extra)
    if (auto* o = rr.as<OPT>())
      for (const auto& opt : o->options)
        if (opt.code == filter::kDeviceOptionCode) {
          if (found) return Bytes{};  // more than one: never right
          found = opt.data;
        }
  return found;
}

// The filtering service: answers the probe with `probeAnswer` and rcode
// `probeRcode`, everything else with 192.0.2.1.
struct FilterService {
  std::atomic<uint16_t> probeRcode{RcodeSuccess};
  std::atomic<bool> up{true};
  // Refuses more than one OPT record, as strict EDNS servers do.
  std::atomic<bool> strictEdns{false};
  // The flags are declared before the server whose script reads them, so they exist before the
  // first request and outlive the last one. They are atomic because tests change them while the
  // script may be running.
  DnsFakeUpstream dns{[this](const Message& req, int) {
    if (!up) return DnsScriptReply{};
    // This check comes before the name is looked at, so it covers probes and ordinary queries
    // alike, but a request with a single OPT record still passes.
    if (strictEdns && std::count_if(req.extra.begin(), req.extra.end(),
                                    [](const RR& rr) { return rr.hdr.type == TypeOPT; }) > 1)
      return DnsScriptReply{DnsFakeUpstream::reply(req, RcodeFormatError)};
    const auto& q = req.question.at(0);
    // Only the probe name gets the address that counts as healthy. Other names get a different
    // one, so a forwarded query cannot be mistaken for a probe.
    if (q.name == "health.filter.test.")
      return DnsScriptReply{DnsFakeUpstream::reply(req, probeRcode, {makeA(q.name, 5, {127, 0, 0, 2})})};
    return DnsScriptReply{DnsFakeUpstream::reply(req, RcodeSuccess, {makeA(q.name, 5, {192, 0, 2, 1})})};
  }};
};

// The host's own name server: answers with 198.51.100.7.
DnsFakeUpstream::Script hostAnswers() {
  return [](const Message& req, int) {
    const auto& q = req.question.at(0);
    // The address differs from both answers of the filtering service, which makes a query that
    // went to the host's server recognisable.
    return DnsScriptReply{DnsFakeUpstream::reply(req, RcodeSuccess, {makeA(q.name, 5, {198, 51, 100, 7})})};
  };
}

class DnsFilter : public testsupport::RuntimeTest {
 protected:
  filter::FilterSettings fast() {
    filter::FilterSettings s;
    s.healthName = "health.filter.test.";
    s.probeAnswer = "127.0.0.2";
    // Nothing listens on this port, so the attempt over TLS fails quickly and the probe moves on
    // to UDP.
    s.dotPort = closedPort();
    s.connectivityCheckURL = portal.url();
    s.exchangeTimeout = 500ms;
    s.firstProbe = 20ms;
    s.connectedReprobe = 60s;  // one probe settles it within a test
    // A failed probe is repeated soon, so a test that repairs the service does not wait long for
    // the filter to notice.
    s.failedReprobe = 50ms;
    s.afterSignal = 10ms;
    s.upstream.maxRetries = 2;
    s.upstream.backoffBase = 10ms;
    s.upstream.jitterSpan = 0ms;
    // The settings hold raw logger pointers, so the fixture's log must outlive the handler.
    // Handlers are locals of the test body and go out of scope before the fixture's members do.
    s.upstream.mainLog = log.logger().get();
    s.mainLog = log.logger().get();
    return s;
  }
  std::shared_ptr<filter::dnsFilterHandler> make(std::vector<std::string> local, filter::FilterSettings s) {
    // The service is the one filtering server and the filter is enabled; tests that need something
    // else call the factory themselves. A failure is recorded here and gives null, so callers
    // still have to check the pointer.
    auto r = filter::NewDNSFilterHandler(log.logger(), kDevice, true, {service.dns.addr()}, std::move(local), rt, s);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? *r : nullptr;
  }
  // Waits, bounded, until the probe task reports `connected`.
  bool waitConnected(filter::dnsFilterHandler& f, bool connected) {
    // The portal flag must be clear as well: the wait ends only when the connectivity check is no
    // longer pending.
    return testsupport::eventually([&] { return f.snapshot().connected == connected && !f.snapshot().probeCPortal; },
                                   10s);
  }
  Client udpClient() {
    ClientSettings cs;
    cs.udpSize = 1232;
    cs.dialTimeout = cs.readTimeout = cs.writeTimeout = 500ms;
    return Client(cs, rt);
  }
  static Message query(const std::string& name, uint16_t id = 77) {
    Message q;
    q.hdr.id = id;
    q.SetQuestion(name, TypeA);
    return q;
  }
  static std::string firstA(const ExchangeReply& r) {
    // An empty string stands for a missing message, an empty answer section or a first record that
    // is not an A record, so comparisons fail cleanly instead of dereferencing null.
    if (!r.msg || r.msg->answer.empty()) return "";
    auto* a = r.msg->answer[0].as<A>();
    return a ? fmt::format("{}.{}.{}.{}", a->addr[0], a->addr[1], a->addr[2], a->addr[3]) : "";
  }

  DnsLogCapture log;
  StatusServer portal;
  FilterService service;
};

TEST_F(DnsFilter, SettlesOnUdpWhenTlsIsRefusedAndTagsQueriesWithTheDevice) {
  DnsFakeUpstream host(hostAnswers());
  auto f = make({host.addr()}, fast());
  ASSERT_TRUE(f);
  ASSERT_TRUE(waitConnected(*f, true));
  EXPECT_EQ(f->snapshot().protocol, "udp");
  EXPECT_TRUE(log.waitFor("Failed to query"));
  EXPECT_TRUE(log.waitFor("using tcp-tls protocol"));
  EXPECT_TRUE(log.waitFor("dns filter, servers are reachable by protocol:udp"));

  // The probe reached the service with both OPT records and the device.
  auto reqs = service.dns.requests();
  ASSERT_FALSE(reqs.empty());
  // The refused TLS attempt never reached the service, so the first request it saw is already the
  // probe over UDP.
  EXPECT_EQ(reqs[0].hdr.id, filter::kProbeId);
  EXPECT_FALSE(reqs[0].hdr.recursionDesired);
  ASSERT_EQ(reqs[0].extra.size(), 2u);
  EXPECT_EQ(reqs[0].extra[0].udpSize(), 1232);
  EXPECT_EQ(deviceOption(reqs[0]), Bytes(kDeviceBytes.begin(), kDeviceBytes.end()));

  // A client that brings its own device option does not speak for another device.
  Client c = udpClient();
  Message q = query("www.example.test.");
  // The query brings a valid-looking id of the same length. Had the handler added its own beside
  // it, deviceOption would find two and return an empty value, so the check below proves
  // replacement.
  q.extra.push_back(makeOPT(4096, {EdnsOption{filter::kDeviceOptionCode, Bytes(16, 0xab)}}));
  auto r = f->Handle(q, c);
  ASSERT_FALSE(r.err) << r.err->text();
  EXPECT_EQ(firstA(r), "192.0.2.1");
  // Taking the last request works because the next probe is 60 s away and cannot slip in behind
  // the query.
  auto last = service.dns.requests().back();
  EXPECT_EQ(last.question[0].name, "www.example.test.");
  EXPECT_EQ(deviceOption(last), Bytes(kDeviceBytes.begin(), kDeviceBytes.end()));
  EXPECT_EQ(host.count(), 0);

  // The non-blocking form goes the same way.
  Message q2 = query("async.example.test.", 78);
  std::promise<ExchangeReply> got;
  // The callback writes to a local promise by reference; waiting on its future keeps that promise
  // alive until the reply has been stored.
  ASSERT_TRUE(f->HandleAsync(q2, c, [&](ExchangeReply rep) { got.set_value(std::move(rep)); }));
  auto r2 = got.get_future().get();
  EXPECT_EQ(firstA(r2), "192.0.2.1");
  EXPECT_EQ(deviceOption(service.dns.requests().back()), Bytes(kDeviceBytes.begin(), kDeviceBytes.end()));
  EXPECT_TRUE(log.waitFor("dnsfilter added for requestID:78"));
}

TEST_F(DnsFilter, AServerRefusingTwoOptRecordsGetsTheProbeWithOne) {
  service.strictEdns = true;
  auto f = make({}, fast());
  ASSERT_TRUE(f);
  ASSERT_TRUE(waitConnected(*f, true));
  EXPECT_EQ(f->snapshot().protocol, "udp");
  EXPECT_TRUE(log.waitFor("retrying with one OPT record"));
  auto reqs = service.dns.requests();
  ASSERT_GE(reqs.size(), 2u);
  // The first probe has two OPT records and is answered with a format error. The second keeps the
  // id, the UDP size and the device option, but merges them into one record.
  EXPECT_EQ(reqs[0].extra.size(), 2u);
  ASSERT_EQ(reqs[1].extra.size(), 1u);
  EXPECT_EQ(reqs[1].hdr.id, filter::kProbeId);
  EXPECT_EQ(reqs[1].extra[0].udpSize(), 1232);
  EXPECT_EQ(deviceOption(reqs[1]), Bytes(kDeviceBytes.begin(), kDeviceBytes.end()));
}

TEST_F(DnsFilter, UntilAProbeSucceedsQueriesGoUnfilteredToTheHostServers) {
  // Set before the handler exists, since the first probe follows only 20 ms after the start.
  service.probeRcode = RcodeServerFailure;  // the expected address with SERVFAIL is a failure
  DnsFakeUpstream host(hostAnswers());
  auto f = make({host.addr()}, fast());
  ASSERT_TRUE(f);
  ASSERT_TRUE(log.waitFor("dns filter, servers not reachable"));
  EXPECT_FALSE(f->snapshot().connected);

  Client c = udpClient();
  Message q = query("local.example.test.");
  auto r = f->Handle(q, c);
  EXPECT_EQ(firstA(r), "198.51.100.7");
  ASSERT_EQ(host.count(), 1);
  // The device id is meant for the filtering service, so a query that goes to the host's server
  // must not carry it.
  EXPECT_FALSE(deviceOption(host.requests()[0]));

  // The service recovers: the next probe finds it.
  service.probeRcode = RcodeSuccess;
  ASSERT_TRUE(waitConnected(*f, true));
  Message q2 = query("again.example.test.");
  EXPECT_EQ(firstA(f->Handle(q2, c)), "192.0.2.1");
}

TEST_F(DnsFilter, NotConnectedWithoutHostServersGivesTheEmptyReply) {
  service.up = false;
  auto f = make({}, fast());
  ASSERT_TRUE(f);
  Client c = udpClient();
  Message q = query("nowhere.example.test.", 91);
  auto r = f->Handle(q, c);
  // With neither a service nor host servers, the handler returns neither message nor error.
  // Callers must test for both being absent and not take a missing error to mean that there is an
  // answer.
  EXPECT_FALSE(r.msg);
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(log.waitFor("local name servers not initialised, not able to resolve requestID:91"));
}

TEST_F(DnsFilter, ADisabledFilterRefusesQueries) {
  // An empty server list is accepted here because the filter is disabled; the same list with the
  // filter enabled is refused by the factory.
  auto r = filter::NewDNSFilterHandler(log.logger(), kDevice, false, {}, {"127.0.0.1:53"}, rt, fast());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE((*r)->IsEnabled());
  Client c = udpClient();
  Message q = query("x.example.test.");
  auto rep = (*r)->Handle(q, c);
  ASSERT_TRUE(rep.err);
  EXPECT_TRUE(rep.err->text().starts_with("dns filter is not enabled, number of dns filter name servers: "))
      << rep.err->text();
}

TEST_F(DnsFilter, BehindACaptivePortalQueriesStayLocalUntilTheCheckPasses) {
  DnsFakeUpstream host(hostAnswers());
  auto f = make({host.addr()}, fast());
  ASSERT_TRUE(f);
  ASSERT_TRUE(waitConnected(*f, true));

  // The host's servers change while a portal redirects.
  portal.setStatus(302);
  DnsFakeUpstream host2(hostAnswers());
  // New host servers trigger another probe, which runs the connectivity check first. The portal
  // status was changed beforehand so that this check meets the redirect.
  ASSERT_TRUE(f->UpdateLocalNameServers({host2.addr()}));
  EXPECT_TRUE(log.waitFor("dns filter, captive portal redirect detected. Status code: 302"));
  EXPECT_FALSE(f->snapshot().connected);
  EXPECT_TRUE(f->snapshot().probeCPortal);
  Client c = udpClient();
  Message q = query("portal.example.test.");
  EXPECT_EQ(firstA(f->Handle(q, c)), "198.51.100.7");
  // The query went to the new server, which shows that the updated list is in use while the portal
  // holds the filter back.
  EXPECT_EQ(host2.count(), 1);

  portal.setStatus(204);
  ASSERT_TRUE(waitConnected(*f, true));
  EXPECT_TRUE(log.waitFor("dns filter, network/captive-portal open for connection. Status code: 204"));
  Message q2 = query("open.example.test.");
  EXPECT_EQ(firstA(f->Handle(q2, c)), "192.0.2.1");
  // The count has not moved since the portal opened, so the second query bypassed the host's
  // server.
  EXPECT_EQ(host2.count(), 1);
}

TEST_F(DnsFilter, UpdateLocalNameServersRefusesAnEmptyListAndStopEndsTheProbes) {
  auto f = make({"127.0.0.1:1"}, fast());
  ASSERT_TRUE(f);
  auto st = f->UpdateLocalNameServers({});
  // Refusing the list does not end the probe task: the Stop below still reaches it and is logged.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "invalid localNameServers parameter value");
  f->Stop();
  EXPECT_TRUE(log.waitFor("dns filter, received stop signal. Exit ping dns filter servers."));
  // After Stop the list is still taken, without a probe.
  ASSERT_TRUE(f->UpdateLocalNameServers({"127.0.0.1:2"}));
  EXPECT_EQ(f->snapshot().localNameServers, std::vector<std::string>{"127.0.0.1:2"});
}

// New local servers while the probe task is in the middle of a probe are
// taken at once: the callers (under the tunnel manager's lock) never wait
// for the task, and their signals join into one re-probe.
TEST_F(DnsFilter, LocalServerUpdatesNeverWaitForABusyProbe) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> asked{0};
  // The script blocks until the test releases it, which holds the probe task inside an exchange.
  // The mutex, condition variable and flag are declared earlier so that they outlive the server
  // using them.
  DnsFakeUpstream held([&](const Message& req, int) {
    ++asked;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
    return DnsScriptReply{
        DnsFakeUpstream::reply(req, RcodeSuccess, {makeA(req.question.at(0).name, 5, {127, 0, 0, 2})})};
  });
  auto letGo = [&] {
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  };
  auto s = fast();
  // Long enough that the held probe cannot end by timing out; only letGo ends it.
  s.exchangeTimeout = 1h;
  auto r = filter::NewDNSFilterHandler(log.logger(), kDevice, true, {held.addr()}, {"127.0.0.1:1"}, rt, s);
  ASSERT_TRUE(r) << r.error().text();
  auto f = *r;
  // The script is released before the assertion can leave the test, so a request arriving late
  // does not stay blocked while the server is torn down.
  if (!testsupport::eventually([&] { return asked > 0; })) letGo();
  ASSERT_GT(asked.load(), 0) << "the probe never reached the filtering server";

  // The updates run on their own thread, so an update that does block shows up as a timed-out wait
  // and not as a hanging test.
  auto updates = std::async(std::launch::async, [&] {
    for (const char* server : {"127.0.0.1:2", "127.0.0.1:3", "127.0.0.1:4"})
      if (!f->UpdateLocalNameServers({server})) return false;
    return true;
  });
  const bool returned = updates.wait_for(20s) == std::future_status::ready;
  // Release comes before the result is judged: if an update really were waiting for the probe,
  // get() below would otherwise never return.
  letGo();
  EXPECT_TRUE(returned) << "an update waited for the probe under way";
  EXPECT_TRUE(updates.get());
  // All three updates were taken while the probe was held, and the last one wins.
  EXPECT_EQ(f->snapshot().localNameServers, std::vector<std::string>{"127.0.0.1:4"});
  EXPECT_TRUE(log.waitFor("dns filter, received signal to ping dns filter servers"));
}

}  // namespace

/*
 * Stands in for the services around the DNS proxy and runs a real proxy on loopback with them. A
 * test fills the public fields of the handlers to choose their answers, and several of them record
 * their calls under a public mutex that the test also takes to read the records. fastProxyConfig
 * gives the base configuration, to which the test adds its handlers before RunningProxy takes it
 * over, binds and serves. CapturingWriter serves the other route, where a query is handled
 * in-process and the answer is kept instead of sent.
 */
#pragma once
// Test handlers implementing the DNS proxy's interfaces, a capturing
// response writer, and a running proxy on loopback.

#include <atomic>
#include <mutex>
#include <thread>

#include "dns/proxy.h"
#include "support/dns_fake_upstream.h"

namespace testsupport {

// Gives the same answer for every domain, fixed at construction, and notes each domain asked,
// repeats included. Hold mu while reading asked if the proxy may still be running.
class TestIpv6 : public dns::Ipv6Service {
 public:
  explicit TestIpv6(bool enabled) : enabled_(enabled) {}
  bool IsEnabled(const std::string& domain) override {
    std::lock_guard lk(mu);
    asked.push_back(domain);
    return enabled_;
  }
  std::mutex mu;
  std::vector<std::string> asked;

 private:
  bool enabled_;
};

class TestConnector : public dns::ConnectorService {
 public:
  explicit TestConnector(std::vector<std::string> servers) : servers_(std::move(servers)) {}
  // The call is recorded before the failure check, so failed look-ups show up too. Both lists grow
  // under one lock, so domains[i] and clients[i] belong to the same call.
  base::Result<dns::NameServerList> ConnectorAddresses(const std::string& client, const std::string& domain) override {
    std::lock_guard lk(mu);
    domains.push_back(domain);
    clients.push_back(client);
    if (fail) return base::fail("connector failed");
    return servers_;
  }
  std::mutex mu;
  std::vector<std::string> domains, clients;
  bool fail = false;

 private:
  std::vector<std::string> servers_;
};

class TestPost : public dns::PostDnsHandler {
 public:
  void PostDnsResolveHandler(const dns::Message& answer) override {
    std::lock_guard lk(mu);
    answers.push_back(answer);
  }
  // Takes mu itself, and the mutex is not recursive: do not call it while holding mu.
  size_t count() {
    std::lock_guard lk(mu);
    return answers.size();
  }
  std::mutex mu;
  std::vector<dns::Message> answers;
};

// Ignores the name it is asked about, and a failure flag wins over its list. Nothing here is
// locked, so set the fields before the proxy starts to use them.
class TestProvider : public dns::PreDnsFilterNameServerProvider {
 public:
  base::Result<dns::NameServerList> GetLocalNameServers(const std::string&) override {
    if (localFails) return base::fail("local name servers failed");
    return local;
  }
  base::Result<dns::NameServerList> GetNameServersToSkipDnsFilter(const std::string&) override {
    if (skipFails) return base::fail("filter bypass failed");
    return skip;
  }
  dns::NameServerList local, skip;
  bool localFails = false, skipFails = false;
};

class TestPre : public dns::PreDnsHandler {
 public:
  // The lock covers only the record and is released before fn runs, so fn may block or read nets
  // without a deadlock. Without fn the reply is a default one.
  dns::ExchangeReply Handle(dns::Message& request, const dns::Client& client) override {
    {
      std::lock_guard lk(mu);
      nets.push_back(client.Net());
    }
    if (fn) return fn(request, client);
    return {};
  }
  // Without asyncFn it declines by returning false, records nothing and leaves done uncalled.
  // Otherwise done moves into asyncFn, which is then the one to complete the request.
  bool HandleAsync(dns::Message& request, const dns::Client& client, dns::ExchangeCallback done) override {
    if (!asyncFn) return false;
    {
      std::lock_guard lk(mu);
      asyncNets.push_back(client.Net());
      // Asked on the calling thread before asyncFn can pass the work on, so it tells where the
      // proxy made the call. The entry shares its index with asyncNets.
      asyncOnIoThread.push_back(net::OnIoThread());
    }
    asyncFn(request, client, std::move(done));
    return true;
  }
  bool IsEnabled() override { return enabled; }
  void Stop() override { ++stops; }
  base::Status UpdateLocalNameServers(const dns::NameServerList&) override { return {}; }
  base::Status UpdateNameServers(const dns::NameServerList&) override { return {}; }

  bool enabled = true;
  std::function<dns::ExchangeReply(dns::Message&, const dns::Client&)> fn;
  // When set, the asynchronous form is offered and runs this.
  std::function<void(dns::Message&, const dns::Client&, dns::ExchangeCallback)> asyncFn;
  // Atomic, so a test can read it without taking mu.
  std::atomic<int> stops{0};
  std::mutex mu;
  std::vector<std::string> nets;  // of Handle calls
  std::vector<std::string> asyncNets;
  std::vector<bool> asyncOnIoThread;
};

class TestResolver : public dns::PrivateDnsResolver {
 public:
  // With no records set this is still a message, a success answer with an empty answer section,
  // and not an empty optional.
  base::Result<std::optional<dns::Message>> Resolve(const dns::Message& req) override {
    if (fails) return base::fail("private resolver failed");
    dns::Message m = DnsFakeUpstream::reply(req, dns::RcodeSuccess, records);
    return m;
  }
  std::vector<dns::RR> records;
  bool fails = false;
};

class TestQueryLogger : public dns::DnsQueryLogger {
 public:
  // Reports failure even though the entry was kept, so each test with this logger also runs the
  // proxy against a failing one. Waiters on cv use mu and should check logged for the id and
  // client they expect.
  base::Status Log(const dns::Message& answer, const std::string& client) override {
    std::lock_guard lk(mu);
    logged.emplace_back(answer.hdr.id, client);
    cv.notify_all();
    return base::fail("ignored");
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<uint16_t, std::string>> logged;
};

// Collects what the proxy writes for one query handled in-process.
class CapturingWriter : public dns::ResponseWriter {
 public:
  explicit CapturingWriter(std::string remote = "127.0.0.1:5555", std::string net = "udp")
      : remote_(std::move(remote)), net_(std::move(net)) {}
  std::string RemoteAddr() const override { return remote_; }
  std::string LocalAddr() const override { return "127.0.0.1:53"; }
  const std::string& Network() const override { return net_; }
  // Packs the message and goes through Write, which unpacks it again. Tests thus see what a client
  // would read from the wire, and a message that cannot be packed becomes an error instead of an
  // entry.
  base::Status WriteMsg(const dns::Message& m) override {
    dns::Bytes w;
    if (auto e = dns::Pack(m, w)) return base::fail(e->text);
    return Write(w);
  }
  base::Status Write(std::span<const uint8_t> wire) override {
    dns::Message m;
    if (auto e = dns::Unpack(wire, m)) return base::fail(e->text);
    written.push_back(std::move(m));
    return {};
  }
  // Has no lock, so read it only once the query's handling is over.
  std::vector<dns::Message> written;

 private:
  std::string remote_, net_;
};

// Fast settings: millisecond pauses, short client time-outs.
inline dns::DnsProxyConfig fastProxyConfig(const DnsLogCapture& cap, const net::RuntimePtr& rt,
                                           std::chrono::milliseconds clientTimeout = std::chrono::milliseconds(200)) {
  dns::DnsProxyConfig c;
  c.runtime = rt;
  c.dlog = cap.logger();
  // Port 0 lets the system pick a free port, so tests can run side by side. The real address comes
  // from RunningProxy's udp() and tcp().
  c.listenAddress = "127.0.0.1:0";
  c.listenRetryPause = std::chrono::milliseconds(20);
  c.serveRetryStep = std::chrono::milliseconds(20);
  c.shutdownTimeout = std::chrono::milliseconds(500);
  c.upstream.backoffBase = std::chrono::milliseconds(5);
  c.upstream.jitterSpan = std::chrono::milliseconds(10);
  // A bare pointer that keeps nothing alive. Let cap outlive the proxy, as its destructor also
  // closes the logger.
  c.upstream.mainLog = cap.logger().get();
  dns::ClientSettings u;
  u.net = "udp";
  u.udpSize = dns::ProxyUdpSize;
  u.dialTimeout = u.readTimeout = u.writeTimeout = clientTimeout;
  c.client = std::make_shared<const dns::Client>(u, rt);
  // Copied after the time-outs are set, so the TCP client shares them, 200 ms each by default, and
  // differs only in transport and UDP size.
  dns::ClientSettings t = u;
  t.net = "tcp";
  t.udpSize = 0;
  c.tcpClient = std::make_shared<const dns::Client>(t, rt);
  return c;
}

// A proxy bound on loopback and serving until stopped or destroyed.
class RunningProxy {
 public:
  // Replaces any ctx the test had set, so that stop() can cancel it. A failed Listen skips Start
  // and does not throw, so check listenStatus() before sending queries.
  explicit RunningProxy(dns::DnsProxyConfig cfg) {
    cfg.ctx = cancel_.token();
    proxy_ = std::make_shared<dns::DnsProxy>(std::move(cfg));
    listen_ = proxy_->Listen();
    if (listen_) listen_ = proxy_->Start();
  }
  // Runs stop() again even when the test has already called it.
  ~RunningProxy() { stop(); }
  // Cancels the proxy's context, as the service does, and returns once it
  // has stopped.
  void stop() {
    cancel_.cancel();
    proxy_->Stop();
  }
  const base::Status& listenStatus() const { return listen_; }
  dns::DnsProxy& proxy() { return *proxy_; }
  std::string udp() const { return proxy_->UdpAddr(); }
  std::string tcp() const { return proxy_->TcpAddr(); }

 private:
  // Declared before proxy_, so it is destroyed after this object's reference to the proxy is gone.
  base::CancelSource cancel_;
  std::shared_ptr<dns::DnsProxy> proxy_;
  base::Status listen_;
};

}  // namespace testsupport

/*
 * Runs a forwarding DNS server that answers over UDP and TCP. Listen binds both sockets, and Start
 * then serves them on background tasks beside a watcher that shuts them down. A request becomes a
 * Query, which goes through the possible sources of an answer in a fixed order and passes the
 * outcome through respond, send and finish. Its steps are chained by callbacks that share
 * ownership of the Query, so it outlives the call that began it. Stop, Close and the configured
 * ctx all end serving by closing one signal that the watcher waits on.
 */
#include "dns/proxy.h"

#include <future>

#include "base/crash.h"
#include "base/queue.h"
#include "dns/asio_detail.h"
#include "net/runtime.h"

namespace dns {

using namespace std::chrono;
namespace lg = base::log;

ClientPtr NewProxyUdpClient(net::RuntimePtr runtime) {
  ClientSettings s;
  s.net = "udp";
  // Query::start reads this size back from the client settings to cap the size a request
  // advertises upstream, so changing it here changes that cap too.
  s.udpSize = ProxyUdpSize;
  return std::make_shared<const Client>(s, std::move(runtime));
}

ClientPtr NewProxyTcpClient(net::RuntimePtr runtime) {
  ClientSettings s;
  s.net = "tcp";
  return std::make_shared<const Client>(s, std::move(runtime));
}

Message GenEmptyMsg(const Message& request, int rcode, uint32_t retry, std::string_view negativeCacheNameServer) {
  Message m;
  m.hdr.id = request.hdr.id;
  m.hdr.response = true;
  m.hdr.opcode = request.hdr.opcode;
  // The recursion-desired and checking-disabled bits are echoed for ordinary queries only; for
  // other opcodes they keep their defaults.
  if (m.hdr.opcode == OpcodeQuery) {
    m.hdr.recursionDesired = request.hdr.recursionDesired;
    m.hdr.checkingDisabled = request.hdr.checkingDisabled;
  }
  std::string name;
  // Only the first question is echoed. Without a question the name stays empty, and the SOA record
  // is then built with an empty owner name.
  if (!request.question.empty()) {
    m.question.push_back(request.question.front());
    name = request.question.front().name;
  }
  m.hdr.rcode = static_cast<uint16_t>(rcode);
  m.hdr.recursionAvailable = true;
  SOA soa;
  soa.ns = std::string(negativeCacheNameServer);
  // The mailbox is derived from the asked name: "example.com." gives "hostmaster.example.com.",
  // while the root name "." or an empty name gives plain "hostmaster.".
  soa.mbox = (!name.empty() && name.front() != '.') ? "hostmaster." + name : "hostmaster.";
  soa.serial = 1;
  soa.refresh = 3600;
  soa.retry = retry;
  soa.expire = 86400;
  soa.minttl = 3600;
  // Resolvers that follow the negative caching standard keep the result for the smaller of the
  // record's TTL and its minimum field. With 10 and 3600 the absence is cached for 10 seconds.
  m.ns.push_back(makeSOA(name, NoDataSoaTtl, std::move(soa)));
  return m;
}

namespace {

std::string rrsText(const std::vector<RR>& rrs) {
  std::string s = "[";
  for (size_t i = 0; i < rrs.size(); ++i) s += (i ? " " : "") + rrs[i].text();
  return s + "]";
}

std::string listText(const std::vector<std::string>& v) { return fmt::format("[{}]", fmt::join(v, " ")); }

std::string nameResolutionText(const NameResolutionInfo& n) {
  return fmt::format("{{NameServers:{} DnsSearchDomains:{}}}", listText(n.NameServers), listText(n.DnsSearchDomains));
}

// Replies carrying the request's id and question.
Message errorReply(const Message& req, uint16_t rcode) {
  Message m;
  m.SetReply(req, rcode);
  return m;
}

}  // namespace

// Touches only unsigned replies to a single A question with at least two answer records, since a
// change would invalidate a TSIG signature. A CNAME followed by two A records becomes two A
// records that carry the asked name, so the client needs no chain to follow.
bool modifyDNSResponse(Message* answer, bool ipv6Enabled, lg::Logger& log) {
  if (!answer || answer->question.size() != 1 || answer->question.front().qtype != TypeA || answer->IsTsig() ||
      answer->answer.size() < 2)
    return false;
  bool hasCname = false, hasA = false;
  for (const auto& rr : answer->answer) {
    hasCname = hasCname || rr.hdr.type == TypeCNAME;
    hasA = hasA || rr.hdr.type == TypeA;
  }
  // Both kinds must be present before anything is edited. From here on at least one CNAME is
  // dropped, so returning true is correct without comparing old and new records.
  if (!hasCname || !hasA) return false;
  std::vector<RR> updated;
  updated.reserve(answer->answer.size());
  for (auto& rr : answer->answer) {
    if (rr.hdr.type == TypeAAAA && !ipv6Enabled) continue;
    // The rename has to come before the move below, which empties rr. The remaining records keep
    // their order.
    if (rr.hdr.type == TypeA) rr.hdr.name = answer->question.front().name;
    if (rr.hdr.type != TypeCNAME) updated.push_back(std::move(rr));
  }
  answer->answer = std::move(updated);
  // The stored wire bytes still describe the old records, and send() may relay them unchanged, so
  // they must go with the edit.
  answer->wire.reset();
  CLOG_AT(log, lg::Level::Debug, "DNS updated answer records:{}", rrsText(answer->answer));
  return true;
}

namespace {

// Passes TCP requests from the server to the proxy. The proxy owns the server and this handler, so
// a shared pointer back to it would form a cycle that keeps all of them alive; hence the weak one.
// If the proxy is gone, done is still called so that the server sees the request end.
class TcpHandler : public AsyncHandler {
 public:
  TcpHandler(std::weak_ptr<DnsProxy> weak, DnsProxy* raw) : weak_(std::move(weak)), raw_(raw) {}
  void ServeDNSAsync(ResponseWriterPtr w, Message request, ServeDone done) override {
    if (auto p = weak_.lock()) return p->HandleTCPAsync(std::move(w), std::move(request), std::move(done));
    if (raw_) return raw_->HandleTCPAsync(std::move(w), std::move(request), std::move(done));
    done();
  }

 private:
  std::weak_ptr<DnsProxy> weak_;
  DnsProxy* raw_;  // only when the proxy is not owned by a shared_ptr
};

}  // namespace

DnsProxy::DnsProxy(DnsProxyConfig config) : cfg_(std::move(config)) {
  dlog_ = cfg_.dlog ? cfg_.dlog : lg::DnsActivity();
  // The global logger is not owned here, so the pointer gets a deleter that does nothing.
  if (!dlog_) dlog_ = lg::LoggerPtr(&lg::Global(), [](lg::Logger*) {});
  mux_ = std::make_shared<ServeMux>(cfg_.runtime);
  if (!cfg_.client) cfg_.client = NewProxyUdpClient(cfg_.runtime);
  if (!cfg_.tcpClient) cfg_.tcpClient = NewProxyTcpClient(cfg_.runtime);
  if (!cfg_.upstream.mainLog) cfg_.upstream.mainLog = &lg::Global();
}

DnsProxy::~DnsProxy() { Stop(); }

std::string DnsProxy::UdpAddr() const { return serverUDP_ ? serverUDP_->Addr() : ""; }
std::string DnsProxy::TcpAddr() const { return serverTCP_ ? serverTCP_->Addr() : ""; }

base::Status DnsProxy::Listen() {
  std::weak_ptr<DnsProxy> weak = weak_from_this();
  // weak_from_this is empty when the proxy is not held by a shared_ptr, for example when it lives
  // on the stack. Only then is the raw pointer used, and the owner must keep the proxy alive while
  // requests run.
  DnsProxy* raw = weak.expired() ? this : nullptr;
  auto tcpHandler = std::make_shared<TcpHandler>(weak, raw);

  // Makes a fresh Server for each attempt and keeps the last error as the cause inside the bind
  // error. The pause follows each failure, so with the defaults five failures block the caller for
  // about five seconds. A retryCounter of zero makes no attempt and returns the plain bind error.
  auto bind = [&](const std::string& net, HandlerPtr handler) -> base::Result<ServerPtr> {
    std::optional<base::Error> last;
    for (int attempt = 1; attempt <= cfg_.retryCounter; ++attempt) {
      ServerSettings s;
      s.addr = cfg_.listenAddress;
      s.net = net;
      s.udpSize = ProxyUdpSize;
      s.handler = handler;
      auto server = std::make_shared<Server>(s, cfg_.runtime);
      auto st = server->Listen();
      if (st) {
        CLOG_AT(log(), lg::Level::Info, "{} listen has succeeded in retry count: {}", net, attempt);
        return server;
      }
      last = st.error();
      CLOG_AT(log(), lg::Level::Error, "listen {} failed: {}", net, st.error());
      std::this_thread::sleep_for(cfg_.listenRetryPause);
    }
    const base::Error& kind = net == "udp" ? ErrUDPBindFailed : ErrTCPBindFailed;
    return std::unexpected(last ? base::Error(kind.text(), *last) : kind);
  };

  auto udp = bind("udp", mux_);
  if (!udp) return std::unexpected(udp.error());
  auto tcp = bind("tcp", tcpHandler);
  if (!tcp) {
    // Release the UDP socket so that a later attempt can bind again.
    (void)(*udp)->Shutdown(milliseconds(0));
    return std::unexpected(tcp.error());
  }
  // The members are set only once both binds have succeeded, so after a failed first Listen the
  // check at the top of Start still rejects the call.
  serverUDP_ = *udp;
  serverTCP_ = *tcp;
  tcpHandler_ = tcpHandler;
  return {};
}

base::Status DnsProxy::Start() {
  // Ends the pre-DNS handler when serving ends, as it did when Start blocked.
  auto stopPre = [pre = cfg_.preDnsHandler] {
    if (pre && pre->IsEnabled()) pre->Stop();
  };
  if (!serverUDP_ || !serverTCP_) {
    CLOG_AT(log(), lg::Level::Error, "dns proxy is not listening");
    stopPre();
    return base::fail("dns proxy is not listening");
  }
  {
    std::weak_ptr<DnsProxy> weak = weak_from_this();
    DnsProxy* raw = weak.expired() ? this : nullptr;
    // Registered before the serving tasks are spawned, so the UDP server, which was given mux_ in
    // Listen, finds a handler for its first request. The "." pattern is the root and so covers all
    // names.
    mux_->HandleAsyncFunc(".", [weak, raw](ResponseWriterPtr w, Message req, ServeDone done) {
      if (auto p = weak.lock()) return p->HandleUDPAsync(std::move(w), std::move(req), std::move(done));
      if (raw) return raw->HandleUDPAsync(std::move(w), std::move(req), std::move(done));
      done();
    });
  }

  // Serving tasks and the watcher talk only through these.
  struct Shared {
    // One slot for each of the two serving tasks, so neither finds the queue full when it reports
    // its end.
    base::BoundedQueue<int> done{2};
    base::Signal udpShutdown, tcpShutdown;
  };
  auto sh = std::make_shared<Shared>();
  auto lgr = dlog_;
  auto serveTask = [sh, lgr, retries = cfg_.retryCounter, step = cfg_.serveRetryStep](
                       ServerPtr server, std::string net, base::Signal shutdown) {
    base::panicCrashFatal([&] {
      CLOG_AT(*lgr, lg::Level::Info, "{}", net == "udp" ? "setting udp server" : "setting up tcp server");
      for (int attempt = 0; attempt <= retries; ++attempt) {
        // The first attempt starts at once and attempt n first waits n steps. With the defaults
        // that is up to six Serve calls with waits of 1, 2, 3, 4 and 5 seconds between them, and
        // closing the shutdown signal cuts a wait short.
        bool stop = attempt == 0 ? shutdown.closed() : shutdown.waitFor(step * attempt);
        if (stop) {
          CLOG_AT(*lgr, lg::Level::Info, "exiting the {} server setup, shutdown has been called", net);
          break;
        }
        auto st = server->Serve();
        if (st) break;
        CLOG_AT(*lgr, lg::Level::Warning, "retrying to start {} dns proxy in {} seconds, error: {}", net, attempt,
                st.error());
      }
    });
    // Reported however the loop ended, because the watcher counts two of these to learn that
    // serving is over.
    sh->done.tryPush(1);
  };
  auto udp = serverUDP_, tcp = serverTCP_;
  if (auto st = tasks_.spawn("dns proxy udp", [=](base::Signal) { serveTask(udp, "udp", sh->udpShutdown); }); !st)
    return st;
  if (auto st = tasks_.spawn("dns proxy tcp", [=](base::Signal) { serveTask(tcp, "tcp", sh->tcpShutdown); }); !st)
    return st;

  // Waits for both serving tasks to end, or for ctx or Stop; then shuts the
  // servers down (bounded).
  auto requested = stopRequested_;
  auto onCtx = cfg_.ctx.subscribe([requested] { requested.close(); });
  return tasks_.spawn("dns proxy watcher", [sh, lgr, udp, tcp, requested, stopPre, rt = cfg_.runtime,
                                            onCtx = std::make_shared<base::Signal::Subscription>(std::move(onCtx)),
                                            limit = cfg_.shutdownTimeout](base::Signal) {
    // Runs stopPre on both ways out: when both serving tasks have ended by themselves and when a
    // stop was requested.
    struct Ender {
      std::function<void()> fn;
      ~Ender() { fn(); }
    } ender{stopPre};
    for (int i = 0; i < 2; ++i) {
      // An item means that one serving task ended. An empty result means that the stop signal
      // closed first, and only then are the servers shut down from here.
      if (sh->done.pop(&requested)) {
        CLOG_AT(*lgr, lg::Level::Debug, "done channel");
        continue;
      }
      CLOG_AT(*lgr, lg::Level::Info, "dns proxy server <- d.ctx.Done()");
      auto stopTask = [lgr, limit](ServerPtr server, std::string net, base::Signal shutdown) {
        base::panicCrashFatal([&] {
          CLOG_AT(*lgr, lg::Level::Info, "stopping {} proxy server", net);
          (void)server->Shutdown(limit);
          // Releases a serving task that is waiting between retries; it then leaves its loop
          // instead of calling Serve again.
          shutdown.close();
        });
      };
      // Both at once, the UDP one on the blocking pool: each may take up to
      // the limit. A pool that has stopped drops the task, which breaks its
      // promise, and the server is stopped here instead.
      std::packaged_task<void()> udpStop([&] { stopTask(udp, "udp", sh->udpShutdown); });
      // The future has to be taken before udpStop is moved into the posted task.
      auto udpStopped = udpStop.get_future();
      rt->blocking().post([task = std::make_shared<std::packaged_task<void()>>(std::move(udpStop))] { (*task)(); });
      // TCP is stopped on this thread while the pool stops UDP, so with the default limit the
      // shutdown takes about 5 seconds at worst instead of 10.
      stopTask(tcp, "tcp", sh->tcpShutdown);
      try {
        // This wait is also needed for lifetime: the posted task refers to stopTask and other
        // locals by reference, so this frame must not end before the task has run or been dropped.
        udpStopped.get();
      } catch (const std::future_error&) {
        stopTask(udp, "udp", sh->udpShutdown);  // the pool had stopped: stop it here
      }
      CLOG_AT(*lgr, lg::Level::Info, "dns proxy server has stopped");
      return;
    }
  });
}

// Closes the servers on the calling thread before the signal, so the addresses do not stay bound
// until the watcher gets to them.
void DnsProxy::Close() {
  if (serverUDP_) serverUDP_->Close();
  if (serverTCP_) serverTCP_->Close();
  stopRequested_.close();
}

void DnsProxy::Stop() {
  // Must come before the join: the task bodies ignore the signal that the task group hands them,
  // so this is what makes the watcher shut the servers down.
  stopRequested_.close();
  if (auto st = tasks_.stop(); !st) CLOG_AT(log(), lg::Level::Error, "dns proxy: {}", st.error());
}

// One query on its way through the handler chain. It runs on whatever
// thread delivered its last step: an I/O thread (the server's, or the
// upstream query's) or a worker that ran a handler call that may block.
struct DnsProxy::Query : std::enable_shared_from_this<DnsProxy::Query> {
  Query(std::shared_ptr<DnsProxy> keep, DnsProxy& proxy, ResponseWriterPtr writer, Message request,
        const Client& transportClient, bool udp, ServeDone onDone)
      : keep(std::move(keep)), p(proxy), w(std::move(writer)), req(std::move(request)), client(transportClient),
        overUdp(udp), done(std::move(onDone)) {}

  std::shared_ptr<DnsProxy> keep;  // null when the proxy is not shared-owned (then its caller waits)
  DnsProxy& p;
  ResponseWriterPtr w;
  Message req;
  // Refers to a client held in the proxy's configuration, so the proxy must outlive the query;
  // keep ensures this when the proxy is shared-owned.
  const Client& client;
  const bool overUdp;
  ServeDone done;

  std::optional<Message> answer;
  nanoseconds rtt{0};
  // If err is set, respond ignores answer. If neither is set, the client gets a reply without
  // records.
  std::optional<base::Error> err;
  bool timedOut = false, ipv6Enabled = false, fromLocal = false;
  // Whether `answer` is exactly what an upstream sent (may be relayed as is).
  bool relayable = false;
  std::string domain;
  std::string host;  // the client's, once known

  lg::Logger& log() const { return p.log(); }
  const DnsProxyConfig& cfg() const { return p.cfg_; }

  // Runs `step` (which holds the query) where it may block: right here
  // unless this is an I/O thread, else on a worker.
  template <typename Step>
  void blocking(Step step) {
    if (!net::OnIoThread()) return step();
    cfg().runtime->blocking().post([step = std::move(step)] { base::panicCrashFatal(step); });
  }

  void start() {
    if (log().Enabled(lg::Level::Debug)) {
      CLOG_AT(log(), lg::Level::Debug, "request={}, question len={}", req.text(), req.question.size());
      for (const auto& q : req.question) CLOG_AT(log(), lg::Level::Debug, "question string={}", q.text());
    }
    // Upstream UDP answers must fit the proxy's own buffers.
    if (overUdp) {
      // A request that advertises 4096 bytes is lowered to 1232 with the default client, while one
      // that advertises 512 is left alone. The stored wire bytes hold the old size, so they are
      // dropped after the change.
      if (RR* opt = req.IsEdns0(); opt && opt->udpSize() > client.settings().udpSize) {
        opt->setUdpSize(client.settings().udpSize);
        req.wire.reset();
      }
    }
    domain = req.question.empty() ? "" : req.question.front().name;
    // Handlers get the name without its final dot: "example.com." becomes "example.com", and the
    // root name becomes empty.
    if (!domain.empty() && domain.back() == '.') domain.pop_back();

    if (auto& provider = cfg().preDnsFilterNameServerProvider) {
      auto local = provider->GetLocalNameServers(domain);
      if (!local) return fail(local.error());
      if (!local->empty()) {
        // Makes respond skip the post handler. The skip list below bypasses the later steps in the
        // same way but leaves this flag unset, so the post handler still sees those answers.
        fromLocal = true;
        return forward(*local, true);
      }
      auto skip = provider->GetNameServersToSkipDnsFilter(domain);
      if (!skip) return fail(skip.error());
      if (!skip->empty()) return forward(*skip, true);
    }
    if (cfg().privateDnsResolver) return blocking([self = shared_from_this()] { self->resolvePrivately(); });
    route();
  }

  void resolvePrivately() {
    auto res = cfg().privateDnsResolver->Resolve(req);
    if (!res) return fail(res.error());
    answer = std::move(*res);
    relayable = false;
    // A reply without records does not end the search: route goes on to the other sources and
    // replaces it if one of them delivers.
    if (answer && !answer->answer.empty()) return respond();
    route();
  }

  // From the client's address on: policy, filter, connector, fixed servers.
  void route() {
    std::string remote = w->RemoteAddr();
    if (remote.empty()) return fail(base::Error("no remote address found in dns query"));
    auto hp = detail::splitHostPort(remote);
    if (!hp) return fail(base::errorf("unable to parse remote client address {}", remote));
    host = std::move(hp->host);

    ipv6Enabled = cfg().ipv6Handler && cfg().ipv6Handler->IsEnabled(domain);
    if (!req.question.empty() && req.question.front().qtype == TypeAAAA && !ipv6Enabled) {
      // The reply is a success without records, not a name error, which would tell the client that
      // the name has no records of any type, A included.
      answer = GenEmptyMsg(req, RcodeSuccess, NoDataRetry, cfg().negativeCacheNameServer);
      relayable = false;
      CLOG_AT(log(), lg::Level::Info, "ipv6 is not enabled, returning SOA response: requestID:{}, domain:{}",
              req.hdr.id, domain);
      return respond();
    }
    if (cfg().preDnsHandler && cfg().preDnsHandler->IsEnabled()) {
      CLOG_AT(log(), lg::Level::Info, "pre-dns handler is handling the request, requestID:{}, domain:{}",
              req.hdr.id, domain);
      // True means that the handler has taken the request and will deliver through the callback.
      // False means that it has no asynchronous path for it, so the blocking Handle is used
      // through filter.
      if (cfg().preDnsHandler->HandleAsync(req, client, [self = shared_from_this()](ExchangeReply r) {
            base::panicCrashFatal([&] { self->take(std::move(r), true); });
          }))
        return;
      return blocking([self = shared_from_this()] { self->filter(); });
    }
    if (auto& c = cfg().connectorService) {
      auto servers = c->ConnectorAddresses(host, domain);
      if (!servers) return fail(servers.error());
      // An empty list is not an error: the connector has no servers for this client and domain,
      // and the fixed name servers come next.
      if (!servers->empty()) return forward(*servers, true);
    }
    if (cfg().nameResolution && !cfg().nameResolution->NameServers.empty()) {
      CLOG_AT(log(), lg::Level::Info, "sending DNS Request, requestID:{}, name server:{}, domain:{}", req.hdr.id,
              nameResolutionText(*cfg().nameResolution), domain);
      return forward(cfg().nameResolution->NameServers, false);
    }
    CLOG_AT(log(), lg::Level::Warning, "name server not set, failed to resolve, requestID:{}, domain:{}", req.hdr.id,
            domain);
    respond();
  }

  void filter() {
    auto r = cfg().preDnsHandler->Handle(req, client);
    take(std::move(r), true);
  }

  void forward(const NameServerList& servers, bool markTimeout) {
    // The upstream query gets pointers to req and client, and the callback's hold on this query
    // keeps them valid until the result arrives.
    QueryUpstreamInParallelAsync(log(), &req, servers, &client, cfg().tryOnce, cfg().upstream,
                                 [self = shared_from_this(), markTimeout](ExchangeReply r) {
                                   base::panicCrashFatal([&] { self->take(std::move(r), markTimeout); });
                                 });
  }

  void take(ExchangeReply r, bool markTimeout) {
    answer = std::move(r.msg);
    rtt = r.rtt;
    err = std::move(r.err);
    // A received message counts as relayable until respond changes its records.
    relayable = answer.has_value();
    if (markTimeout && err && IsTimeout(*err)) timedOut = true;
    respond();
  }

  void fail(base::Error e) {
    err = std::move(e);
    respond();
  }

  void respond() {
    if (err) {
      if (IsTimeout(*err)) timedOut = true;
      if (overUdp && timedOut) {
        // No reply: the client's own retry applies.
        CLOG_AT(log(), lg::Level::Warning, "dns resolve timeout, requestID:{}, dns question:{} msg:{}", req.hdr.id,
                questionsText(req.question), *err);
        return finish();
      }
      // Reached by other errors on both transports and by time-outs over TCP. The client is told
      // that the name does not exist.
      CLOG_AT(log(), lg::Level::Error, "dns resolve failed, request:{}, err:{}", req.text(), *err);
      if (auto st = w->WriteMsg(errorReply(req, RcodeNameError)); !st)
        CLOG_AT(log(), lg::Level::Error, "write message failed, requestID:{}, err:{}", req.hdr.id, st.error());
      return finish();
    }
    if (!answer) {
      Message empty;
      // Copying the request's header keeps its id, which the client needs to match the reply to
      // its question.
      empty.hdr = req.hdr;
      empty.hdr.response = true;
      empty.question = req.question;
      answer = std::move(empty);
      relayable = false;
    }
    Message& ans = *answer;
    CLOG_AT(log(), lg::Level::Info, "dns resolve success, requestID:{}, rtt:{}", req.hdr.id, durationText(rtt));
    if (log().Enabled(lg::Level::Debug)) CLOG_AT(log(), lg::Level::Debug, "{} {}", req.hdr.id, ans.text());
    if (log().Enabled(lg::Level::Info)) {
      std::vector<std::string> ips;
      for (const auto& rr : ans.answer)
        if (auto ip = FindIP(rr)) ips.push_back(std::move(*ip));
      // Queries forwarded before route ran have no host yet, so it is looked up here, for the log
      // line only.
      if (host.empty())
        if (auto hp = detail::splitHostPort(w->RemoteAddr())) host = hp->host;
      CLOG_AT(log(), lg::Level::Info, "requestID:{}, Source IP:{}, Host:{}, Question Type:{}, IP Addresses:{}",
              req.hdr.id, host, req.question.empty() ? "" : req.question.front().name,
              req.question.empty() ? 0 : req.question.front().qtype, listText(ips));
    }
    if (modifyDNSResponse(&ans, ipv6Enabled, log())) relayable = false;
    // The post handler sees the answer before the client does (it may set
    // up routes for its addresses).
    if (cfg().postDnsHandler && !fromLocal) {
      // The result is empty when nothing is left to do. Otherwise it is a callable that takes the
      // sending step as its continuation, and its blocks flag decides whether it may run on an I/O
      // thread.
      if (auto rest = cfg().postDnsHandler->TryPostDnsResolveHandler(ans)) {
        if (!rest.blocks) return rest([self = shared_from_this()] { self->send(); });
        return blocking([self = shared_from_this(), rest = std::move(rest)] { rest([self] { self->send(); }); });
      }
    }
    send();
  }

  void send() {
    Message& ans = *answer;
    ans.compress = true;
    // The received bytes are passed on unchanged only if no step replaced or edited the answer,
    // the bytes are present and the ids match; otherwise the message is encoded again.
    base::Status st = relayable && ans.wire && ans.hdr.id == req.hdr.id ? w->Write(*ans.wire) : w->WriteMsg(ans);
    if (!st) CLOG_AT(log(), lg::Level::Error, "write message failed, requestID:{}, err:{}", req.hdr.id, st.error());
    if (auto qlog = cfg().dnsQueryLogger) {
      // Logging runs on the pool so that it does not hold up this thread. It moves answer away, so
      // ans must not be used after this point and the write has to come first.
      cfg().runtime->blocking().post([qlog, logged = std::move(answer), remote = w->RemoteAddr()] {
        base::panicCrashFatal([&] { (void)qlog->Log(*logged, remote); });
      });
    }
    finish();
  }

  // Must run once per query, since done is empty afterwards. Moving it to a local releases
  // whatever the callback holds when this returns, even if something still refers to the query.
  void finish() {
    auto d = std::move(done);
    done = nullptr;
    d();
  }
};

void DnsProxy::serve(ResponseWriterPtr w, Message request, bool overUdp, ServeDone done) {
  base::panicCrashFatal([&] {
    CLOG_AT(log(), lg::Level::Info, "{} handler is handling dns request, requestID:{}", overUdp ? "udp" : "tcp",
            request.hdr.id);
    // The lock yields null when the proxy is not shared-owned; otherwise it keeps the proxy alive
    // until the query is released.
    auto q = std::make_shared<Query>(weak_from_this().lock(), *this, std::move(w), std::move(request),
                                     overUdp ? *cfg_.client : *cfg_.tcpClient, overUdp, std::move(done));
    q->start();
  });
}

void DnsProxy::serveAndWait(ResponseWriter& w, Message& request, bool overUdp) {
  auto finished = std::make_shared<std::promise<void>>();
  auto fut = finished->get_future();
  // The caller owns the writer, so the pointer gets a deleter that does nothing; waiting below
  // keeps the writer valid while the query runs. On an I/O thread the wait could block the very
  // thread that has to deliver the answer.
  serve(ResponseWriterPtr(&w, [](ResponseWriter*) {}), std::move(request), overUdp,
        [finished] { finished->set_value(); });
  fut.wait();
}

void DnsProxy::HandleUDP(ResponseWriter& w, Message& request) { serveAndWait(w, request, true); }
void DnsProxy::HandleTCP(ResponseWriter& w, Message& request) { serveAndWait(w, request, false); }

void DnsProxy::HandleUDPAsync(ResponseWriterPtr w, Message request, ServeDone done) {
  serve(std::move(w), std::move(request), true, std::move(done));
}

void DnsProxy::HandleTCPAsync(ResponseWriterPtr w, Message request, ServeDone done) {
  serve(std::move(w), std::move(request), false, std::move(done));
}

}  // namespace dns

#include "urlfilter/local_proxy.h"

#include <condition_variable>
#include <mutex>
#include <set>

#include "base/crash.h"
#include "net/accept.h"
#include "net/asio_io.h"
#include "net/http_head.h"
#include "net/stream.h"
#include "net/tls.h"

namespace urlfilter {

namespace asio = net::asio;
namespace lg = base::log;
using asio::redirect_error;
using asio::use_awaitable;
using net::error_code;

void splitTarget(const std::string& target, std::string& host, std::string& port) {
  host.clear();
  port.clear();
  if (target.starts_with("[")) {
    auto close = target.find(']');
    if (close == std::string::npos) {
      host = target;
      return;
    }
    host = target.substr(1, close - 1);
    if (close + 1 < target.size() && target[close + 1] == ':') port = target.substr(close + 2);
    return;
  }
  auto colon = target.find(':');
  if (colon == std::string::npos || target.find(':', colon + 1) != std::string::npos) {
    host = target;
    return;
  }
  host = target.substr(0, colon);
  port = target.substr(colon + 1);
}

namespace {

void completionGuard(std::exception_ptr e) {
  if (e) base::panicCrash([&] { std::rethrow_exception(e); });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

asio::awaitable<void> answer(net::Stream& conn, int status, std::string_view text) {
  std::string resp = net::plainErrorResponse(status, text);
  co_await net::writeAll(conn, asio::buffer(resp));
}

// The pre-handler's answer, asked on the blocking pool; the caller resumes
// on its own executor. (A plain initiation rather than a coroutine taking
// the callable: g++ 12 mis-destroys such coroutine parameters.)
auto askPreHandler(net::Runtime& rt, PreProxyHandlerPtr pre, std::string host, const asio::any_io_executor& ex) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::string)>(
      [&rt, ex](auto handler, PreProxyHandlerPtr pre, std::string host) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        rt.blocking().post([h, ex, pre, host] {
          std::string action;
          base::panicCrash([&] { action = pre->CheckProxyToTarget(host); });
          asio::post(ex, [h, action]() mutable { (*h)(std::move(action)); });
        });
      },
      use_awaitable, std::move(pre), std::move(host));
}

}  // namespace

// The listener and the connections still speaking HTTP, so that Stop can
// close them. Relays leave the set when they take a connection over.
struct localProxy::Server : std::enable_shared_from_this<localProxy::Server> {
  explicit Server(asio::io_context& ioc) : strand(asio::make_strand(ioc)), acceptor(strand) {}
  asio::strand<asio::io_context::executor_type> strand;
  asio::ip::tcp::acceptor acceptor;
  std::mutex mu;
  std::condition_variable cv;
  bool accepting = false;
  bool stopped = false;
  std::set<std::shared_ptr<net::TcpStream>> httpConns;

  bool track(const std::shared_ptr<net::TcpStream>& c) {
    std::lock_guard lk(mu);
    if (stopped) return false;
    httpConns.insert(c);
    return true;
  }
  void untrack(const std::shared_ptr<net::TcpStream>& c) {
    std::lock_guard lk(mu);
    httpConns.erase(c);
  }
};

namespace {

// What every request is served with: copied from the proxy when it starts.
struct handler {
  std::shared_ptr<Counter> counter;
  std::string fwdProxyAddress;
  std::string token;
  PreProxyHandlerPtr preHandler;
  lg::LoggerPtr lplogPtr;
  LocalProxySettings settings;
  net::RuntimePtr runtime;
  // Built at the first chained request, then shared.
  std::mutex ctxMu;
  crypto::TlsContextPtr agentCtx;

  lg::Logger& lplog() const { return lplogPtr ? *lplogPtr : lg::Global(); }

  base::Result<crypto::TlsContextPtr> agentContext() {
    std::lock_guard lk(ctxMu);
    if (agentCtx) return agentCtx;
    const auto& roots = settings.agentRoots ? *settings.agentRoots : crypto::systemRootCertificates();
    auto made = crypto::makeClientContext(roots, nullptr);
    if (!made) return made;
    agentCtx = *made;
    return agentCtx;
  }
};
using HandlerPtr = std::shared_ptr<handler>;

void closeReadSide(net::Stream& s) {
  if (s.canCloseRead()) s.closeRead();
}

asio::awaitable<void> closeWriteSide(net::Stream& s) {
  if (s.canCloseWrite())
    co_await s.closeWrite();
  else
    s.close();
}

// One relay: both copies share it. The last copy to end closes both
// connections; once one has ended the other gets `halfOpenLimit` to follow.
struct Relay {
  Relay(const asio::any_io_executor& ex, net::StreamPtr client, net::StreamPtr far)
      : client(std::move(client)), far(std::move(far)), reaper(ex) {}
  net::StreamPtr client, far;
  asio::steady_timer reaper;
  int ended = 0;

  void end(std::chrono::milliseconds halfOpenLimit) {
    if (++ended == 2) {
      reaper.cancel();
      client->close();
      far->close();
      return;
    }
    reaper.expires_after(halfOpenLimit);
    reaper.async_wait([c = client, f = far](error_code ec) {
      if (ec) return;
      c->close();
      f->close();
    });
  }
};

// Relays between the client and the far side until both directions end.
// `clientReader`/`farReader` carry the bytes already read behind a head.
asio::awaitable<void> relay(HandlerPtr h, std::string cid, net::StreamPtr client, net::StreamPtr clientReader,
                            net::StreamPtr far, net::StreamPtr farReader, std::string farName) {
  auto ex = co_await asio::this_coro::executor;
  auto r = std::make_shared<Relay>(ex, client, far);
  auto logEnd = [h, cid](const std::string& to, const net::CopyResult& res) {
    if (res.ec)
      CLOG_AT(h->lplog(), lg::Level::Warning, "[{}] {}", cid, res.ec.message());
    else
      CLOG_AT(h->lplog(), lg::Level::Info, "[{}] copy end for {}, copied {} bytes", cid, to, res.bytes);
  };
  asio::co_spawn(
      ex,
      [h, r, clientReader, farName, logEnd]() -> asio::awaitable<void> {
        auto res = co_await net::copyStream(*r->far, *clientReader);
        logEnd(farName, res);
        co_await closeWriteSide(*r->far);
        closeReadSide(*r->client);
        r->end(h->settings.halfOpenLimit);
      },
      completionGuard);
  auto res = co_await net::copyStream(*client, *farReader);
  logEnd("client", res);
  co_await closeWriteSide(*client);
  closeReadSide(*far);
  CLOG_AT(h->lplog(), lg::Level::Info, "[{}] all done", cid);
  r->end(h->settings.halfOpenLimit);
}

struct Request {
  std::shared_ptr<net::TcpStream> conn;
  net::HttpHead head;
  std::string leftover;  // the client's bytes behind the head
  std::string cid;
  std::string host, port;
};

// Answers 200 and starts the relay; the connection is the relay's from here
// on.
asio::awaitable<void> takeOver(HandlerPtr h, std::shared_ptr<localProxy::Server> srv, Request& req,
                               net::StreamPtr far, net::StreamPtr farReader, const std::string& farName) {
  static constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\n\r\n";
  srv->untrack(req.conn);
  if (auto w = co_await net::writeAll(*req.conn, asio::buffer(kOk.data(), kOk.size())); w.ec) {
    CLOG_AT(h->lplog(), lg::Level::Error, "[{}] {}", req.cid, w.ec.message());
    far->close();
    CLOG_AT(h->lplog(), lg::Level::Info, "[{}] closed backend to {}", req.cid, farName);
    req.conn->close();
    co_return;
  }
  CLOG_AT(h->lplog(), lg::Level::Info, "[{}] hijack succeeded to {}", req.cid, farName);
  net::StreamPtr client = req.conn;
  net::StreamPtr clientReader = client;
  if (!req.leftover.empty()) {
    req.leftover.shrink_to_fit();
    clientReader = std::make_shared<net::BufferedStream>(client, std::move(req.leftover));
  }
  // On its own, so that an idle tunnel keeps none of the frames and buffers
  // that served its request.
  asio::co_spawn(co_await asio::this_coro::executor, relay(h, req.cid, client, clientReader, far, farReader, farName),
                 completionGuard);
}

// `proxyConnect`: straight to the target.
asio::awaitable<bool> proxyConnect(HandlerPtr h, std::shared_ptr<localProxy::Server> srv, Request& req) {
  CLOG_AT(h->lplog(), lg::Level::Info, "[{}] proxying directly to target {}:{}", req.cid, req.host, req.port);
  error_code ec;
  auto target = co_await net::dialTcp(req.host, req.port, std::chrono::milliseconds(0), h->settings.keepAlive, ec);
  const std::string hostPort = net::joinHostPort(req.host, req.port);
  if (!target) {
    CLOG_AT(h->lplog(), lg::Level::Warning, "[{}] dial {}: {}", req.cid, hostPort, ec.message());
    co_await answer(*req.conn, 502, fmt::format("upstream server ({}) is unreachable", hostPort));
    co_return false;
  }
  CLOG_AT(h->lplog(), lg::Level::Info, "[{}] backend dial succeeded to {}:{}", req.cid, req.host, req.port);
  co_await takeOver(h, srv, req, target, target, hostPort);
  co_return true;
}

// `proxyChain`: through the agent, which gets the CONNECT with the token.
asio::awaitable<bool> proxyChain(HandlerPtr h, std::shared_ptr<localProxy::Server> srv, Request& req) {
  auto& log = h->lplog();
  CLOG_AT(log, lg::Level::Info, "[{}] proxying {}:{} through swg-agent:{}", req.cid, req.host, req.port,
          h->fwdProxyAddress);
  const std::string& agent = h->fwdProxyAddress;
  auto colon = agent.find(':');
  if (colon == std::string::npos || agent.find(':', colon + 1) != std::string::npos || colon == 0) {
    CLOG_AT(log, lg::Level::Warning, "invalid forward proxy address port, {}", agent);
    co_await answer(*req.conn, 502, "swg agent address is invalid");
    co_return false;
  }
  const std::string agentHost = agent.substr(0, colon), agentPort = agent.substr(colon + 1);
  auto ctx = h->agentContext();
  if (!ctx) {
    CLOG_AT(log, lg::Level::Error, "{} err:{}", "failed to prepare TLS for swg-agent", ctx.error().text());
    co_await answer(*req.conn, 500, "internal error");
    co_return false;
  }
  auto ex = co_await asio::this_coro::executor;
  error_code ec;
  std::shared_ptr<net::TlsStream> tls;
  if (auto tcp = co_await net::dialTcp(agentHost, agentPort, std::chrono::milliseconds(0), h->settings.keepAlive, ec)) {
    tls = std::make_shared<net::TlsStream>(ex, tcp, *ctx, net::TlsStream::Role::Client, agentHost);
    ec = co_await tls->handshake();
    if (ec) tls->close();
  }
  if (ec) {
    CLOG_AT(log, lg::Level::Error, "failed to connect to swg-agent [{}] swg:{} err:{}", req.cid, agent, ec.message());
    co_await answer(*req.conn, 502, fmt::format("swg agent ({}) is unreachable", agentHost));
    co_return false;
  }
  const std::string target = net::joinHostPort(req.host, req.port);
  // None of the client's headers is passed on.
  std::string out = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\nUser-Agent: {1}\r\n", target, h->settings.userAgent);
  out += "Proxy-Authorization: Bearer " + h->token + "\r\n\r\n";
  if (auto w = co_await net::writeAll(*tls, asio::buffer(out)); w.ec) {
    CLOG_AT(log, lg::Level::Error, "failed to send CONNECT to swg agent [{}] {}", req.cid, w.ec.message());
    tls->close();
    co_await answer(*req.conn, 502, w.ec.message());
    co_return false;
  }
  CLOG_AT(log, lg::Level::Info, "[{}] send CONNECT request to swg-agent", req.cid);
  std::string buf;
  auto head = co_await net::readResponseHead(*tls, buf, 4096);
  if (!head) {
    CLOG_AT(log, lg::Level::Error, "failed to check the response for CONNECT from swg agent [{}] {}", req.cid,
            head.error().text());
    tls->close();
    co_await answer(*req.conn, 502, head.error().text());
    co_return false;
  }
  CLOG_AT(log, lg::Level::Info, "[{}] received response from swgagent", req.cid);
  if (head->status != 200) {
    auto body = co_await net::readResponseBody(*tls, *head, buf, 64 * 1024);
    if (body)
      CLOG_AT(log, lg::Level::Warning, "[{}] response body: {}", req.cid, *body);
    else
      CLOG_AT(log, lg::Level::Warning, "[{}] {}", req.cid, body.error().text());
    tls->close();
    co_await answer(*req.conn, 502, fmt::format("upstream response code {}", head->status));
    co_return false;
  }
  CLOG_AT(log, lg::Level::Info, "[{}] response status code was 200 as expected", req.cid);
  // `readerConn`: what the agent sent right behind its answer comes first.
  net::StreamPtr readerConn = tls;
  if (!buf.empty()) {
    buf.shrink_to_fit();
    readerConn = std::make_shared<net::BufferedStream>(tls, std::move(buf));
  }
  co_await takeOver(h, srv, req, tls, readerConn, target);
  co_return true;
}

bool hopByHop(const net::HttpHead& head, const std::string& name) {
  static constexpr std::string_view kHop[] = {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                                              "Proxy-Authorization", "TE", "Trailer", "Upgrade"};
  for (auto h : kHop)
    if (iequals(h, name)) return true;
  for (const auto& listed : head.getAll("Connection")) {
    size_t start = 0;
    while (start <= listed.size()) {
      size_t comma = listed.find(',', start);
      std::string tok = listed.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      tok.erase(0, tok.find_first_not_of(" \t"));
      tok.erase(tok.find_last_not_of(" \t") + 1);
      if (!tok.empty() && iequals(tok, name)) return true;
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return false;
}

// `proxyRequest`: a plain HTTP request, forwarded to its Host as a new
// request (hop-by-hop headers dropped, "Connection: close"); the answer is
// relayed until the target closes, then the client's connection closes too.
asio::awaitable<void> proxyRequest(HandlerPtr h, std::shared_ptr<localProxy::Server> srv, Request& req) {
  std::string hostHeader = req.head.get("Host").value_or("");
  std::string pathQuery = req.head.target;
  if (auto scheme = pathQuery.find("://"); scheme != std::string::npos && !pathQuery.starts_with("/")) {
    auto slash = pathQuery.find('/', scheme + 3);
    if (hostHeader.empty()) hostHeader = pathQuery.substr(scheme + 3, slash - (scheme + 3));
    pathQuery = slash == std::string::npos ? "/" : pathQuery.substr(slash);
  }
  const std::string url = "http://" + hostHeader + pathQuery;
  std::string host, port;
  splitTarget(hostHeader, host, port);
  if (port.empty()) port = "80";
  if (host.empty()) {
    co_await answer(*req.conn, 400, "missing host");
    co_return;
  }
  error_code ec;
  auto target = co_await net::dialTcp(host, port, std::chrono::milliseconds(0), h->settings.keepAlive, ec);
  if (!target) {
    CLOG_AT(h->lplog(), lg::Level::Warning, "[] dial {}: {}", net::joinHostPort(host, port), ec.message());
    co_await answer(*req.conn, 502, fmt::format("upstream server ({}) is unreachable", net::joinHostPort(host, port)));
    co_return;
  }
  std::string out = fmt::format("{} {} HTTP/1.1\r\n", req.head.method, pathQuery);
  for (const auto& hd : req.head.headers)
    if (!hopByHop(req.head, hd.name)) out += hd.name + ": " + hd.value + "\r\n";
  out += "Connection: close\r\n\r\n";
  srv->untrack(req.conn);
  if (auto w = co_await net::writeAll(*target, asio::buffer(out)); w.ec) {
    target->close();
    co_await answer(*req.conn, 502, w.ec.message());
    req.conn->close();
    co_return;
  }
  net::StreamPtr client = req.conn;
  net::StreamPtr clientReader =
      req.leftover.empty() ? client : std::make_shared<net::BufferedStream>(client, std::move(req.leftover));
  // The request body (if any) goes on while the answer comes back.
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(
      ex,
      [target, clientReader]() -> asio::awaitable<void> {
        co_await net::copyStream(*target, *clientReader);
        co_await closeWriteSide(*target);
      },
      completionGuard);
  co_await net::copyStream(*client, *target);
  client->close();
  target->close();
  CLOG_AT(h->lplog(), lg::Level::Info, "[{}] proxy request directly to {}", "", url);
}

// `ServeHTTP` for one CONNECT. True when the connection was taken over.
asio::awaitable<bool> serveConnect(HandlerPtr h, std::shared_ptr<localProxy::Server> srv, Request& req) {
  auto& log = h->lplog();
  req.cid = fmt::format("cid-{}", h->counter->fetch_add(1) + 1);
  splitTarget(req.head.target, req.host, req.port);
  CLOG_AT(log, lg::Level::Info, "[{}] CONNECT to {}:{}", req.cid, req.host, req.port);
  if (req.host.empty()) {
    CLOG_AT(log, lg::Level::Info, "[{}] no domain to connect to", req.cid);
    co_await answer(*req.conn, 403, "CVL ITP");
    co_return false;
  }
  if (req.port.empty()) {
    // A CONNECT target carries no scheme, so this is always https.
    if (req.head.target.starts_with("http://")) {
      CLOG_AT(log, lg::Level::Info, "[{}] no port specified, using http", req.cid);
      req.port = "80";
    } else {
      CLOG_AT(log, lg::Level::Info, "[{}] no port specified, using https", req.cid);
      req.port = "443";
    }
  }
  Action action = kActionTarget;
  if (h->preHandler) {
    auto ex = co_await asio::this_coro::executor;
    action = co_await askPreHandler(*h->runtime, h->preHandler, req.host, ex);
  }
  if (action == kActionChain) co_return co_await proxyChain(h, srv, req);
  if (action == kActionTarget) co_return co_await proxyConnect(h, srv, req);
  co_await answer(*req.conn, 500, "domain check failed");
  co_return false;
}

asio::awaitable<void> serveConn(HandlerPtr h, std::shared_ptr<localProxy::Server> srv,
                                std::shared_ptr<net::TcpStream> conn) {
  if (!srv->track(conn)) {
    conn->close();
    co_return;
  }
  std::string buf;
  for (;;) {
    auto head = co_await net::readRequestHead(*conn, buf, net::kHttpReadChunk, h->settings.maxHead);
    if (!head) {
      if (head.error().text() == "HTTP head too large")
        co_await answer(*conn, 431, "Request Header Fields Too Large");
      else if (net::isMalformedHead(head.error()))
        co_await answer(*conn, 400, "Bad Request");
      break;
    }
    Request req;
    req.conn = conn;
    req.head = std::move(*head);
    req.leftover = std::move(buf);
    buf.clear();
    if (req.head.method != "CONNECT") {
      co_await proxyRequest(h, srv, req);
      break;
    }
    if (co_await serveConnect(h, srv, req)) co_return;
    buf = std::move(req.leftover);
    if (!req.head.keepAlive) break;
  }
  srv->untrack(conn);
  conn->close();
}

asio::awaitable<void> acceptLoop(HandlerPtr h, std::shared_ptr<localProxy::Server> srv) {
  net::AcceptBackoff backoff;
  asio::steady_timer pause(srv->strand);
  auto& ioc = static_cast<asio::io_context&>(srv->strand.context());
  for (;;) {
    auto strand = asio::make_strand(ioc);
    asio::ip::tcp::socket sock(strand);
    error_code ec;
    co_await srv->acceptor.async_accept(sock, redirect_error(use_awaitable, ec));
    if (ec) {
      if (!srv->acceptor.is_open() || ec == asio::error::operation_aborted) break;
      if (!net::isTemporaryAcceptError(ec)) {
        CLOG_AT(h->lplog(), lg::Level::Warning, "HTTP server returned, err:{}", ec.message());
        break;
      }
      pause.expires_after(backoff.next());
      co_await pause.async_wait(redirect_error(use_awaitable, ec));
      continue;
    }
    backoff.reset();
    sock.set_option(asio::ip::tcp::no_delay(true), ec);
    if (h->settings.keepAlive.count() > 0) {
      sock.set_option(asio::socket_base::keep_alive(true), ec);
      int secs = static_cast<int>(h->settings.keepAlive.count());
      ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
      ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    }
    asio::co_spawn(strand, serveConn(h, srv, std::make_shared<net::TcpStream>(std::move(sock))), completionGuard);
  }
  std::lock_guard lk(srv->mu);
  srv->accepting = false;
  srv->cv.notify_all();
}

}  // namespace

localProxy::localProxy(LocalProxyConfig cfg) : cfg_(std::move(cfg)) {
  if (!cfg_.counter) cfg_.counter = std::make_shared<Counter>(0);
}

localProxy::~localProxy() {
  if (server_) (void)Stop();
}

lg::Logger& localProxy::lplog() const { return cfg_.lplog ? *cfg_.lplog : lg::Global(); }

bool localProxy::MatchExcDomains(const std::string& name) {
  if (!cfg_.excludeDomains) {
    CLOG_AT(lplog(), lg::Level::Error, "exclude domain store not initialised");
    return false;
  }
  return cfg_.excludeDomains->MatchFQDNWithExcDomains(name);
}

void localProxy::UpdateExcDomains(const URLFilterExcDomains& domains) {
  if (!cfg_.excludeDomains) {
    CLOG_AT(lplog(), lg::Level::Error, "exclude domain store not initialised");
    return;
  }
  (void)cfg_.excludeDomains->AddExcDomains(domains);
}

base::Status localProxy::Run() {
  if (cfg_.excludeDomains) (void)cfg_.excludeDomains->RestoreExcDomains();
  if (!cfg_.runtime) return base::fail("local proxy: no runtime");
  auto h = std::make_shared<handler>();
  h->counter = cfg_.counter;
  h->fwdProxyAddress = cfg_.fwdProxyAddress;
  h->token = cfg_.token;
  h->preHandler = cfg_.preHandler;
  h->lplogPtr = cfg_.lplog;
  h->settings = cfg_.settings;
  h->runtime = cfg_.runtime;

  auto srv = std::make_shared<Server>(cfg_.runtime->context());
  std::string host, port;
  splitTarget(cfg_.listenAddress, host, port);
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) {
    asio::ip::tcp::endpoint ep(addr, static_cast<uint16_t>(std::atoi(port.c_str())));
    srv->acceptor.open(ep.protocol(), ec);
    if (!ec) srv->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) srv->acceptor.bind(ep, ec);
    if (!ec) srv->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    CLOG_AT(lplog(), lg::Level::Error, "failed to start HTTP connect listener, {}", ec.message());
    return {};
  }
  srv->accepting = true;
  server_ = srv;
  if (auto ep = srv->acceptor.local_endpoint(ec); !ec)
    boundAddress_ = net::joinHostPort(ep.address().to_string(), std::to_string(ep.port()));
  asio::co_spawn(srv->strand, acceptLoop(h, srv), completionGuard);
  CLOG_AT(lplog(), lg::Level::Info, "HTTP Connect listener started on listen:{}, swg-agent:{}", cfg_.listenAddress,
          cfg_.fwdProxyAddress);
  return {};
}

base::Status localProxy::Stop() {
  if (!server_) {
    CLOG_AT(lplog(), lg::Level::Info, "HTTP server was not initialized, just return");
    return {};
  }
  auto srv = std::move(server_);
  std::set<std::shared_ptr<net::TcpStream>> conns;
  {
    std::lock_guard lk(srv->mu);
    srv->stopped = true;
    conns.swap(srv->httpConns);
  }
  asio::post(srv->strand, [srv] {
    error_code ignored;
    srv->acceptor.close(ignored);
  });
  for (auto& c : conns) asio::post(c->socket().get_executor(), [c] { c->close(); });
  // Generous: only a runtime that no longer runs keeps the loop from ending.
  std::unique_lock lk(srv->mu);
  if (!srv->cv.wait_for(lk, std::chrono::seconds(30), [&] { return !srv->accepting; })) {
    CLOG_AT(lplog(), lg::Level::Error, "error while closing HTTP server err:{}", "the accept loop did not end");
    return base::fail("the accept loop did not end");
  }
  CLOG_AT(lplog(), lg::Level::Info, "HTTP server closed");
  return {};
}

std::string localProxy::listeningAddress() const { return server_ ? boundAddress_ : std::string(); }

}  // namespace urlfilter

/*
 * Accepts HTTP proxy connections on a loopback address and carries their requests to the target,
 * either straight or through a TLS agent that receives a token. Run binds the listener and spawns
 * acceptLoop, which starts serveConn for each connection on a strand of its own; serveConn reads
 * heads and hands them to serveConnect or proxyRequest. A CONNECT gets its route from the
 * pre-handler, and takeOver then passes the connection to a relay. Connections still speaking HTTP
 * sit in Server's set, so that Stop can close them before it waits for the accept loop to end.
 */
#include "urlfilter/local_proxy.h"
#include "urlfilter/local_proxy_server.h"

#include <condition_variable>
#include <mutex>
#include <set>

#include "base/crash.h"
#include "base/lock_guarded.h"
#include "base/random.h"
#include "base/timetext.h"
#include "net/accept.h"
#include "net/asio_io.h"
#include "net/connect_via.h"
#include "net/deadline.h"
#include "net/http_head.h"
#include "net/plain_error.h"
#include "net/relay.h"
#include "net/spawn.h"
#include "net/stream.h"
#include "net/tls.h"

namespace urlfilter {

namespace asio = net::asio;
namespace lg = base::log;
using asio::redirect_error;
using asio::use_awaitable;
using net::error_code;

// Splits without judging the parts: "[::1]:8080" gives "::1" and "8080", "example.com:443" gives
// "example.com" and "443". With two or more colons and no brackets, as in "::1", the whole text is
// the host and the port stays empty; so does a "[" that is never closed. The outputs are cleared
// first, so neither may be the same string as target.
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

// Takes literal addresses only: make_address resolves nothing, so "localhost" is refused like an
// address of another machine.
base::Status validateListenAddress(const std::string& address) {
  std::string host, port;
  splitTarget(address, host, port);
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec || !addr.is_loopback())
    return base::fail(fmt::format("local listen address {} is not a loopback address", address));
  // At most five digits are let through, so std::stoul below sees 99999 at worst and cannot throw;
  // the test for digits must stay in front of it.
  const bool digits = !port.empty() && port.size() <= 5 &&
                      std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || std::stoul(port) < 1 || std::stoul(port) > 65535)
    return base::fail(fmt::format("local listen address {} has no valid port (1-65535)", address));
  return {};
}

namespace {

constexpr std::string_view kSelfTargetText = "the service's own address is not a target";
constexpr std::string_view kAgentTimeoutText = "swg agent did not answer in time";

// The casts to unsigned char are needed because std::tolower is undefined for negative values
// other than EOF, which a plain char above 127 can be.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The pre-handler's answer, asked on the blocking pool; the caller resumes
// on its own executor. (A plain initiation rather than a coroutine taking
// the callable: g++ 12 mis-destroys such coroutine parameters.)
auto askPreHandler(net::Runtime& rt, PreProxyHandlerPtr pre, std::string host, const asio::any_io_executor& ex) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::string)>(
      [&rt, ex](auto handler, PreProxyHandlerPtr pre, std::string host) {
        // The completion handler can only be moved, so it is held by a shared pointer that the
        // posted lambdas can copy.
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        rt.blocking().post([h, ex, pre, host] {
          std::string action;
          base::panicCrash([&] { action = pre->CheckProxyToTarget(host); });
          // Goes back to the connection's executor before completing; running the handler right
          // here would resume the coroutine on a pool thread, beside other work of the same
          // connection.
          asio::post(ex, [h, action]() mutable { (*h)(std::move(action)); });
        });
      },
      use_awaitable, std::move(pre), std::move(host));
}

}  // namespace

// The listener and the connections still speaking HTTP, so that Stop can
// close them. Relays leave the set when they take a connection over.
struct LocalProxyServer::Server : std::enable_shared_from_this<LocalProxyServer::Server> {
  explicit Server(asio::io_context& ioc) : strand(asio::make_strand(ioc)), acceptor(strand), headerSlotFree(strand) {}
  // Declared first because the acceptor and the event are built from it, and members are
  // initialised in the order of their declaration.
  asio::strand<asio::io_context::executor_type> strand;
  asio::ip::tcp::acceptor acceptor;
  // Connections sending a request head (counted from their accept); the
  // accept loop waits on the event while there are too many.
  std::atomic<std::size_t> inHeader{0};
  net::AsyncEvent headerSlotFree;  // on the strand
  std::size_t maxHeaderPhase = 0;

  // The value before the subtraction decides: with a limit of 2, going from 2 to 1 wakes the
  // accept loop, while going from 1 to 0 need not, as the loop was not held back. The notify is
  // posted because the event belongs to the strand while the caller runs on a connection's own;
  // self keeps the server alive until then.
  void leaveHeaderPhase() {
    if (inHeader.fetch_sub(1) >= maxHeaderPhase)
      asio::post(strand, [self = shared_from_this()] { self->headerSlotFree.notify(); });
  }
  // A plain mutex: Stop waits on `cv` for the accept loop's end.
  std::mutex mu;
  std::condition_variable cv;
  // Together with stopped and httpConns guarded by mu once the accept loop is running. Run sets it
  // before the loop is spawned, so Stop also waits for a loop that has not begun yet.
  bool accepting = false;
  bool stopped = false;
  std::set<std::shared_ptr<net::TcpStream>> httpConns;

  // Answers false once Stop has emptied the set. A connection accepted just before the stop but
  // served after it would otherwise be missed and stay open.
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
  base::LockGuarded<crypto::TlsContextPtr> agentCtx;
  // The listeners of this service, this proxy's included.
  std::vector<asio::ip::tcp::endpoint> serviceEndpoints;
  // The received-by name of this proxy in Via headers.
  std::string viaName;

  lg::Logger& lplog() const { return lplogPtr ? *lplogPtr : lg::Global(); }

  // True when a connection to `ep` reaches one of the service's listeners.
  bool isServiceEndpoint(asio::ip::tcp::endpoint ep) const {
    auto a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    // Connecting to the unspecified address reaches the host itself.
    if (a.is_unspecified())
      a = a.is_v4() ? asio::ip::address(asio::ip::address_v4::loopback())
                    : asio::ip::address(asio::ip::address_v6::loopback());
    for (const auto& s : serviceEndpoints) {
      if (s.port() != ep.port()) continue;
      if (s.address() == a) return true;
      if (s.address().is_unspecified() && s.address().is_v4() == a.is_v4() && a.is_loopback()) return true;
    }
    return false;
  }
  // The literal address `host` names one of the service's listeners.
  bool isServiceTarget(const std::string& host, const std::string& port) const {
    error_code ec;
    auto a = asio::ip::make_address(host, ec);
    if (ec) return false;
    const unsigned long p = std::strtoul(port.c_str(), nullptr, 10);
    if (p == 0 || p > 65535) return false;
    return isServiceEndpoint(asio::ip::tcp::endpoint(a, static_cast<uint16_t>(p)));
  }
  // The far end of a dialled connection is one of the service's listeners.
  bool reachedService(net::TcpStream& s) const {
    error_code ec;
    auto ep = s.socket().remote_endpoint(ec);
    return !ec && isServiceEndpoint(ep);
  }
  // A request that passed this proxy before: a loop.
  bool carriesOwnVia(const net::HttpHead& head) const {
    for (const auto& v : head.getAll("Via")) {
      size_t start = 0;
      while (start < v.size()) {
        size_t comma = v.find(',', start);
        std::string entry = v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        start = comma == std::string::npos ? v.size() : comma + 1;
        // protocol, then the received-by name, then an optional comment.
        auto b = entry.find_first_not_of(" \t");
        if (b == std::string::npos) continue;
        auto e = entry.find_first_of(" \t", b);
        if (e == std::string::npos) continue;
        auto n = entry.find_first_not_of(" \t", e);
        if (n == std::string::npos) continue;
        auto ne = entry.find_first_of(" \t", n);
        if (entry.substr(n, ne == std::string::npos ? std::string::npos : ne - n) == viaName) return true;
      }
    }
    return false;
  }

  // The lock is held while the context is made, so requests arriving together build it once. After
  // a failure nothing is stored, and the next chained request tries again.
  base::Result<crypto::TlsContextPtr> agentContext() {
    auto ctx = agentCtx.lock();
    if (*ctx) return *ctx;
    const auto& roots = settings.agentRoots ? *settings.agentRoots : crypto::systemRootCertificates();
    auto made = crypto::makeClientContext(roots, nullptr);
    if (!made) return made;
    *ctx = *made;
    return *ctx;
  }
};
using HandlerPtr = std::shared_ptr<handler>;

// Half-closes where the stream can, so that the other direction may still deliver its answer;
// otherwise the whole stream is closed.
asio::awaitable<void> closeWriteSide(net::Stream& s) {
  if (s.canCloseWrite())
    co_await s.closeWrite();
  else
    s.close();
}

// Relays between the client and the far side until both directions end;
// once one has ended the other gets `halfOpenLimit` to follow.
// `clientReader`/`farReader` carry the bytes already read behind a head.
asio::awaitable<void> relay(HandlerPtr h, std::string cid, net::StreamPtr client, net::StreamPtr clientReader,
                            net::StreamPtr far, net::StreamPtr farReader, std::string farName) {
  net::RelayOptions o;
  o.aReader = std::move(clientReader);
  o.bReader = std::move(farReader);
  o.halfOpenLimit = h->settings.halfOpenLimit;
  // Side A is the client and side B the far end. The name logged is the receiving side's: bytes
  // read from the far end are reported as copied for "client".
  o.onCopyEnd = [h, cid, farName](net::RelaySide from, const net::CopyResult& res) {
    const bool fromFar = from == net::RelaySide::B;
    if (res.ec)
      CLOG_AT(h->lplog(), lg::Level::Warning, "[{}] {}", cid, res.ec.message());
    else
      CLOG_AT(h->lplog(), lg::Level::Info, "[{}] copy end for {}, copied {} bytes", cid,
              fromFar ? std::string("client") : farName, res.bytes);
    if (fromFar) CLOG_AT(h->lplog(), lg::Level::Info, "[{}] all done", cid);
  };
  co_await net::relay(std::move(client), std::move(far), std::move(o));
}

// Watches the client while its far leg is pending (the pre-handler, the
// dial, the agent's handshake and answer): a client that leaves ends the leg
// at once. Bytes the client sends meanwhile are kept for the far side.
struct ClientWatch {
  std::shared_ptr<net::TcpStream> conn;
  std::string* leftover = nullptr;  // the request's; the watch ends first
  bool stopping = false, running = true, left = false;
  net::StreamPtr pendingFar;  // closed when the client leaves
  std::unique_ptr<net::AsyncEvent> ended;

  // Whatever a client sends before its answer beyond this stays in the
  // socket.
  static constexpr std::size_t kMaxEarlyBytes = 64 * 1024;

  // Reads without blocking and waits for readability only when the socket is drained, so between
  // arrivals nothing but the wait is pending.
  static asio::awaitable<void> run(std::shared_ptr<ClientWatch> w) {
    char buf[4096];
    while (!w->stopping) {
      net::IoResult r = w->conn->tryReadSome(asio::buffer(buf));
      if (r.ec == asio::error::would_block) {
        error_code ec = co_await w->conn->waitReadable();
        // stop cancels the wait, which then ends with an error too. The flag is tested first, or a
        // cancelled watch would be taken for a client that left.
        if (w->stopping) break;
        if (ec) {
          w->leave();
          break;
        }
        continue;
      }
      if (r.ec) {
        w->leave();
        break;
      }
      w->leftover->append(buf, r.n);
      // The limit is tested after the append, so up to 4095 bytes more than 64 KiB may be kept.
      // From here on the watch has ended and a client that leaves is no longer noticed by it.
      if (w->leftover->size() >= kMaxEarlyBytes) break;
    }
    w->running = false;
    w->ended->notify();
  }
  // Closing the far stream makes the operation pending on it fail, which wakes the coroutine
  // waiting there; that one then finds left set through clientLeft.
  void leave() {
    left = true;
    if (pendingFar) pendingFar->close();
  }
  // Ends the watch; the connection is the caller's alone again.
  asio::awaitable<void> stop() {
    // The flag must be set before the cancel, as run reads it on waking. Calling stop again is
    // harmless: with running already false it neither cancels nor waits.
    stopping = true;
    error_code ignored;
    if (running) conn->socket().cancel(ignored);
    while (running) co_await ended->wait(nullptr, std::chrono::seconds(1));
  }
};

struct Request {
  std::shared_ptr<net::TcpStream> conn;
  net::HttpHead head;
  std::string leftover;  // the client's bytes behind the head
  std::string cid;
  std::string host, port;
  std::shared_ptr<net::StreamDeadline> deadline;  // the client's
  std::shared_ptr<ClientWatch> watch;             // while the far leg is pending
};

// An error answer to the client, within the write limit.
asio::awaitable<void> answer(const HandlerPtr& h, Request& req, int status, std::string_view text) {
  if (req.watch) co_await req.watch->stop();
  if (req.deadline) req.deadline->expiresAfter(h->settings.writeTimeout);
  co_await net::writePlainError(*req.conn, status, text);
}

// The client left while its far leg was pending: nothing is answered.
bool clientLeft(const HandlerPtr& h, const Request& req) {
  // left keeps its value after the watch has stopped, so this may be asked both before and after
  // stop.
  if (!req.watch || !req.watch->left) return false;
  CLOG_AT(h->lplog(), lg::Level::Info, "[{}] client left before its answer", req.cid);
  return true;
}

// Answers 200 and starts the relay; the connection is the relay's from here
// on.
asio::awaitable<void> takeOver(HandlerPtr h, std::shared_ptr<LocalProxyServer::Server> srv, Request& req,
                               net::StreamPtr far, net::StreamPtr farReader, const std::string& farName) {
  static constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\n\r\n";
  // Must come before the leftover is moved out below: a running watch would go on appending to it
  // and take bytes meant for the tunnel.
  if (req.watch) co_await req.watch->stop();
  srv->untrack(req.conn);
  // The relay has limits of its own.
  if (req.deadline) req.deadline->stop();
  // Asked again after the stop, because the client may have left while the watch was being ended.
  if (clientLeft(h, req)) {
    far->close();
    req.conn->close();
    co_return;
  }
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
  // A client may send its first tunnel bytes right behind the CONNECT without waiting for the 200.
  // They have to reach the far side ahead of what is read from the socket later.
  if (!req.leftover.empty()) {
    req.leftover.shrink_to_fit();
    clientReader = std::make_shared<net::BufferedStream>(client, std::move(req.leftover));
  }
  // On its own, so that an idle tunnel keeps none of the frames and buffers
  // that served its request.
  net::spawnGuarded(co_await asio::this_coro::executor,
                    relay(h, req.cid, client, clientReader, far, farReader, farName));
}

// `proxyConnect`: straight to the target.
asio::awaitable<bool> proxyConnect(HandlerPtr h, std::shared_ptr<LocalProxyServer::Server> srv, Request& req) {
  CLOG_AT(h->lplog(), lg::Level::Info, "[{}] proxying directly to target {}:{}", req.cid, req.host, req.port);
  error_code ec;
  auto target = co_await net::dialTcp(req.host, req.port, std::chrono::milliseconds(0), h->settings.keepAlive, ec);
  const std::string hostPort = net::joinHostPort(req.host, req.port);
  // The dial is not tied to the watch, so a client that left meanwhile is noticed here, before an
  // error is logged or answered.
  if (clientLeft(h, req)) {
    if (target) target->close();
    co_return false;
  }
  if (!target) {
    CLOG_AT(h->lplog(), lg::Level::Warning, "[{}] dial {}: {}", req.cid, hostPort, ec.message());
    co_await answer(h, req, 502, fmt::format("upstream server ({}) is unreachable", hostPort));
    co_return false;
  }
  // A name may stand for the service's own address.
  if (h->reachedService(*target)) {
    target->close();
    CLOG_AT(h->lplog(), lg::Level::Warning, "[{}] {} is an address of this service, refused", req.cid, hostPort);
    co_await answer(h, req, 403, kSelfTargetText);
    co_return false;
  }
  CLOG_AT(h->lplog(), lg::Level::Info, "[{}] backend dial succeeded to {}:{}", req.cid, req.host, req.port);
  co_await takeOver(h, srv, req, target, target, hostPort);
  co_return true;
}

// `proxyChain`: through the agent, which gets the CONNECT with the token.
asio::awaitable<bool> proxyChain(HandlerPtr h, std::shared_ptr<LocalProxyServer::Server> srv, Request& req) {
  auto& log = h->lplog();
  CLOG_AT(log, lg::Level::Info, "[{}] proxying {}:{} through swg-agent:{}", req.cid, req.host, req.port,
          h->fwdProxyAddress);
  const std::string& agent = h->fwdProxyAddress;
  // The address must be host:port with a single colon and a host in front: "agent:8443" passes,
  // ":8443" and "::1:8443" do not.
  auto colon = agent.find(':');
  if (colon == std::string::npos || agent.find(':', colon + 1) != std::string::npos || colon == 0) {
    CLOG_AT(log, lg::Level::Warning, "invalid forward proxy address port, {}", agent);
    co_await answer(h, req, 502, "swg agent address is invalid");
    co_return false;
  }
  const std::string agentHost = agent.substr(0, colon), agentPort = agent.substr(colon + 1);
  auto ctx = h->agentContext();
  if (!ctx) {
    CLOG_AT(log, lg::Level::Error, "{} err:{}", "failed to prepare TLS for swg-agent", ctx.error().text());
    co_await answer(h, req, 500, "internal error");
    co_return false;
  }
  auto ex = co_await asio::this_coro::executor;
  error_code ec;
  std::shared_ptr<net::TlsStream> tls;
  std::shared_ptr<net::StreamDeadline> agentDeadline;
  // The certificate is checked during the handshake: the token goes only to
  // an agent that proved its name.
  if (auto tcp = co_await net::dialTcp(agentHost, agentPort, h->settings.agentDialTimeout, h->settings.keepAlive, ec)) {
    tls = std::make_shared<net::TlsStream>(ex, tcp, *ctx, net::TlsStream::Role::Client, agentHost);
    // From here the watch can close the stream under a running handshake or exchange. A client
    // that left during the dial came too early for that, which is why clientLeft is asked two
    // lines further down.
    if (req.watch) req.watch->pendingFar = tls;
    agentDeadline = net::StreamDeadline::start(ex, tls);
    if (clientLeft(h, req)) tls->close();
    agentDeadline->expiresAfter(h->settings.agentDialTimeout);
    ec = co_await tls->handshake();
    // The expired deadline is the real cause, so it replaces whatever error the handshake
    // returned.
    if (agentDeadline->expired()) ec = asio::error::timed_out;
    if (ec) tls->close();
  }
  // May be called at each exit: after a failed dial both pointers are still null and nothing is
  // done.
  auto endAgent = [&] {
    if (agentDeadline) agentDeadline->stop();
    if (tls) tls->close();
  };
  if (clientLeft(h, req)) {
    endAgent();
    co_return false;
  }
  if (ec) {
    endAgent();
    CLOG_AT(log, lg::Level::Error, "failed to connect to swg-agent [{}] swg:{} err:{}", req.cid, agent, ec.message());
    co_await answer(h, req, 502, fmt::format("swg agent ({}) is unreachable", agentHost));
    co_return false;
  }
  // A new limit for the agent's answer to CONNECT, which also covers reading the body of a refusal
  // further down.
  agentDeadline->expiresAfter(h->settings.agentAnswerTimeout);
  const std::string target = net::joinHostPort(req.host, req.port);
  // None of the client's headers is passed on.
  net::ConnectOptions sendOpts;
  // Last look at the client around the sending of the request. The same question is asked right
  // after connectVia, so a departure is not reported as a failure of the agent.
  sendOpts.onSent = [&] {
    if (clientLeft(h, req)) return false;
    CLOG_AT(log, lg::Level::Info, "[{}] send CONNECT request to swg-agent", req.cid);
    return true;
  };
  // Named: g++ 12 cannot hold a braced list across a co_await.
  const std::vector<net::HttpHeader> headers{{"User-Agent", h->settings.userAgent},
                                             {"Proxy-Authorization", "Bearer " + h->token}};
  auto answered = co_await net::connectVia(*tls, target, headers, std::move(sendOpts));
  if (clientLeft(h, req)) {
    endAgent();
    co_return false;
  }
  if (!answered) {
    using Step = net::ConnectFailure::Step;
    // Taken before endAgent stops the deadline, so that a timeout is named as such and not by the
    // error it caused on the stream.
    const std::string text = agentDeadline->expired() ? std::string(kAgentTimeoutText) : answered.error().error.text();
    endAgent();
    if (answered.error().step == Step::Write)
      CLOG_AT(log, lg::Level::Error, "failed to send CONNECT to swg agent [{}] {}", req.cid, text);
    else
      CLOG_AT(log, lg::Level::Error, "failed to check the response for CONNECT from swg agent [{}] {}", req.cid, text);
    co_await answer(h, req, 502, text);
    co_return false;
  }
  auto head = std::move(answered->head);
  std::string buf = std::move(answered->buffered);
  CLOG_AT(log, lg::Level::Info, "[{}] received response from swgagent", req.cid);
  // The body, read up to 64 KiB, goes to the log only. The client gets a 502 that names the
  // agent's status, for example "upstream response code 407".
  if (head.status != 200) {
    auto body = co_await net::readResponseBody(*tls, head, buf, 64 * 1024);
    if (body)
      CLOG_AT(log, lg::Level::Warning, "[{}] response body: {}", req.cid, *body);
    else
      CLOG_AT(log, lg::Level::Warning, "[{}] {}", req.cid, body.error().text());
    endAgent();
    if (clientLeft(h, req)) co_return false;
    co_await answer(h, req, 502, fmt::format("upstream response code {}", head.status));
    co_return false;
  }
  // Without this the answer limit would keep running against the tunnel.
  agentDeadline->stop();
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

// True for the fixed names and for those the request itself lists under Connection: "close, X-Foo"
// makes X-Foo hop-by-hop as well. Transfer-Encoding is not in the list because the body is copied
// byte for byte and keeps its framing.
bool hopByHop(const net::HttpHead& head, const std::string& name) {
  static constexpr std::string_view kHop[] = {
      "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
      "TE",         "Trailer",          "Upgrade"};
  for (auto h : kHop)
    if (iequals(h, name)) return true;
  for (const auto& listed : head.getAll("Connection")) {
    size_t start = 0;
    while (start <= listed.size()) {
      size_t comma = listed.find(',', start);
      std::string tok = listed.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      // On a token of blanks alone both searches find nothing: the first erase empties the string,
      // and npos + 1 wraps to 0 in the second, which is valid on an empty string.
      tok.erase(0, tok.find_first_not_of(" \t"));
      tok.erase(tok.find_last_not_of(" \t") + 1);
      if (!tok.empty() && iequals(tok, name)) return true;
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return false;
}

// `proxyRequest`: a plain HTTP request, forwarded to its host as a new
// request (hop-by-hop headers dropped, "Connection: close", our Via token
// added); the answer is relayed until the target closes, then the client's
// connection closes too. The host of an absolute-form target wins over the
// Host header, which is rewritten to match.
asio::awaitable<void> proxyRequest(HandlerPtr h, std::shared_ptr<LocalProxyServer::Server> srv, Request& req) {
  std::string authority = req.head.get("Host").value_or("");
  std::string pathQuery = req.head.target;
  if (auto scheme = pathQuery.find("://"); scheme != std::string::npos && !pathQuery.starts_with("/")) {
    auto slash = pathQuery.find_first_of("/?#", scheme + 3);
    authority = pathQuery.substr(scheme + 3, slash == std::string::npos ? std::string::npos : slash - (scheme + 3));
    // Credentials in the URL are not part of the host.
    if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    pathQuery = slash == std::string::npos ? "/" : pathQuery.substr(slash);
    if (!pathQuery.starts_with("/")) pathQuery.insert(0, "/");
  }
  const std::string url = "http://" + authority + pathQuery;
  std::string host, port;
  splitTarget(authority, host, port);
  if (port.empty()) port = "80";
  if (host.empty()) {
    co_await answer(h, req, 400, "missing host");
    co_return;
  }
  // Literal addresses are refused before a connection is made; a name that leads here is caught by
  // reachedService after the dial.
  if (h->isServiceTarget(host, port)) {
    CLOG_AT(h->lplog(), lg::Level::Warning, "[] {} is an address of this service, refused",
            net::joinHostPort(host, port));
    co_await answer(h, req, 403, kSelfTargetText);
    co_return;
  }
  error_code ec;
  auto target = co_await net::dialTcp(host, port, std::chrono::milliseconds(0), h->settings.keepAlive, ec);
  if (!target) {
    CLOG_AT(h->lplog(), lg::Level::Warning, "[] dial {}: {}", net::joinHostPort(host, port), ec.message());
    co_await answer(h, req, 502, fmt::format("upstream server ({}) is unreachable", net::joinHostPort(host, port)));
    co_return;
  }
  if (h->reachedService(*target)) {
    target->close();
    CLOG_AT(h->lplog(), lg::Level::Warning, "[] {} is an address of this service, refused",
            net::joinHostPort(host, port));
    co_await answer(h, req, 403, kSelfTargetText);
    co_return;
  }
  std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", req.head.method, pathQuery, authority);
  for (const auto& hd : req.head.headers)
    if (!hopByHop(req.head, hd.name) && !iequals(hd.name, "Host")) out += hd.name + ": " + hd.value + "\r\n";
  // The answer is copied until the target closes, so the target is asked to close; a connection
  // kept alive would hold the copy open after the answer was complete. The Via entry is what
  // carriesOwnVia finds if the request comes round again.
  out += "Via: 1.1 " + h->viaName + "\r\nConnection: close\r\n\r\n";
  // The exchange may now take as long as it needs: the head and write limits end here, and Stop no
  // longer closes this connection.
  srv->untrack(req.conn);
  if (req.deadline) req.deadline->stop();
  if (auto w = co_await net::writeAll(*target, asio::buffer(out)); w.ec) {
    target->close();
    co_await net::writePlainError(*req.conn, 502, w.ec.message());
    req.conn->close();
    co_return;
  }
  net::StreamPtr client = req.conn;
  // Body bytes that arrived together with the head are sent first, then those still to come from
  // the socket.
  net::StreamPtr clientReader =
      req.leftover.empty() ? client : std::make_shared<net::BufferedStream>(client, std::move(req.leftover));
  // The request body (if any) goes on while the answer comes back.
  auto ex = co_await asio::this_coro::executor;
  // The lambda holds references of its own to the streams, because this coroutine may finish while
  // the body is still being copied.
  net::spawnGuarded(ex, [target, clientReader]() -> asio::awaitable<void> {
    co_await net::copyStream(*target, *clientReader);
    co_await closeWriteSide(*target);
  });
  co_await net::copyStream(*client, *target);
  // Closing both ends also ends the body copy if it is still waiting for the client.
  client->close();
  target->close();
  CLOG_AT(h->lplog(), lg::Level::Info, "[{}] proxy request directly to {}", "", url);
}

// `ServeHTTP` for one CONNECT. True when the connection was taken over.
asio::awaitable<bool> serveConnect(HandlerPtr h, std::shared_ptr<LocalProxyServer::Server> srv, Request& req) {
  auto& log = h->lplog();
  // The counter is raised first, so a new one starts with "cid-1".
  req.cid = fmt::format("cid-{}", h->counter->fetch_add(1) + 1);
  splitTarget(req.head.target, req.host, req.port);
  CLOG_AT(log, lg::Level::Info, "[{}] CONNECT to {}:{}", req.cid, req.host, req.port);
  // A target such as ":443" has a port but no host.
  if (req.host.empty()) {
    CLOG_AT(log, lg::Level::Info, "[{}] no domain to connect to", req.cid);
    co_await answer(h, req, 403, "CVL ITP");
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
  if (h->isServiceTarget(req.host, req.port)) {
    CLOG_AT(log, lg::Level::Warning, "[{}] {}:{} is an address of this service, refused", req.cid, req.host, req.port);
    co_await answer(h, req, 403, kSelfTargetText);
    co_return false;
  }
  auto ex = co_await asio::this_coro::executor;
  // Started only after the refusals above, whose answers therefore have no watch to stop. It
  // points into req, so it must have ended before req goes away.
  req.watch = std::make_shared<ClientWatch>();
  req.watch->conn = req.conn;
  req.watch->leftover = &req.leftover;
  // Has to exist before run is spawned, which notifies it at its end.
  req.watch->ended = std::make_unique<net::AsyncEvent>(ex);
  net::spawnGuarded(ex, ClientWatch::run(req.watch));

  // Without a pre-handler a CONNECT goes straight to its target. An action that is neither of the
  // two known ones is answered with 500 rather than given a default route.
  Action action = kActionTarget;
  if (h->preHandler) action = co_await askPreHandler(*h->runtime, h->preHandler, req.host, ex);
  bool taken = false;
  if (clientLeft(h, req)) {
    taken = false;
  } else if (action == kActionChain) {
    taken = co_await proxyChain(h, srv, req);
  } else if (action == kActionTarget) {
    taken = co_await proxyConnect(h, srv, req);
  } else {
    co_await answer(h, req, 500, "domain check failed");
  }
  // Covers the branches that did not stop the watch themselves; for the others it does nothing.
  if (req.watch) co_await req.watch->stop();
  // The closed connection is what tells serveConn to end instead of waiting for another request.
  if (!taken && req.watch && req.watch->left) req.conn->close();
  req.watch.reset();
  co_return taken;
}

// Serves requests on one connection until it is taken over, closed or not kept alive. Failed
// CONNECTs may be followed by further requests, while a plain request is the last one.
asio::awaitable<void> serveConn(HandlerPtr h, std::shared_ptr<LocalProxyServer::Server> srv,
                                std::shared_ptr<net::TcpStream> conn) {
  bool inHeader = true;  // counted by the accept loop
  // The exchange lets each counted phase be given back once, however often this is called.
  auto leaveHeader = [&] {
    if (std::exchange(inHeader, false)) srv->leaveHeaderPhase();
  };
  if (!srv->track(conn)) {
    leaveHeader();
    conn->close();
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  auto deadline = net::StreamDeadline::start(ex, conn);
  std::string buf;
  for (;;) {
    // The first round is already counted by the accept loop. Later rounds count themselves, so a
    // kept-alive connection waiting for its next head takes a slot too, at most for headTimeout.
    if (!std::exchange(inHeader, true)) srv->inHeader.fetch_add(1);
    deadline->expiresAfter(h->settings.headTimeout);
    auto head = co_await net::readRequestHead(*conn, buf, net::kHttpReadChunk, h->settings.maxHead);
    leaveHeader();
    deadline->disarm();
    if (!head) {
      if (deadline->expired()) break;
      deadline->expiresAfter(h->settings.writeTimeout);
      // This case is recognised by its message text, so the literal has to stay equal to the one
      // in the head reader. A failure that is neither too large nor malformed, such as a closed
      // connection, gets no answer.
      if (head.error().text() == "HTTP head too large")
        co_await net::writePlainError(*conn, 431, "Request Header Fields Too Large");
      else if (net::isMalformedHead(head.error()))
        co_await net::writePlainError(*conn, 400, "Bad Request");
      break;
    }
    Request req;
    req.conn = conn;
    req.head = std::move(*head);
    req.leftover = std::move(buf);
    req.deadline = deadline;
    // A moved-from string has an unspecified value, so it is emptied before its next use.
    buf.clear();
    if (h->carriesOwnVia(req.head)) {
      CLOG_AT(h->lplog(), lg::Level::Warning, "[] request to {} came back through this proxy, refused",
              req.head.target);
      co_await answer(h, req, 403, "forwarding loop");
      break;
    }
    if (req.head.method != "CONNECT") {
      co_await proxyRequest(h, srv, req);
      break;
    }
    // No clean-up on this path: takeOver has already untracked the connection and stopped its
    // deadline, and the relay may be using it.
    if (co_await serveConnect(h, srv, req)) co_return;
    if (deadline->expired() || !conn->isOpen()) break;
    // Bytes that came in while the far leg was pending are the start of the client's next request.
    buf = std::move(req.leftover);
    if (!req.head.keepAlive) break;
  }
  leaveHeader();
  deadline->stop();
  srv->untrack(conn);
  conn->close();
}

// The lambdas refer to locals of this coroutine, which stay alive because net::acceptLoop is
// awaited here.
asio::awaitable<void> acceptLoop(HandlerPtr h, std::shared_ptr<LocalProxyServer::Server> srv) {
  net::AcceptBackoff backoff;
  auto& ioc = static_cast<asio::io_context&>(srv->strand.context());
  auto logLimited = [&](const std::string& text) {
    if (std::uint64_t more = 0; backoff.shouldLog(std::chrono::steady_clock::now(), more))
      CLOG_AT(h->lplog(), lg::Level::Warning, "{} ({} more since the last report)", text, more);
  };
  net::AcceptLoopOptions o;
  // One strand per connection: the coroutines of a connection never run at the same time, while
  // different connections may run in parallel.
  o.connectionExecutor = [&ioc] { return asio::any_io_executor(asio::make_strand(ioc)); };
  o.beforeAccept = [&]() -> asio::awaitable<void> {
    // The wait is limited to a second and both conditions are tested again, so a closed acceptor
    // is noticed even if no slot becomes free.
    while (srv->inHeader.load() >= srv->maxHeaderPhase && srv->acceptor.is_open()) {
      (void)backoff.next();
      logLimited(fmt::format("HTTP connect listener: {} connections are still sending a request; accepting waits",
                             srv->inHeader.load()));
      co_await srv->headerSlotFree.wait(nullptr, std::chrono::seconds(1));
    }
  };
  o.onError = [&](const error_code& ec) -> std::optional<std::chrono::milliseconds> {
    // A closed acceptor is the normal end after Stop and is not logged.
    if (!srv->acceptor.is_open() || ec == asio::error::operation_aborted) return std::nullopt;
    if (!net::isTemporaryAcceptError(ec)) {
      CLOG_AT(h->lplog(), lg::Level::Warning, "HTTP server returned, err:{}", ec.message());
      return std::nullopt;
    }
    const auto wait = backoff.next();
    logLimited(fmt::format("HTTP connect listener: accept failed, err:{}; retrying in {}", ec.message(),
                           base::durationText(wait)));
    return wait;
  };
  co_await net::acceptLoop(
      srv->acceptor, backoff,
      [&](asio::ip::tcp::socket sock) {
        error_code ec;
        sock.set_option(asio::ip::tcp::no_delay(true), ec);
        // A count of zero or less leaves keep-alive off. The socket options take seconds, so the
        // count is used as such.
        if (h->settings.keepAlive.count() > 0) {
          sock.set_option(asio::socket_base::keep_alive(true), ec);
          int secs = static_cast<int>(h->settings.keepAlive.count());
          ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
          ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
        }
        // Counted here and not in serveConn, so that the next beforeAccept already sees this
        // connection even if its coroutine has not begun.
        srv->inHeader.fetch_add(1);
        auto ex = sock.get_executor();
        net::spawnGuarded(ex, serveConn(h, srv, std::make_shared<net::TcpStream>(std::move(sock))));
      },
      std::move(o));
  // Changed under the mutex, so that Stop cannot miss the notification between testing the flag
  // and going to sleep.
  std::lock_guard lk(srv->mu);
  srv->accepting = false;
  srv->cv.notify_all();
}

}  // namespace

// A counter given in the config continues its numbering here; without one the ids start afresh.
LocalProxyServer::LocalProxyServer(LocalProxyConfig cfg) : cfg_(std::move(cfg)) {
  if (!cfg_.counter) cfg_.counter = std::make_shared<Counter>(0);
}

// May block as long as Stop does. Its result is dropped, as a destructor has nobody to report to.
LocalProxyServer::~LocalProxyServer() {
  if (server_) (void)Stop();
}

lg::Logger& LocalProxyServer::lplog() const { return cfg_.lplog ? *cfg_.lplog : lg::Global(); }

bool LocalProxyServer::MatchExcDomains(const std::string& name) {
  if (!cfg_.excludeDomains) {
    CLOG_AT(lplog(), lg::Level::Error, "exclude domain store not initialised");
    return false;
  }
  return cfg_.excludeDomains->MatchFQDNWithExcDomains(name);
}

// The result is not passed on, so a caller does not learn that the lists could not be stored.
void LocalProxyServer::UpdateExcDomains(const URLFilterExcDomains& domains) {
  if (!cfg_.excludeDomains) {
    CLOG_AT(lplog(), lg::Level::Error, "exclude domain store not initialised");
    return;
  }
  (void)cfg_.excludeDomains->AddExcDomains(domains);
}

base::Status LocalProxyServer::Run() {
  // A failed restore does not keep the proxy from starting; its result is dropped.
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
  // At least 1: with a limit of 0 the test "0 >= 0" in the accept loop would hold back every
  // connection.
  srv->maxHeaderPhase = std::max<std::size_t>(cfg_.settings.maxHeaderPhase, 1);
  std::string host, port;
  splitTarget(cfg_.listenAddress, host, port);
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  // Unlike validateListenAddress this lets port 0 through, for which the system picks a free port.
  // The length and digit tests come first so that std::stoul cannot throw.
  const bool portOk = !port.empty() && port.size() <= 5 &&
                      std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                      std::stoul(port) <= 65535;
  // Anything but loopback would open the device's routes and token to the
  // network.
  if (ec || !addr.is_loopback() || !portOk) {
    CLOG_AT(lplog(), lg::Level::Error, "failed to start HTTP connect listener, {}",
            "not a loopback address with a port: " + cfg_.listenAddress);
    return base::fail(fmt::format("listen tcp {}: not a loopback address with a port", cfg_.listenAddress));
  }
  asio::ip::tcp::endpoint ep(addr, static_cast<uint16_t>(std::stoul(port)));
  srv->acceptor.open(ep.protocol(), ec);
#ifdef _WIN32
  // No other program may bind the port beside us.
  if (!ec) srv->acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ec);
#else
  // Lets a restarted proxy bind its port while old connections of the previous one are still in
  // TIME_WAIT.
  if (!ec) srv->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
#endif
  // Each step runs only while ec is clear, so the error reported below is that of the first step
  // that failed.
  if (!ec) srv->acceptor.bind(ep, ec);
  if (!ec) srv->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    CLOG_AT(lplog(), lg::Level::Error, "failed to start HTTP connect listener, {}", ec.message());
    error_code ignored;
    srv->acceptor.close(ignored);
    return base::fail(fmt::format("listen tcp {}: {}", cfg_.listenAddress, ec.message()));
  }
  srv->accepting = true;
  server_ = srv;
  // Read back from the socket, because with port 0 the real port is known only after the bind.
  if (auto bound = srv->acceptor.local_endpoint(ec); !ec) {
    boundAddress_ = net::joinHostPort(bound.address().to_string(), std::to_string(bound.port()));
    h->serviceEndpoints.push_back(bound);
  }
  for (const auto& a : cfg_.settings.serviceAddresses) {
    std::string sh, sp;
    splitTarget(a, sh, sp);
    error_code aec;
    auto sa = asio::ip::make_address(sh, aec);
    const unsigned long pn = std::strtoul(sp.c_str(), nullptr, 10);
    // Entries that are not a literal address with a port from 1 to 65535 are passed over without
    // an error.
    if (aec || pn == 0 || pn > 65535) continue;
    h->serviceEndpoints.emplace_back(sa, static_cast<uint16_t>(pn));
  }
  // Drawn anew at each start and padded to eight hex digits (42 gives 0000002a), so that another
  // proxy's Via entry is unlikely to be taken for our own.
  h->viaName = fmt::format("corvelwgs-{:08x}", static_cast<std::uint32_t>(base::systemBits()));
  // Comes last: the handler's endpoints and Via name have to be complete before a connection can
  // read them.
  net::spawnGuarded(srv->strand, acceptLoop(h, srv));
  CLOG_AT(lplog(), lg::Level::Info, "HTTP Connect listener started on listen:{}, swg-agent:{}", cfg_.listenAddress,
          cfg_.fwdProxyAddress);
  return {};
}

// Blocks until the accept loop has ended, so it must not run on a thread the runtime needs to
// finish that loop. Relays already started are left running. server_ is given up at the beginning,
// so a second call returns at once, even after a timeout.
base::Status LocalProxyServer::Stop() {
  if (!server_) {
    CLOG_AT(lplog(), lg::Level::Info, "HTTP server was not initialized, just return");
    return {};
  }
  auto srv = std::move(server_);
  std::set<std::shared_ptr<net::TcpStream>> conns;
  {
    std::lock_guard lk(srv->mu);
    // Set under the same lock as the swap: a connection is either in the swapped set and closed
    // below, or refused by track.
    srv->stopped = true;
    conns.swap(srv->httpConns);
  }
  // The acceptor is used on its strand, and each connection on its own executor, so the closes are
  // posted there instead of being made from this thread.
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

// Empty before Run has succeeded and again after Stop, although boundAddress_ keeps its last
// value.
std::string LocalProxyServer::listeningAddress() const { return server_ ? boundAddress_ : std::string(); }

}  // namespace urlfilter

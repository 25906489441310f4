/*
 * Serves the control API over TLS on the loopback address. NewServer prepares certificate, signing
 * key and routes without listening; serverStart binds, spawns the accept loop and blocks until
 * stop(). An accepted connection runs as a coroutine, session, on its own strand: handshake, then
 * header, route and admission, body, handler and reply, repeated while the connection is kept. Two
 * atomic counters link the sessions with the rest: inHeader pauses accepting, and idle limits how
 * many connections are kept. The mutex covers the started, listening and stopped flags with the
 * listen result, while the accept loop and the closing of the acceptor share one strand.
 */
#include "service/api/api_server.h"

#include "net/beast.h"

#include <openssl/crypto.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>

#include "base/crash.h"
#include "base/log.h"
#include "base/timetext.h"
#include "crypto/selfsigned.h"
#include "crypto/tls_context.h"
#include "net/accept.h"
#include "net/asio_stream.h"
#include "net/deadline.h"
#include "net/spawn.h"
#include "net/tls.h"
#include "service/api/api_settings.h"

namespace service {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

Reply toReply(const ResponseWriter& w) {
  Reply r;
  r.status = w.status();
  r.headers = w.headers();
  r.body = w.body();
  // An empty body gets no derived type, so a bare 200 goes out without a Content-Type.
  if (!r.body.empty() && !w.header("Content-Type")) r.headers.emplace_back("Content-Type", detectContentType(r.body));
  return r;
}

std::string httpDate() {
  std::time_t now = std::time(nullptr);
  // gmtime_r fills a local struct; connections are served on several threads, and plain gmtime
  // would share one buffer between them.
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(ServerOptions o) : opts(std::move(o)), ioc(opts.runtime->context()) {}

  // Members are initialised in declaration order: ioc reads opts.runtime, strand is made from ioc,
  // and headerSlotFree from strand. Moving one above what it depends on would read an
  // uninitialised member.
  ServerOptions opts;
  std::string address;
  std::string host = "127.0.0.1";
  std::string port;
  std::string version;
  std::string certPem;
  crypto::TlsContextPtr tls;
  Router router;
  ApiContext ctx;

  asio::io_context& ioc;  // the runtime's
  // The acceptor's: the accept loop and stop() never touch it at once.
  asio::strand<asio::io_context::executor_type> strand{asio::make_strand(ioc)};
  std::optional<tcp::acceptor> acceptor;

  // A plain mutex: `cv` waits on it (serverStart until stop, waitListening
  // until the listener is up).
  std::mutex mu;
  std::condition_variable cv;
  // Set once a listen result exists, whether a port, a failure or a stop before listening.
  // waitListening waits on it, and serverStart refuses to start when it is already set.
  bool listenDone = false;
  base::Result<uint16_t> listenResult = base::fail("not started");
  bool started = false;
  bool stopped = false;  // serverStart returns

  void setListen(base::Result<uint16_t> r) {
    std::lock_guard lk(mu);
    listenResult = std::move(r);
    listenDone = true;
    cv.notify_all();
  }

  // Connections in the handshake or a header (counted from their accept).
  std::atomic<std::size_t> inHeader{0};
  // Kept-alive connections between requests (counted from the answer that
  // kept them).
  std::atomic<std::size_t> idle{0};

  // Keeps the connection after this answer only while there is room for
  // one more idle connection; true when a place was taken.
  bool reserveIdle(bool& keepAlive) {
    if (!keepAlive) return false;
    // fetch_add returns the count before the addition. With maxIdle 2 and two connections idle it
    // returns 2, so the place is given back and the connection will close. Adding first and
    // undoing later keeps two sessions from both taking the last place.
    if (idle.fetch_add(1) >= opts.maxIdle) {
      idle.fetch_sub(1);
      keepAlive = false;
      return false;
    }
    return true;
  }
  net::AsyncEvent headerSlotFree{strand};  // on the acceptor's strand

  void leaveHeaderPhase() {
    // fetch_sub returns the count before the subtraction, so with a limit of 4 the step from 4 to
    // 3 wakes the accept loop and the step from 3 to 2 does not. The wake-up is posted because the
    // event is used on the acceptor's strand.
    if (inHeader.fetch_sub(1) >= opts.maxHeaderPhase)
      asio::post(strand, [self = shared_from_this()] { self->headerSlotFree.notify(); });
  }

  asio::awaitable<void> acceptLoop() {
    net::AcceptBackoff backoff;
    auto logLimited = [&](const std::string& text) {
      if (std::uint64_t more = 0; backoff.shouldLog(std::chrono::steady_clock::now(), more))
        LOG_WARN("{} ({} more since the last report)", text, more);
    };
    net::AcceptLoopOptions o;
    o.connectionExecutor = [this] { return asio::any_io_executor(asio::make_strand(ioc)); };
    o.beforeAccept = [&]() -> asio::awaitable<void> {
      // Waits before accepting, so surplus clients stay in the system's listen queue and cost no
      // session. The count is read again after a notification or after one second, and a closed
      // acceptor ends the wait so that stop() is not held up.
      while (inHeader.load() >= opts.maxHeaderPhase && acceptor->is_open()) {
        (void)backoff.next();
        logLimited(fmt::format("Control API: {} connections are still sending a request; accepting waits",
                               inHeader.load()));
        co_await headerSlotFree.wait(nullptr, std::chrono::seconds(1));
      }
    };
    o.onError = [&](const error_code& ec) -> std::optional<std::chrono::milliseconds> {
      // An empty result ends the accept loop, which is wanted once the acceptor is closed; any
      // other error leads to a pause and another try.
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) return std::nullopt;
      // Out of descriptors the listener stays readable: pause rather than
      // spin, and report at a bounded rate.
      const auto wait = net::isTemporaryAcceptError(ec) ? backoff.next() : std::chrono::milliseconds(1000);
      logLimited(
          fmt::format("Control API: accept failed, err:{}; retrying in {}", ec.message(), base::durationText(wait)));
      return wait;
    };
    co_await net::acceptLoop(
        *acceptor, backoff,
        [this](tcp::socket sock) {
          // Counted before the session is spawned, so the next beforeAccept already sees this
          // connection.
          inHeader.fetch_add(1);
          auto ex = sock.get_executor();
          // The session uses this object throughout, and the completion handler's shared pointer
          // keeps it alive until the session ends, even if the Server is destroyed meanwhile.
          net::spawnGuarded(ex, session(std::move(sock)), [keep = shared_from_this()] {});
        },
        std::move(o));
  }

  // Shared by the worker pool and the I/O thread. Registered handlers bring their own guard, which
  // writes a 500; this outer one keeps a remaining fault from escaping into the thread that runs
  // it.
  static Reply runRoute(const Route* route, const Request& req) {
    ResponseWriter w;
    if (!route) notFound(w);
    else base::panicCrash([&] { route->handler(w, req); });
    return toReply(w);
  }

  // Runs the route on the blocking pool; the caller resumes on its own
  // executor when the handler returns. (A plain completion handler rather
  // than a coroutine lambda: g++ 12 mis-destroys captures of those.)
  template <typename Token>
  auto runOnWorkers(const Route* route, std::shared_ptr<const Request> req, Token&& token) {
    return asio::async_initiate<Token, void(Reply)>(
        [this](auto handler, const Route* route, std::shared_ptr<const Request> req) {
          // This is the executor of the waiting session, its strand. Completing on the pool thread
          // instead would let the session's stream and deadline be used off that strand.
          auto ex = asio::get_associated_executor(handler, ioc.get_executor());
          // The pool takes copyable tasks; the handler moves only.
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          opts.runtime->blocking().post([h, route, req = std::move(req), ex]() mutable {
            Reply reply = runRoute(route, *req);
            asio::post(ex, [h, reply = std::move(reply)]() mutable { (*h)(std::move(reply)); });
          });
        },
        token, route, std::move(req));
  }

  template <typename Stream>
  static asio::awaitable<error_code> writePlain(Stream& stream, http::status status, unsigned version,
                                                const char* text) {
    // Used where the request could not be parsed, so there may be no route. The connection is
    // marked to close, and both places that call this leave the session loop afterwards.
    http::response<http::string_body> res{status, version};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::connection, "close");
    res.body() = text;
    res.prepare_payload();
    error_code ec;
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }

  template <typename Stream>
  static asio::awaitable<error_code> writeReply(Stream& stream, Reply reply, unsigned version, bool keepAlive,
                                                bool isHead) {
    http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
    for (auto& [k, v] : reply.headers) res.set(k, v);
    res.set(http::field::date, httpDate());
    res.keep_alive(keepAlive);
    // The length is taken before the body is moved out. For HEAD the body is left off but the
    // length still tells its size.
    res.content_length(reply.body.size());
    if (!isHead) res.body() = std::move(reply.body);
    error_code ec;
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }

  // Errors that mean the other side is gone. The session then ends without trying to write a 400
  // that nobody would read.
  static bool peerLeft(const error_code& ec) {
    return ec == http::error::end_of_stream || ec == asio::error::eof || ec == ssl::error::stream_truncated ||
           ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
  }

  // The time a body of `length` bytes may take.
  std::chrono::steady_clock::duration bodyTime(std::optional<std::uint64_t> length) const {
    // A body of undeclared length gets the time of the largest one allowed. The rate is at least 1
    // to avoid dividing by zero. For example, 2000000 bytes at a rate of 50000 per second add
    // 40000 ms to bodyTimeout.
    const std::uint64_t bytes = length.value_or(opts.bodyLimit);
    const auto rate = std::max<std::size_t>(opts.minBodyRate, 1);
    return opts.bodyTimeout + std::chrono::milliseconds(bytes * 1000 / rate);
  }

  // Copies the strings out, because the parser's views end with the parser while the request goes
  // on to the handler, possibly on another thread.
  static Request requestHead(const http::request_parser<http::string_body>& parser) {
    const auto& head = parser.get();
    Request req;
    req.method = std::string(head.method_string());
    req.target = std::string(head.target());
    for (const auto& f : head) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    return req;
  }

  asio::awaitable<void> session(tcp::socket sock) {
    auto ex = co_await asio::this_coro::executor;
    auto tls = std::make_shared<net::TlsStream>(ex, std::make_shared<net::TcpStream>(std::move(sock)), this->tls,
                                                net::TlsStream::Role::Server, "");
    auto deadline = net::StreamDeadline::start(ex, tls);
    bool inHeaderPhase = true;  // the accept loop counted this connection
    // The exchange makes this and leaveIdle safe to repeat: a place is given back once, however
    // many of the exits below are passed. A second decrement would wrap the unsigned counter and
    // block accepting.
    auto leaveHeader = [&] {
      if (std::exchange(inHeaderPhase, false)) leaveHeaderPhase();
    };
    bool idleReserved = false;  // a place among the idle connections
    auto leaveIdle = [&] {
      if (std::exchange(idleReserved, false)) idle.fetch_sub(1);
    };
    try {
      net::AsioStream stream(ex, tls);
      // This limit covers the handshake; the header gets a fresh one in the loop.
      deadline->expiresAfter(opts.headerTimeout);
      error_code ec = co_await tls->handshake();
      const bool handshaken = !ec;
      // Outlives the per-request parser on purpose: bytes that arrived beyond the end of one
      // request are the start of the next.
      beast::flat_buffer buf;
      while (!ec) {
        if (idleReserved) {
          // Between requests: no header slot is held until the next one's
          // first byte arrives (unless it came with the last one).
          if (buf.size() == 0) {
            deadline->expiresAfter(opts.idleTimeout);
            const std::size_t n =
                co_await stream.async_read_some(buf.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
            buf.commit(n);
          }
          leaveIdle();
          if (ec) break;
        }
        // The first request was counted at accept, later ones are counted here. This does not wait
        // for room, so inHeader may pass its limit; only the accepting of new connections pauses.
        if (!std::exchange(inHeaderPhase, true)) inHeader.fetch_add(1);
        deadline->expiresAfter(opts.headerTimeout);
        http::request_parser<http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(opts.headerLimit));
        parser.body_limit(opts.bodyLimit);
        co_await http::async_read_header(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
        leaveHeader();
        deadline->expiresAfter(opts.writeTimeout);
        if (ec) {
          // After a timeout or a departed peer no answer is attempted; other header errors get a
          // 413 or 400. Those use version 11 (HTTP/1.1), as the request's own version may not have
          // been parsed.
          if (deadline->expired() || peerLeft(ec)) break;
          // A declared length over the limit is found with the header.
          if (ec == http::error::body_limit)
            co_await writePlain(stream, http::status::payload_too_large, 11, "413 Request Entity Too Large");
          else
            co_await writePlain(stream, http::status::bad_request, 11, "400 Bad Request");
          break;
        }
        const auto& head = parser.get();
        const unsigned version = head.version();
        const bool isHead = head.method() == http::verb::head;
        bool keepAlive = head.keep_alive();
        auto req = std::make_shared<Request>(requestHead(parser));

        // Route and signature on the header alone: a refused request's body
        // is never read.
        const Route* route = router.find(req->path());
        ResponseWriter early;
        if (!route) notFound(early);
        else if (route->admit) base::panicCrash([&] { route->admit(early, *req); });
        if (early.wroteHeader()) {
          // Only an unknown path with no body outstanding can keep the connection. Unread body
          // bytes would otherwise be taken for the next request's header.
          const bool bodyPending = !parser.is_done();
          // A refusal ends the connection; so does a body left unread.
          keepAlive = keepAlive && route == nullptr && !bodyPending;
          // The place is reserved before writing, because reserveIdle may clear keepAlive and the
          // reply's Connection header has to match what happens next.
          idleReserved = reserveIdle(keepAlive);
          ec = co_await writeReply(stream, toReply(early), version, keepAlive, isHead);
          if (!keepAlive) break;
          // If the write failed, ec is set and the loop condition ends the session here; the
          // reserved place is returned after the loop.
          continue;
        }

        // Sent only after route and admission have passed, so a client that waits for this
        // go-ahead does not send the body of a refused request.
        if (beast::iequals(head[http::field::expect], "100-continue")) {
          http::response<http::empty_body> cont{http::status::continue_, version};
          co_await http::async_write(stream, cont, asio::redirect_error(asio::use_awaitable, ec));
          if (ec) break;
        }
        const auto declared = parser.content_length();
        deadline->expiresAfter(bodyTime(declared ? std::optional<std::uint64_t>(*declared) : std::nullopt));
        co_await http::async_read(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
          if (deadline->expired() || peerLeft(ec)) break;
          deadline->expiresAfter(opts.writeTimeout);
          if (ec == http::error::body_limit)
            co_await writePlain(stream, http::status::payload_too_large, version, "413 Request Entity Too Large");
          else
            co_await writePlain(stream, http::status::bad_request, version, "400 Bad Request");
          break;
        }
        // Moves the body out of the parser, so nothing below may read it there. Until now the
        // request's body was empty, which is how admit saw it.
        req->body = std::move(parser.get().body());

        // The handler may wait for the manager's lock: no limit meanwhile.
        deadline->disarm();
        Reply reply;
        // On the worker pool the session is suspended and its thread is free for other
        // connections; an I/O-thread route runs right here, which is why it must not block.
        if (route->runOn == RunOn::Workers) reply = co_await runOnWorkers(route, req, asio::use_awaitable);
        else reply = runRoute(route, *req);
        deadline->expiresAfter(opts.writeTimeout);
        idleReserved = reserveIdle(keepAlive);
        ec = co_await writeReply(stream, std::move(reply), version, keepAlive, isHead);
        if (!keepAlive) break;
      }
      // Places are given back before the lingering close, so a peer slow to hang up blocks neither
      // accepting nor other idle connections.
      leaveIdle();
      leaveHeader();
      // Skipped when the handshake failed or the time ran out, as there is no TLS session to end
      // politely or no time left for it.
      if (handshaken && !deadline->expired()) co_await closeGracefully(*tls, *deadline);
    } catch (...) {
      LOG_ERROR("Control API connection failed: {}", base::currentExceptionText());
    }
    // Repeated for the path through the catch block; after a normal end both calls do nothing.
    leaveIdle();
    leaveHeader();
    deadline->stop();
    tls->close();
  }

  // Ends our side (close-notify) and reads until the peer
  // ends too or the linger time passes, dropping what arrives: closing with
  // input unread would send a reset that can overtake our last answer.
  asio::awaitable<void> closeGracefully(net::TlsStream& tls, net::StreamDeadline& deadline) {
    // This limit is what ends the read loop below if the peer keeps sending.
    deadline.expiresAfter(opts.lingerTimeout);
    if (co_await tls.closeWrite()) co_return;
    char rest[16 * 1024];
    while (!(co_await tls.readSome(asio::buffer(rest))).ec) {
    }
  }
};

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { stop(); }

const std::string& Server::address() const { return impl_->address; }
const std::string& Server::version() const { return impl_->version; }
// Must be called before serverStart, because sessions read the route table without a lock.
void Server::addEndpoint(const Endpoint& ep) { registerEndpoint(impl_->router, impl_->ctx, ep); }
const std::string& Server::certificatePem() const { return impl_->certPem; }

// Blocks until serverStart has a result or stop() is called, and would wait for good if neither
// happens. The port returned is the one really bound, which tells the caller the system's choice
// when port "0" was asked for.
base::Result<uint16_t> Server::waitListening() {
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait(lk, [&] { return impl_->listenDone; });
  return impl_->listenResult;
}

void Server::stop() {
  // The closure owns a reference to the Impl, because the destructor calls stop() and the Server
  // may be gone before the strand runs this. Only the acceptor is closed; sessions already running
  // continue.
  asio::post(impl_->strand, [impl = impl_] {
    error_code ec;
    if (impl->acceptor) impl->acceptor->close(ec);
    // Wakes an accept loop that is waiting for a header slot, so it sees the closed acceptor at
    // once.
    impl->headerSlotFree.notify();
  });
  std::lock_guard lk(impl_->mu);
  impl_->stopped = true;
  impl_->cv.notify_all();
  // Without a listen result yet, waiters in waitListening would hang, so they get a failure, and a
  // later serverStart is refused.
  if (!impl_->listenDone) {
    impl_->listenResult = base::fail("server stopped");
    impl_->listenDone = true;
    impl_->cv.notify_all();
  }
}

base::Result<ServerPtr> NewServer(TunnelControlPtr pr, std::string port, std::string version, ServerOptions opts) {
  if (!opts.runtime) return base::fail("control API: no runtime");
  auto impl = std::make_shared<Server::Impl>(std::move(opts));
  impl->port = std::move(port);
  impl->version = std::move(version);
  impl->address = impl->host + ":" + impl->port;

  auto pem = crypto::SelfSignedCert();
  if (!pem) return std::unexpected(pem.error());
  impl->certPem = pem->certPem;
  // The key lives in the context only.
  auto pair = crypto::parseKeyPair(pem->certPem, pem->keyPem);
  // Wiped before the result is checked, so the PEM text of the key is cleared on the failure path
  // too.
  OPENSSL_cleanse(pem->keyPem.data(), pem->keyPem.size());
  if (!pair) return base::fail(fmt::format("loading the server certificate: {}", pair.error().text()));
  // HTTP/1.1 only, also to clients that use ALPN. A client's end without
  // close-notify is not a request's end.
  crypto::TlsOptions tlsOpts;
  tlsOpts.eofWithoutCloseNotifyEnds = false;
  tlsOpts.alpn = {"http/1.1"};
  auto tls = crypto::makeServerContext(*pair, tlsOpts);
  if (!tls) return base::fail(fmt::format("loading the server certificate: {}", tls.error().text()));
  impl->tls = std::move(*tls);

  // The tunnel manager plays both roles.
  impl->ctx.features = std::dynamic_pointer_cast<FeatureCallbacks>(pr);
  impl->ctx.pr = std::move(pr);
  impl->ctx.configuring = impl->opts.configuring;
  // A key given in the options wins, then one loaded from the given paths, then one from the
  // environment's paths. The copy in the options is cleared, leaving the key in the context.
  std::optional<SigningKey> key = impl->opts.signingKey;
  impl->opts.signingKey.reset();
  if (!key) {
    if (impl->opts.paths) key = loadSigningKey(*impl->opts.paths);
    else key = loadSigningKey(platform::EnvPaths());
  }
  if (key) impl->ctx.key = std::make_shared<const SigningKey>(std::move(*key));
  // Has to come last, since the routes copy ctx as it is now.
  registerEndpoints(impl->router, impl->ctx);

  LOG_INFO("New Server done");
  return ServerPtr(new Server(std::move(impl)));
}

// The caller must keep srv alive until this returns, because it works on the server's mutex and
// condition variable by reference.
base::Status serverStart(Server& srv) {
  auto& impl = *srv.impl_;
  {
    std::lock_guard lk(impl.mu);
    // The flag is never cleared, so a server can be started once, even if that first attempt
    // failed to listen.
    if (impl.started) return base::fail("serverStart: the server was started before");
    impl.started = true;
    if (impl.listenDone) return base::fail("serverStart: the server was stopped");
  }
  LOG_INFO("Web server: listening for connections");
  try {
    error_code ec;
    uint16_t portNum = 0;
    try {
      const unsigned long p = std::stoul(impl.port);
      // The cast would wrap without this test: 75000 would become 9464. Text that is no number
      // throws from stoul, and both cases end in the same "invalid port" error.
      if (p > 65535) throw std::out_of_range("port");
      portNum = static_cast<uint16_t>(p);
    } catch (const std::exception&) {
      auto err = base::fail(fmt::format("listen tcp {}: invalid port", impl.address));
      impl.setListen(err);
      return err;
    }
    const tcp::endpoint ep(asio::ip::make_address(impl.host), portNum);
    impl.acceptor.emplace(impl.strand);
    // Each step runs only if the one before succeeded, so ec still holds the first error when it
    // is reported.
    if (impl.acceptor->open(ep.protocol(), ec); !ec) impl.acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) impl.acceptor->bind(ep, ec);
    if (!ec) impl.acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      auto err = base::fail(fmt::format("listen tcp {}: {}", impl.address, ec.message()));
      impl.setListen(err);
      return err;
    }
    // The result is published before the accept loop starts. A client connecting right away is
    // queued by the system, as listen() has already succeeded.
    impl.setListen(impl.acceptor->local_endpoint().port());
    net::spawnGuarded(impl.strand, impl.acceptLoop(), [keep = srv.impl_] {});
    // The runtime's threads serve (a fault escaping a handler is contained
    // there); this call lasts until stop().
    std::unique_lock lk(impl.mu);
    // The predicate also covers a stop() that came before this wait.
    impl.cv.wait(lk, [&] { return impl.stopped; });
  } catch (const std::exception& e) {
    auto err = base::fail(fmt::format("serving {}: {}", impl.address, e.what()));
    // setListen takes the mutex itself; that works because the lock above lives inside the try
    // block and is released before this handler runs.
    impl.setListen(err);
    return err;
  }
  return {};
}

}  // namespace service

/*
 * Answers DNS queries over UDP or TCP and routes them by zone. Listen binds one socket, then Serve
 * starts its read loop on a strand and blocks until that loop ends. A received message goes
 * through admit, which refuses or decodes it, and then serve, which calls an asynchronous handler
 * in place or posts a blocking one to the pool. UDP replies leave straight from the handler's
 * thread, while TCP replies are collected and written by the connection's coroutine. Loops,
 * writers and running queries share Impl, so it can outlive the Server.
 */
#include "dns/server.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>

#include "base/log.h"
#include "base/timetext.h"
#include "dns/asio_detail.h"
#include "net/accept.h"
#include "net/spawn.h"

namespace dns {

base::Status ResponseWriter::WriteMsg(const Message& m) {
  Bytes wire;
  if (auto e = Pack(m, wire)) return base::fail("dns: " + e->text);
  return Write(wire);
}

using namespace std::chrono;

// ---- ServeMux --------------------------------------------------------------

namespace {
// Makes map keys comparable: "Example.COM" gives "example.com." and an empty name gives ".". Only
// ASCII letters change, whatever the locale.
std::string lowerFqdn(std::string_view n) {
  std::string s(n);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  if (s.empty() || s.back() != '.') s += '.';
  return s;
}
}  // namespace

ServeMux::ServeMux(net::RuntimePtr runtime) : runtime_(std::move(runtime)) {}

// Registering a pattern again replaces its route. A query that already matched keeps the old one
// alive through its shared_ptr.
void ServeMux::HandleFunc(std::string pattern, HandlerFunc fn) {
  (*routes_.lock())[lowerFqdn(pattern)] = std::make_shared<const Route>(Route{std::move(fn), nullptr});
}

void ServeMux::HandleAsyncFunc(std::string pattern, AsyncHandlerFunc fn) {
  (*routes_.lock())[lowerFqdn(pattern)] = std::make_shared<const Route>(Route{nullptr, std::move(fn)});
}

std::shared_ptr<const ServeMux::Route> ServeMux::match(const Message& request) {
  auto routes = routes_.readLock();
  if (request.question.empty()) return nullptr;
  std::string name = lowerFqdn(request.question.front().name);
  while (true) {
    if (auto it = routes->find(name); it != routes->end()) return it->second;
    if (name == ".") return nullptr;
    // Drops the leftmost label, so longer zones are tried first: "a.b.org." is followed by
    // "b.org.", "org." and then ".". For "org." the dot is the last character, which selects the
    // root.
    auto dot = name.find('.');
    name = dot + 1 >= name.size() ? "." : name.substr(dot + 1);
  }
}

namespace {
void serverFailure(ResponseWriter& w, const Message& request) {
  Message reply;
  reply.SetReply(request, RcodeServerFailure);
  (void)w.WriteMsg(reply);
}
}  // namespace

void ServeMux::ServeDNS(ResponseWriter& w, Message& request) {
  auto route = match(request);
  if (!route) return serverFailure(w, request);
  // A blocking handler runs right on the caller's thread; an asynchronous one goes through the
  // base class, which calls ServeDNSAsync and waits.
  if (route->sync) return route->sync(w, request);
  AsyncHandler::ServeDNS(w, request);
}

void ServeMux::ServeDNSAsync(ResponseWriterPtr w, Message request, ServeDone done) {
  auto route = match(request);
  if (!route) {
    serverFailure(*w, request);
    return done();
  }
  if (route->async) return route->async(std::move(w), std::move(request), std::move(done));
  runtime_->blocking().post([route, w = std::move(w), request = std::move(request), done = std::move(done)]() mutable {
    route->sync(*w, request);
    done();
  });
}

void AsyncHandler::ServeDNS(ResponseWriter& w, Message& request) {
  auto finished = std::make_shared<std::promise<void>>();
  auto fut = finished->get_future();
  // The writer still belongs to the caller, hence the deleter that does nothing. The handler must
  // call done: this method holds the promise too, so dropping the callback would leave the wait
  // without end.
  ServeDNSAsync(ResponseWriterPtr(&w, [](ResponseWriter*) {}), std::move(request), [finished] { finished->set_value(); });
  fut.wait();
}

// ---- server ----------------------------------------------------------------

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  ServerSettings s;
  net::RuntimePtr rt;
  // Serialises the UDP loop, the accept loop and the closing of their sockets. Declared after rt
  // and before acceptPause, because members are initialised in that order and this one links the
  // two.
  asio::strand<asio::io_context::executor_type> strand;
  std::unique_ptr<asio::ip::udp::socket> udp;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
  asio::steady_timer acceptPause{strand};  // the TCP loop's wait after running out of descriptors
  // Writers send on the UDP socket's descriptor directly; closing it takes
  // this exclusively so that no send can hit a reused descriptor.
  // (A plain shared mutex: it guards the descriptor's use, not a value.)
  std::shared_mutex sendMu;
  bool udpOpen = false;
  std::atomic<bool> shutdown{false};
  std::string boundAddr;

  // A plain mutex: Close and Shutdown wait on `cv` for the in-flight
  // queries and the close.
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<int> inflight{0};
  std::set<std::shared_ptr<asio::ip::tcp::socket>> conns;
  AsyncHandler* async = nullptr;  // the handler, when it never blocks

  Impl(ServerSettings settings, net::RuntimePtr runtime)
      : s(std::move(settings)), rt(std::move(runtime)), strand(asio::make_strand(rt->context())), async(dynamic_cast<AsyncHandler*>(s.handler.get())) {}

  void begin() { inflight.fetch_add(1, std::memory_order_relaxed); }
  void end() {
    // The lock is only taken when a Shutdown may be waiting for the count.
    if (inflight.fetch_sub(1, std::memory_order_acq_rel) == 1 && shutdown.load()) {
      // Holding mu keeps the notify from falling between Shutdown's check of the count and its
      // sleep.
      std::lock_guard lk(mu);
      cv.notify_all();
    }
  }

  // The UDP read loop, as completion handlers on the strand (a datagram's
  // query is started right there). `udpEnded` receives its end.
  void receiveUdp();
  void receivedUdp(const error_code& ec, size_t n);
  // Reused for each datagram, so just one receive may be pending, and the bytes are copied before
  // the next one starts.
  Bytes udpBuf;
  asio::ip::udp::endpoint udpFrom;
  std::function<void(error_code)> udpEnded;
  asio::awaitable<error_code> serveTcp();
  asio::awaitable<void> tcpConn(std::shared_ptr<asio::ip::tcp::socket> sock);
  void handleUdp(std::shared_ptr<Bytes> data, const asio::ip::udp::endpoint& from);
  // Hands one admitted query to the handler; `then` runs when it is done.
  void serve(ResponseWriterPtr w, Message req, std::function<void()> then);
  // Sets `shutdown` and closes the sockets on the strand, once; `closed`
  // becomes ready when they are (or when the runtime dropped the close).
  void beginShutdown();
  void closeSockets();
  std::shared_future<void> closed;  // under mu
};

namespace {

std::string udpText(const asio::ip::udp::endpoint& ep) { return detail::endpointText(ep.address(), ep.port()); }
std::string tcpText(const asio::ip::tcp::endpoint& ep) { return detail::endpointText(ep.address(), ep.port()); }

class UdpWriter : public ResponseWriter {
 public:
  UdpWriter(std::shared_ptr<Server::Impl> srv, const asio::ip::udp::endpoint& to)
      : srv_(std::move(srv)), to_(to), remote_(udpText(to)) {}
  std::string RemoteAddr() const override { return remote_; }
  std::string LocalAddr() const override { return srv_->boundAddr; }
  const std::string& Network() const override { return net_; }
  base::Status Write(std::span<const uint8_t> wire) override {
    std::shared_lock lk(srv_->sendMu);
    // Checked under the shared lock: closeSockets clears the flag while holding it exclusively, so
    // the descriptor stays open for the whole send. Several handlers may send at once.
    if (!srv_->udpOpen) return base::fail("write udp: use of closed network connection");
#ifdef _WIN32
    // Asio keeps the socket non-blocking once it has run async operations.
    int n = ::sendto(srv_->udp->native_handle(), reinterpret_cast<const char*>(wire.data()), static_cast<int>(wire.size()),
                     0, to_.data(), static_cast<int>(to_.size()));
    if (n < 0) return base::fail("write udp " + RemoteAddr() + ": send failed");
#else
    // MSG_DONTWAIT turns a full send buffer into an error, so that a handler on an I/O thread is
    // not held up.
    ssize_t n = ::sendto(srv_->udp->native_handle(), wire.data(), wire.size(), MSG_DONTWAIT, to_.data(),
                         static_cast<socklen_t>(to_.size()));
    if (n < 0) return base::fail(std::string("write udp ") + RemoteAddr() + ": " + std::strerror(errno));
#endif
    return {};
  }

 private:
  std::shared_ptr<Server::Impl> srv_;
  asio::ip::udp::endpoint to_;
  std::string remote_;
  std::string net_ = "udp";
};

// Collects the handler's replies; the connection writes them afterwards.
class TcpWriter : public ResponseWriter {
 public:
  TcpWriter(std::string remote, std::string local) : remote_(std::move(remote)), local_(std::move(local)) {}
  std::string RemoteAddr() const override { return remote_; }
  std::string LocalAddr() const override { return local_; }
  const std::string& Network() const override { return net_; }
  base::Status Write(std::span<const uint8_t> wire) override {
    if (wire.size() > 0xFFFF) return base::fail("dns: message too large");
    Bytes frame;
    frame.reserve(wire.size() + 2);
    // Two length bytes precede the message, high byte first: 300 bytes give 0x01 0x2C, and 65535
    // is the largest length that fits. Prefix and body share a buffer and so go out in one
    // async_write.
    frame.push_back(static_cast<uint8_t>(wire.size() >> 8));
    frame.push_back(static_cast<uint8_t>(wire.size()));
    frame.insert(frame.end(), wire.begin(), wire.end());
    out_.lock()->push_back(std::move(frame));
    return {};
  }
  std::vector<Bytes> take() { return std::move(*out_.lock()); }

 private:
  std::string remote_, local_;
  std::string net_ = "tcp";
  base::LockGuarded<std::vector<Bytes>> out_;
};

// Decides what to do with one received message; returns the request to
// hand to the handler, or sends the refusal through `w`.
std::optional<Message> admit(const std::shared_ptr<Bytes>& data, ResponseWriter& w) {
  auto wh = UnpackHeader(*data);
  if (!wh) return std::nullopt;
  switch (Admit(*wh)) {
    case Admission::Ignore:
      return std::nullopt;
    case Admission::NotImplemented:
      (void)w.Write(RejectReply(*wh, RcodeNotImplemented));
      return std::nullopt;
    case Admission::FormatError:
      (void)w.Write(RejectReply(*wh, RcodeFormatError));
      return std::nullopt;
    case Admission::Accept:
      break;
  }
  Message req;
  // Unpack returns a true value on failure. The header was readable, so the peer still gets a
  // format error.
  if (Unpack(*data, req)) {
    (void)w.Write(RejectReply(*wh, RcodeFormatError));
    return std::nullopt;
  }
  req.wire = data;
  return req;
}

}  // namespace

void Server::Impl::handleUdp(std::shared_ptr<Bytes> data, const asio::ip::udp::endpoint& from) {
  auto w = std::make_shared<UdpWriter>(shared_from_this(), from);
  if (auto req = admit(data, *w)) serve(std::move(w), std::move(*req), nullptr);
}

void Server::Impl::serve(ResponseWriterPtr w, Message req, std::function<void()> then) {
  // Counted before the handler can finish, so that Shutdown sees the query whichever thread ends
  // it. The count falls last, after `then` has told the connection.
  begin();
  auto finished = [self = shared_from_this(), then = std::move(then)] {
    if (then) then();
    self->end();
  };
  if (async) return async->ServeDNSAsync(std::move(w), std::move(req), std::move(finished));
  rt->blocking().post([self = shared_from_this(), w = std::move(w), req = std::move(req),
                 finished = std::move(finished)]() mutable {
    self->s.handler->ServeDNS(*w, req);
    finished();
  });
}

void Server::Impl::receiveUdp() {
  udp->async_receive_from(asio::buffer(udpBuf), udpFrom,
                          asio::bind_executor(strand, [self = shared_from_this()](error_code ec, size_t n) {
                            self->receivedUdp(ec, n);
                          }));
}

void Server::Impl::receivedUdp(const error_code& ec, size_t n) {
  // Tested before ec: closing the socket aborts the receive, and that counts as a normal end.
  if (shutdown) return udpEnded(error_code{});
  if (ec) {
    // ICMP errors from earlier replies surface on some systems; not fatal.
    if (ec == asio::error::connection_refused || ec == asio::error::connection_reset) return receiveUdp();
    return udpEnded(ec);
  }
  handleUdp(std::make_shared<Bytes>(udpBuf.begin(), udpBuf.begin() + static_cast<std::ptrdiff_t>(n)), udpFrom);
  receiveUdp();
}

asio::awaitable<error_code> Server::Impl::serveTcp() {
  auto self = shared_from_this();
  net::AcceptBackoff backoff;
  net::AcceptLoopOptions o;
  // A strand per connection: one connection's timers, reads and callbacks cannot overlap, while
  // separate connections run in parallel.
  o.connectionExecutor = [this] { return asio::any_io_executor(asio::make_strand(rt->context())); };
  o.stopped = [this] { return shutdown.load(); };
  o.pauseTimer = &acceptPause;
  o.onError = [&](const error_code& ec) -> std::optional<std::chrono::milliseconds> {
    if (!net::isTemporaryAcceptError(ec)) return std::nullopt;
    const auto pause = backoff.next();
    if (std::uint64_t more = 0; backoff.shouldLog(std::chrono::steady_clock::now(), more))
      LOG_WARN("dns: accept tcp {}: {}; retrying in {} ({} more failures since the last report)", boundAddr,
               ec.message(), base::durationText(pause), more);
    return pause;
  };
  co_return co_await net::acceptLoop(
      *acceptor, backoff,
      [&](asio::ip::tcp::socket accepted) {
        auto sock = std::make_shared<asio::ip::tcp::socket>(std::move(accepted));
        {
          std::lock_guard lk(mu);
          conns.insert(sock);
        }
        net::spawnGuarded(sock->get_executor(), tcpConn(sock), [self, sock] {
          std::lock_guard lk(self->mu);
          self->conns.erase(sock);
        });
      },
      std::move(o));
}

asio::awaitable<void> Server::Impl::tcpConn(std::shared_ptr<asio::ip::tcp::socket> sock) {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  error_code ec;
  auto remoteEp = sock->remote_endpoint(ec);
  std::string remote = ec ? "" : tcpText(remoteEp);
  bool first = true;
  auto closeSock = [sock] {
    error_code ignored;
    sock->close(ignored);
  };
  while (!shutdown) {
    asio::steady_timer timer(ex);
    auto limit = first ? s.tcpReadTimeout : s.tcpIdleTimeout;
    auto timedOut = std::make_shared<bool>(false);
    // One limit covers length and body together, so a peer that sends slowly cannot stretch it.
    timer.expires_after(limit);
    timer.async_wait([sock, timedOut](error_code e) {
      if (e) return;
      *timedOut = true;
      error_code ignored;
      sock->cancel(ignored);
    });
    uint8_t lenBuf[2];
    co_await asio::async_read(*sock, asio::buffer(lenBuf), asio::redirect_error(asio::use_awaitable, ec));
    auto data = std::make_shared<Bytes>();
    if (!ec) {
      // Bytes 0x01 0x2C give 1 * 256 + 44 = 300; two bytes limit the allocation to 65535.
      data->resize(size_t(lenBuf[0]) << 8 | lenBuf[1]);
      co_await asio::async_read(*sock, asio::buffer(*data), asio::redirect_error(asio::use_awaitable, ec));
    }
    timer.cancel();
    // A length of zero ends the connection too. timedOut is tested besides ec, since the read may
    // complete just as the timer fires.
    if (ec || *timedOut || data->empty() || shutdown) break;
    first = false;

    auto w = std::make_shared<TcpWriter>(remote, boundAddr);
    auto req = admit(data, *w);
    if (req) {
      // Queries on one connection are answered in order: wait for this one.
      auto done = std::make_shared<asio::steady_timer>(ex, steady_clock::time_point::max());
      // The timer, set to the far end of the clock, serves as a signal. The handler may finish on
      // another thread, so the flag is set and the timer cancelled on the connection's strand. The
      // loop around the wait checks the flag, as a wake-up alone does not prove the end.
      auto finished = std::make_shared<bool>(false);
      serve(w, std::move(*req), [ex, done, finished] {
        asio::post(ex, [done, finished] {
          *finished = true;
          done->cancel();
        });
      });
      while (!*finished) co_await done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // Holds the handler's replies or the refusal from admit. It may be empty, and then the
    // connection goes on to the next query.
    for (auto& frame : w->take()) {
      asio::steady_timer wt(ex);
      auto wTimedOut = std::make_shared<bool>(false);
      wt.expires_after(s.writeTimeout);
      wt.async_wait([sock, wTimedOut](error_code e) {
        if (e) return;
        *wTimedOut = true;
        error_code ignored;
        sock->cancel(ignored);
      });
      co_await asio::async_write(*sock, asio::buffer(frame), asio::redirect_error(asio::use_awaitable, ec));
      wt.cancel();
      // A partly written frame would leave the peer out of step with the length prefixes, so the
      // connection cannot go on.
      if (ec || *wTimedOut) {
        closeSock();
        co_return;
      }
    }
  }
  closeSock();
}

void Server::Impl::beginShutdown() {
  std::lock_guard lk(mu);
  // mu is held from the change of the flag to the assignment of closed, so a second caller of
  // Close finds the future set.
  if (shutdown.exchange(true)) return;
  closeSockets();
}

// Under mu.
void Server::Impl::closeSockets() {
  auto self = shared_from_this();
  auto done = std::make_shared<std::promise<void>>();
  closed = done->get_future().share();
  // Asio sockets do not allow concurrent use, so the close is queued behind the loops' handlers on
  // their strand.
  asio::post(strand, [self, done] {
    error_code ignored;
    if (self->udp) {
      std::unique_lock lk(self->sendMu);
      self->udpOpen = false;
      self->udp->close(ignored);
    }
    if (self->acceptor) self->acceptor->close(ignored);
    // Ends a pause of the accept loop, which closing the acceptor would not do.
    self->acceptPause.cancel();
    done->set_value();
  });
  // Connections are woken, not closed: their pending operations fail and the coroutine then closes
  // its socket itself. A handler still running for one is left to finish, though its reply can no
  // longer be sent.
  for (const auto& c : conns)
    asio::post(c->get_executor(), [c] {
      error_code ignored;
      c->cancel(ignored);
      c->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    });
}

Server::Server(ServerSettings settings, net::RuntimePtr runtime)
    : impl_(std::make_shared<Impl>(std::move(settings), std::move(runtime))) {}

Server::~Server() {
  impl_->beginShutdown();
}

const ServerSettings& Server::settings() const { return impl_->s; }

std::string Server::Addr() const { return impl_->boundAddr; }

base::Status Server::Listen() {
  auto& d = *impl_;
  // Sockets are stored after a successful bind, so a failed Listen may be tried again.
  if (d.udp || d.acceptor) return base::fail("dns: server already listening");
  if (!d.s.handler) return base::fail("dns: no handler");
  auto hp = detail::splitHostPort(d.s.addr);
  if (!hp) return base::fail("listen " + d.s.net + " " + d.s.addr + ": missing port in address");
  asio::ip::address ip = asio::ip::address_v4::any();
  if (!hp->host.empty()) {
    auto parsed = detail::parseIp(hp->host);
    if (!parsed) return base::fail("listen " + d.s.net + " " + d.s.addr + ": not an IP address");
    ip = *parsed;
  }
  error_code ec;
  if (d.s.net == "udp") {
    auto sock = std::make_unique<asio::ip::udp::socket>(d.strand);
    asio::ip::udp::endpoint ep(ip, hp->port);
    sock->open(ep.protocol(), ec);
    if (!ec) sock->bind(ep, ec);
    if (ec) return base::fail("listen udp " + d.s.addr + ": bind: " + ec.message());
    d.boundAddr = udpText(sock->local_endpoint(ec));
    d.udp = std::move(sock);
    d.udpOpen = true;
    return {};
  }
  if (d.s.net == "tcp") {
    auto acc = std::make_unique<asio::ip::tcp::acceptor>(d.strand);
    asio::ip::tcp::endpoint ep(ip, hp->port);
    acc->open(ep.protocol(), ec);
    // Must precede bind. On POSIX systems it lets a restarted server bind while old connections
    // linger in TIME_WAIT.
    if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acc->bind(ep, ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return base::fail("listen tcp " + d.s.addr + ": bind: " + ec.message());
    d.boundAddr = tcpText(acc->local_endpoint(ec));
    d.acceptor = std::move(acc);
    return {};
  }
  return base::fail("listen " + d.s.net + ": unknown network");
}

base::Status Server::Serve() {
  auto& d = *impl_;
  if (!d.udp && !d.acceptor) return base::fail("dns: server not listening");
  if (d.shutdown) return {};
  auto done = std::make_shared<std::promise<error_code>>();
  auto fut = done->get_future();
  if (d.udp) {
    asio::post(d.strand, [impl = impl_, done] {
      // Done on the strand, before the first receive. Each call of Serve installs its own promise,
      // so serving again after an error gets a result of its own.
      impl->udpBuf.resize(std::max<size_t>(impl->s.udpSize, HeaderSize));
      impl->udpEnded = [done](error_code ec) { done->set_value(ec); };
      // If the close got in first, this receive fails and receivedUdp reports a normal end because
      // of the flag.
      impl->receiveUdp();
    });
  } else {
    asio::co_spawn(d.strand, d.serveTcp(), [done](std::exception_ptr ep, error_code ec) {
      if (ep) {
        net::logEscaped(ep);
        ec = asio::error::fault;
      }
      done->set_value(ec);
    });
  }
  // Blocks until the loop ends, so Serve must not be called on an I/O thread, which the loop needs
  // to run.
  error_code ec = fut.get();
  if (ec && !d.shutdown) return base::fail("serve " + d.s.net + " " + d.boundAddr + ": " + ec.message());
  return {};
}

void Server::Close() {
  auto& d = *impl_;
  d.beginShutdown();
  std::shared_future<void> closed;
  {
    std::lock_guard lk(d.mu);
    // Copied under mu and waited for outside it, so that the wait does not hold up queries that
    // need mu to end.
    closed = d.closed;
  }
  // On an I/O thread the close may be queued behind this very call.
  if (closed.valid() && !net::OnIoThread()) closed.wait();
}

base::Status Server::Shutdown(milliseconds limit) {
  auto& d = *impl_;
  d.beginShutdown();
  std::unique_lock lk(d.mu);
  // The wait releases mu, which end() needs for its notify. When limit passes, the handlers go on
  // running.
  if (!d.cv.wait_for(lk, limit, [&] { return d.inflight == 0; })) return base::fail("context deadline exceeded");
  return {};
}

}  // namespace dns

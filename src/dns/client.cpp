/*
 * Sends DNS queries over UDP, TCP or TLS, as settings.net says, and returns the answer or an error
 * inside an ExchangeReply. Exchange blocks its caller while the coroutine exchangeWire does the
 * work; startExchange reports through a callback instead. UDP queries run in an UdpExchange on a
 * socket borrowed from a pool, TCP opens a connection per query, and TLS queries share the
 * connections of a DotPool. Each UdpExchange changes its state on one strand and needs no lock, so
 * its start and cancel must run there too.
 */
#include "dns/client.h"

#include <algorithm>
#include <future>

#include "base/crash.h"
#include "dns/client_detail.h"
#include "dns/errors.h"

namespace dns {

using namespace std::chrono;
using detail::HostPort;

// Never fails itself: if the roots cannot be loaded or the context cannot be built, the reason is
// kept in tlsError and exchangeWire returns it for each query.
Client::Client(ClientSettings settings, net::RuntimePtr runtime) : impl_(std::make_shared<Impl>()) {
  impl_->settings = std::move(settings);
  impl_->runtime = std::move(runtime);
  if (impl_->settings.net == "tcp-tls") {
    // A server's end without close-notify stays an error ("stream truncated").
    crypto::TlsOptions opts;
    opts.eofWithoutCloseNotifyEnds = false;
    // Its few connections carry a record or two per query.
    opts.keepRecordBuffers = true;
    std::vector<crypto::X509Ptr> roots;
    // Only a placeholder, since each of the three branches below assigns ctx.
    base::Result<crypto::TlsContextPtr> ctx = base::fail("");
    if (impl_->settings.tlsCaFile.empty()) {
      // Without a CA file OpenSSL's default roots are used; with one, only the certificates in
      // that file are trusted.
      opts.systemVerifyPaths = true;
      ctx = crypto::makeClientContext(roots, nullptr, opts);
    } else if (auto r = crypto::loadPemCertificates(impl_->settings.tlsCaFile)) {
      ctx = crypto::makeClientContext(*r, nullptr, opts);
    } else {
      ctx = std::unexpected(r.error());
    }
    if (ctx) {
      impl_->tls = *ctx;
      const auto& st = impl_->settings;
      detail::DotPool::Limits limits;
      limits.dialTimeout = st.dialTimeout;
      limits.readTimeout = st.readTimeout;
      limits.writeTimeout = st.writeTimeout;
      // DNS ids have 16 bits, which bounds the queries one connection can tell apart: a setting of
      // 100000 becomes 65535. Zero keeps the default of Limits, as it does for the connections
      // below.
      if (st.tlsMaxInFlight > 0) limits.maxInFlight = std::min<size_t>(st.tlsMaxInFlight, 0xFFFF);
      if (st.tlsMaxConnections > 0) limits.maxConnections = st.tlsMaxConnections;
      limits.tlsServerName = st.tlsServerName;
      impl_->dot = std::make_shared<detail::DotPool>(impl_->runtime->context(), std::move(limits), impl_->tls);
    } else
      impl_->tlsError = base::Error("tls: loading root certificates failed: " + ctx.error().text());
  }
}

// Exchanges still running hold their own shared_ptr to Impl, so they can outlast the Client.
Client::~Client() = default;

const ClientSettings& Client::settings() const { return impl_->settings; }

// Blocks until the coroutine has delivered. It must not be called on the runtime's own threads: if
// all of them wait here, none is left to run the coroutine.
ExchangeReply Client::Exchange(const Message& req, const std::string& address, const base::Signal* cancel) const {
  auto wire = std::make_shared<Bytes>();
  if (auto e = Pack(req, *wire)) {
    ExchangeReply r;
    r.err = base::Error("pack request: " + e->text);
    return r;
  }
  auto done = std::make_shared<std::promise<ExchangeReply>>();
  auto fut = done->get_future();
  auto strand = asio::make_strand(impl_->runtime->context());
  std::optional<base::Signal> sig;
  if (cancel) sig = *cancel;
  const RR* opt = req.IsEdns0();
  asio::co_spawn(strand, detail::exchangeWire(impl_, wire, req.hdr.id, address, sig, opt ? opt->udpSize() : 0),
                 [done](std::exception_ptr ep, ExchangeReply r) {
                   // An exception becomes an ordinary error reply, because the promise must be
                   // fulfilled in every case or the caller would not get a result.
                   if (ep) {
                     r = ExchangeReply{};
                     r.err = base::Error("exchange failed unexpectedly");
                   }
                   done->set_value(std::move(r));
                 });
  return fut.get();
}

namespace detail {

std::optional<UdpSocketPool::Lease> UdpSocketPool::take(const asio::ip::udp::endpoint& server) {
  auto idle = idle_.lock();
  auto it = idle->find(server);
  if (it == idle->end() || it->second.empty()) return std::nullopt;
  // Takes the socket returned last. The lease leaves the pool entirely, so no other exchange can
  // use the socket meanwhile.
  Lease l = std::move(it->second.back());
  it->second.pop_back();
  return l;
}

void UdpSocketPool::give(const asio::ip::udp::endpoint& server, Lease lease) {
  // A lease that is worn out, or finds the server's list full below, is simply destroyed, and its
  // socket closes with the last reference.
  if (lease.uses >= MaxUses) return;
  auto idle = idle_.lock();
  auto& v = (*idle)[server];
  if (v.size() < MaxIdlePerServer) v.push_back(std::move(lease));
}

namespace {

// Cancels an operation when a time limit passes; records that it did.
class Deadline {
 public:
  template <typename Executor>
  Deadline(const Executor& ex, steady_clock::duration d, std::function<void()> onExpiry)
      : timer_(std::make_shared<asio::steady_timer>(ex)), fired_(std::make_shared<bool>(false)) {
    timer_->expires_after(d);
    // The handler shares fired_ and does not touch the Deadline itself, so it may still run after
    // the Deadline is gone. For the same reason onExpiry must own whatever it uses.
    timer_->async_wait([fired = fired_, onExpiry = std::move(onExpiry)](error_code ec) {
      // Set when the destructor cancelled the timer, meaning the operation ended in time.
      if (ec) return;
      *fired = true;
      onExpiry();
    });
  }
  ~Deadline() { timer_->cancel(); }
  bool fired() const { return *fired_; }

 private:
  std::shared_ptr<asio::steady_timer> timer_;
  std::shared_ptr<bool> fired_;
};

// Lets a closing cancel signal abort the socket operation in progress.
class CancelHook {
 public:
  template <typename Executor>
  CancelHook(const std::optional<base::Signal>& sig, const Executor& ex, std::function<void()> abort)
      : cancelled_(std::make_shared<bool>(false)) {
    if (!sig) return;
    // The signal may be closed on another thread. Posting to ex moves both the flag and the abort
    // to where the operation runs, so the flag needs no lock.
    sub_ = sig->subscribe([ex, abort = std::move(abort), c = cancelled_] {
      asio::post(ex, [abort, c] {
        *c = true;
        abort();
      });
    });
  }
  bool cancelled() const { return *cancelled_; }

 private:
  std::shared_ptr<bool> cancelled_;
  base::Signal::Subscription sub_;
};

base::Error opError(const char* op, const std::string& net, const std::string& addr, const error_code& ec,
                    const Deadline* d, const CancelHook& hook) {
  // An abort makes the socket report "operation aborted", which would hide the cause. So
  // cancellation is asked about first, then the time limit, and ec only when neither applies.
  if (hook.cancelled()) return base::Error(fmt::format("{} {} {}: operation was canceled", op, net, addr));
  if (d && d->fired()) return base::Error(fmt::format("{} {} {}: i/o timeout", op, net, addr), ErrTimeout);
  return base::Error(fmt::format("{} {} {}: {}", op, net, addr, ec.message()));
}

// The first question of an encoded query, as bytes (empty when it has none
// or it does not parse).
std::span<const uint8_t> firstQuestion(std::span<const uint8_t> wire) {
  // Walks the labels of the name, each a length byte followed by that many characters. For
  // "example.com" the steps are 8 and 4 bytes, then come 1 for the root and 4 for type and class:
  // 17 in all.
  auto wh = UnpackHeader(wire);
  if (!wh || wh->qdcount == 0) return {};
  size_t off = HeaderSize;
  while (off < wire.size() && wire[off] != 0) {
    if (wire[off] > 63) return {};  // compressed or unknown label type
    off += size_t(wire[off]) + 1;
  }
  off += 1 + 4;
  // The name or the fields after it run past the end, so there is no whole question to compare.
  if (off > wire.size()) return {};
  return wire.subspan(HeaderSize, off - HeaderSize);
}

// A UDP socket serves several exchanges, so a late answer to an earlier
// query with the same id may be waiting in it: there an answer must repeat
// the question too (when it carries one).
bool answerMatches(std::span<const uint8_t> b, uint16_t id, std::span<const uint8_t> question = {}) {
  // The id must agree and the response bit must be set. The question is compared byte for byte, so
  // a change of letter case in the echoed name counts as a mismatch.
  auto wh = UnpackHeader(b);
  if (!wh || wh->hdr.id != id || !wh->hdr.response) return false;
  if (question.empty() || wh->qdcount == 0) return true;
  return b.size() >= HeaderSize + question.size() &&
         std::equal(question.begin(), question.end(), b.begin() + HeaderSize);
}

void decodeInto(std::span<const uint8_t> b, ExchangeReply& rep) {
  Message m;
  auto e = Unpack(b, m);
  // A failed decode still hands over the message as far as it was filled, next to the error, but
  // without the raw bytes. Those are copied because b views a buffer that its owner reuses.
  if (e) rep.err = base::Error("dns: " + e->text);
  else m.wire = std::make_shared<const Bytes>(b.begin(), b.end());
  rep.msg = std::move(m);
}

// The request's own EDNS0 size, if larger, decides.
size_t udpBufferSize(const ClientSettings& s, uint16_t requestUdpSize) {
  // Settings of 1232 and a request announcing 4096 give 4096, within the two limits. A request
  // without EDNS0 passes 0 and so has no influence.
  size_t size = std::max<size_t>({MinMsgSize, s.udpSize, requestUdpSize});
  return std::min(size, MaxMsgSize);
}

asio::awaitable<std::optional<asio::ip::address>> resolveHost(const std::string& host) {
  // An IP literal needs no lookup. For a name, the first address found is the only one tried.
  if (auto ip = parseIp(host)) co_return ip;
  asio::ip::udp::resolver res(co_await asio::this_coro::executor);
  error_code ec;
  auto results = co_await res.async_resolve(host, "", asio::redirect_error(asio::use_awaitable, ec));
  if (ec || results.empty()) co_return std::nullopt;
  co_return results.begin()->endpoint().address();
}

// The coroutine form of an UdpExchange.
asio::awaitable<ExchangeReply> udpExchange(std::shared_ptr<Client::Impl> c, std::shared_ptr<const Bytes> wire,
                                           uint16_t id, std::string address, asio::ip::udp::endpoint ep,
                                           std::optional<base::Signal> cancel, uint16_t requestUdpSize) {
  Strand strand = asio::make_strand(c->runtime->context());
  std::optional<base::Signal::Subscription> sub;
  auto init = [&](auto handler) {
    // The coroutine's handler can only be moved, while the callback is stored in a copyable
    // function, so both share it through a pointer.
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    auto op = std::make_shared<UdpExchange>(c, wire, id, address, ep, requestUdpSize, strand, [h](ExchangeReply r) {
      auto ex = asio::get_associated_executor(*h);
      // Posted to the coroutine's own executor, so that it does not resume on the strand of the
      // UDP operation.
      asio::post(ex, [h, r = std::move(r)]() mutable { (*h)(std::move(r)); });
    });
    asio::dispatch(strand, [op] { op->start(); });
    if (cancel)
      sub = cancel->subscribe([strand, weak = std::weak_ptr<UdpExchange>(op)] {
        asio::post(strand, [weak] {
          if (auto o = weak.lock()) o->cancel();
        });
      });
  };
  ExchangeReply rep =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(ExchangeReply)>(init, asio::use_awaitable);
  co_return rep;
}

// Sends one query on a connected stream and reads until its answer arrives. The abort function
// must make the pending operation on the stream end, since both time limits and cancellation rely
// on it.
template <typename Stream>
asio::awaitable<ExchangeReply> streamExchange(Stream& stream, std::function<void()> abort,
                                              std::shared_ptr<Client::Impl> c, std::shared_ptr<const Bytes> wire,
                                              uint16_t id, const std::string& address, const CancelHook& hook,
                                              steady_clock::time_point t0) {
  auto ex = co_await asio::this_coro::executor;
  const auto& s = c->settings;
  const std::string& net = s.net;
  ExchangeReply rep;
  error_code ec;
  // The length prefix has two bytes and cannot express more than 65535.
  if (wire->size() > 0xFFFF) {
    rep.err = base::Error("dns: message too large");
    co_return rep;
  }
  Bytes frame;
  frame.reserve(wire->size() + 2);
  // High byte first: a query of 300 bytes is preceded by 1 and 44. Prefix and message go out in a
  // single buffer.
  frame.push_back(static_cast<uint8_t>(wire->size() >> 8));
  frame.push_back(static_cast<uint8_t>(wire->size()));
  frame.insert(frame.end(), wire->begin(), wire->end());
  {
    Deadline d(ex, s.writeTimeout, abort);
    co_await asio::async_write(stream, asio::buffer(frame), asio::redirect_error(asio::use_awaitable, ec));
    // The flag is tested as well as ec, because the write may have completed just as the limit
    // passed. Leaving this block cancels the timer before reading starts.
    if (ec || d.fired()) {
      rep.err = opError("write", net, address, ec, &d, hook);
      co_return rep;
    }
  }
  // A fixed end for all rounds of the loop, so skipped messages do not extend the wait. With a
  // limit of 5 s, a foreign message after 2 s leaves 3 s.
  auto until = steady_clock::now() + s.readTimeout;
  while (true) {
    Deadline d(ex, until - steady_clock::now(), abort);
    uint8_t lenBuf[2];
    co_await asio::async_read(stream, asio::buffer(lenBuf), asio::redirect_error(asio::use_awaitable, ec));
    Bytes body;
    if (!ec && !d.fired()) {
      // The shift binds tighter than the or: bytes 1 and 44 give 256 + 44 = 300.
      body.resize(size_t(lenBuf[0]) << 8 | lenBuf[1]);
      co_await asio::async_read(stream, asio::buffer(body), asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec || d.fired()) {
      rep.err = opError("read", net, address, ec, &d, hook);
      rep.rtt = steady_clock::now() - t0;
      co_return rep;
    }
    // The body has been read completely, so the stream stands at the next length prefix. No
    // question is compared, as this connection has carried no other query.
    if (!answerMatches(body, id)) continue;
    rep.rtt = steady_clock::now() - t0;
    decodeInto(body, rep);
    co_return rep;
  }
}

}  // namespace

// Carries out one query on whichever transport the settings name. Expected failures come back in
// rep.err and are not thrown. For plain TCP the round trip time starts here, and so includes
// lookup and connect; UDP starts its own clock in UdpExchange::start.
asio::awaitable<ExchangeReply> exchangeWire(std::shared_ptr<Client::Impl> c, std::shared_ptr<const Bytes> wire,
                                            uint16_t id, std::string address, std::optional<base::Signal> cancel,
                                            uint16_t requestUdpSize) {
  auto t0 = steady_clock::now();
  const auto& s = c->settings;
  ExchangeReply rep;
  if (cancel && cancel->closed()) {
    rep.err = base::Error("dial " + s.net + " " + address + ": operation was canceled");
    co_return rep;
  }
  auto hp = splitHostPort(address);
  if (!hp) {
    rep.err = base::Error("address " + address + ": missing port in address");
    co_return rep;
  }
  auto ip = co_await resolveHost(hp->host);
  if (!ip) {
    rep.err = base::Error("dial " + s.net + " " + address + ": no such host");
    co_return rep;
  }
  if (s.net == "udp") {
    rep = co_await udpExchange(c, wire, id, address, asio::ip::udp::endpoint(*ip, hp->port), cancel, requestUdpSize);
    co_return rep;
  }
  if (s.net != "tcp" && s.net != "tcp-tls") {
    rep.err = base::Error("dial " + s.net + ": unknown network " + s.net);
    co_return rep;
  }
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::endpoint ep(*ip, hp->port);
  error_code ec;
  if (s.net == "tcp") {
    auto sock = std::make_shared<asio::ip::tcp::socket>(ex);
    // Holds the socket by shared_ptr, because a timer or cancel handler may run after this
    // coroutine has ended.
    auto abort = [sock] {
      error_code ignored;
      sock->cancel(ignored);
    };
    // Declared outside the dial block so that it covers the connect as well as the exchange that
    // follows.
    CancelHook hook(cancel, ex, abort);
    {
      Deadline d(ex, s.dialTimeout, abort);
      co_await sock->async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || d.fired()) {
        rep.err = opError("dial", "tcp", address, ec, &d, hook);
        co_return rep;
      }
    }
    // Avoids delaying small writes. It affects speed only, so a failure is ignored, and ec is
    // overwritten by the next operation.
    sock->set_option(asio::ip::tcp::no_delay(true), ec);
    co_return co_await streamExchange(*sock, abort, c, wire, id, address, hook, t0);
  }
  // tcp-tls
  if (c->tlsError) {
    rep.err = *c->tlsError;
    co_return rep;
  }
  std::function<void()> cancelOp;
  std::optional<base::Signal::Subscription> sub;
  auto init = [&](auto handler) {
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    // The pool posts the result to `ex`, the coroutine's own strand.
    cancelOp = c->dot->exchange(address, ep, wire, id, ex, [h](ExchangeReply r) { (*h)(std::move(r)); });
    if (cancel) sub = cancel->subscribe([cancelOp] { cancelOp(); });
  };
  rep = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(ExchangeReply)>(init, asio::use_awaitable);
  co_return rep;
}

// Starts no I/O, because shared_from_this works only once a shared_ptr owns the object. The
// initialisers of bufSize_ and the timers read c_, so c_ has to be declared before them in the
// class.
UdpExchange::UdpExchange(std::shared_ptr<Client::Impl> client, std::shared_ptr<const Bytes> wire, uint16_t id,
                         std::string address, asio::ip::udp::endpoint server, uint16_t requestUdpSize, Strand strand,
                         ExchangeDone done)
    : c_(std::move(client)), wire_(std::move(wire)), id_(id), address_(std::move(address)), server_(server),
      bufSize_(udpBufferSize(c_->settings, requestUdpSize)), strand_(std::move(strand)), done_(std::move(done)),
      writeTimer_(c_->runtime->context()), readTimer_(c_->runtime->context()) {}

void UdpExchange::start() {
  t0_ = steady_clock::now();
  error_code ec;
  if (auto pooled = c_->udpSockets.take(server_)) {
    lease_ = std::move(*pooled);
  } else {
    lease_.sock = std::make_shared<asio::ip::udp::socket>(c_->runtime->context());
    lease_.sock->open(server_.protocol(), ec);
    if (!ec) lease_.sock->non_blocking(true, ec);
    // On a connected UDP socket the system delivers only datagrams from this server's address and
    // port.
    if (!ec) lease_.sock->connect(server_, ec);
    if (ec) return fail("dial", ec, false);
  }
  // A datagram socket rarely has to wait for room; try at once.
  lease_.sock->send(asio::buffer(*wire_), 0, ec);
  // These two codes mean the send buffer is full, and only then is the asynchronous path with its
  // timer needed. Any other outcome is settled at once.
  if (ec != asio::error::would_block && ec != asio::error::try_again) {
    if (ec) return fail("write", ec, false);
    return startRead();
  }
  auto self = shared_from_this();
  writeTimer_.expires_after(c_->settings.writeTimeout);
  writeTimer_.async_wait(asio::bind_executor(strand_, [self](error_code e) {
    // e is set when the timer was cancelled. finished_ covers a handler that was already queued
    // when the exchange ended.
    if (e || self->finished_) return;
    self->writeTimedOut_ = true;
    self->abortIo();
  }));
  lease_.sock->async_send(asio::buffer(*wire_), asio::bind_executor(strand_, [self](error_code e, size_t) {
    self->writeTimer_.cancel();
    // The flags count even when e is clear, as the send may have succeeded just before the timeout
    // or the cancel.
    if (e || self->writeTimedOut_ || self->cancelled_) return self->fail("write", e, self->writeTimedOut_);
    self->startRead();
  }));
}

void UdpExchange::startRead() {
  // A pooled lease brings its buffer along, so it grows only when this exchange needs more. It may
  // then be larger than bufSize_, which is why receive passes the size explicitly.
  if (lease_.buf.size() < bufSize_) lease_.buf.resize(bufSize_);
  auto self = shared_from_this();
  // Set once for the whole wait: receive may call itself for skipped datagrams, but does not
  // restart this timer.
  readTimer_.expires_after(c_->settings.readTimeout);
  readTimer_.async_wait(asio::bind_executor(strand_, [self](error_code e) {
    if (e || self->finished_) return;
    self->readTimedOut_ = true;
    self->abortIo();
  }));
  receive();
}

void UdpExchange::receive() {
  auto self = shared_from_this();
  lease_.sock->async_receive(asio::buffer(lease_.buf.data(), bufSize_),
                             asio::bind_executor(strand_, [self](error_code e, size_t n) {
                               if (e || self->readTimedOut_ || self->cancelled_)
                                 return self->fail("read", e, self->readTimedOut_);
                               std::span<const uint8_t> got(self->lease_.buf.data(), n);
                               // Stray, late or spoofed datagrams are skipped.
                               if (!answerMatches(got, self->id_, firstQuestion(*self->wire_))) return self->receive();
                               self->readTimer_.cancel();
                               ExchangeReply rep;
                               rep.rtt = steady_clock::now() - self->t0_;
                               // Must come before the lease is given back, since got points into
                               // its buffer. The socket returns to the pool before complete, so a
                               // query started from the callback can already reuse it.
                               decodeInto(got, rep);
                               ++self->lease_.uses;
                               self->c_->udpSockets.give(self->server_, std::move(self->lease_));
                               self->complete(std::move(rep));
                             }));
}

// Only marks the exchange and aborts its I/O. The pending handler then sees the mark and calls
// fail, so the callback is invoked from one place.
void UdpExchange::cancel() {
  if (finished_) return;
  cancelled_ = true;
  abortIo();
}

void UdpExchange::abortIo() {
  error_code ignored;
  // The socket is gone after fail or once the lease went back to the pool.
  if (lease_.sock) lease_.sock->cancel(ignored);
}

void UdpExchange::fail(const char* op, const error_code& ec, bool timedOut) {
  readTimer_.cancel();
  writeTimer_.cancel();
  lease_.sock.reset();  // never back to the pool: an answer may still come
  ExchangeReply rep;
  if (cancelled_) rep.err = base::Error(fmt::format("{} udp {}: operation was canceled", op, address_));
  else if (timedOut) rep.err = base::Error(fmt::format("{} udp {}: i/o timeout", op, address_), ErrTimeout);
  else rep.err = base::Error(fmt::format("{} udp {}: {}", op, address_, ec.message()));
  // Only a failed read has a query behind it that was sent, so only then is the time reported.
  if (std::string_view(op) == "read") rep.rtt = steady_clock::now() - t0_;
  complete(std::move(rep));
}

void UdpExchange::complete(ExchangeReply r) {
  finished_ = true;
  // Moved out before the call, so that whatever the callback captured is released when it returns,
  // even if a queued timer handler still holds this object.
  auto done = std::move(done_);
  done_ = nullptr;
  done(std::move(r));
}

// Starts a query without blocking and returns a function that cancels it. IP literals over UDP or
// TLS take a direct path without a coroutine; names, malformed addresses, plain TCP and a TLS
// client without a pool go through exchangeWire, which also words their errors.
std::function<void()> startExchange(std::shared_ptr<Client::Impl> client, std::shared_ptr<const Bytes> wire,
                                    uint16_t id, const std::string& address, uint16_t requestUdpSize, Strand strand,
                                    ExchangeDone done) {
  if (client->settings.net == "udp") {
    auto hp = splitHostPort(address);
    std::optional<asio::ip::address> ip;
    if (hp) ip = parseIp(hp->host);
    if (ip) {
      auto op = std::make_shared<UdpExchange>(std::move(client), std::move(wire), id, address,
                                              asio::ip::udp::endpoint(*ip, hp->port), requestUdpSize, strand,
                                              std::move(done));
      // Runs directly, so the caller must already be on strand, and likewise when it calls the
      // returned function. If opening or sending fails at once, done is called before this
      // function returns.
      op->start();
      return [op] { op->cancel(); };
    }
  }
  if (client->settings.net == "tcp-tls" && client->dot) {
    auto hp = splitHostPort(address);
    std::optional<asio::ip::address> ip;
    if (hp) ip = parseIp(hp->host);
    if (ip)
      return client->dot->exchange(address, asio::ip::tcp::endpoint(*ip, hp->port), std::move(wire), id, strand,
                                   std::move(done));
  }
  base::CancelSource cancel;
  asio::co_spawn(strand, exchangeWire(std::move(client), std::move(wire), id, address, cancel.token(), requestUdpSize),
                 [done = std::move(done)](std::exception_ptr ep, ExchangeReply r) {
                   // Expected errors arrive in r, so an exception here goes to panicCrashFatal and
                   // not to the callback, unlike in Client::Exchange.
                   if (ep) base::panicCrashFatal([&] { std::rethrow_exception(ep); });
                   done(std::move(r));
                 });
  return [cancel] { cancel.cancel(); };
}

}  // namespace detail
}  // namespace dns

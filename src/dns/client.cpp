#include "dns/client.h"

#include <algorithm>
#include <future>

#include "dns/client_detail.h"
#include "dns/errors.h"

namespace dns {

using namespace std::chrono;
using detail::HostPort;

Client::Client(ClientSettings settings, IoRuntimePtr runtime) : impl_(std::make_shared<Impl>()) {
  impl_->settings = std::move(settings);
  impl_->runtime = runtime ? std::move(runtime) : IoRuntime::Default();
  if (impl_->settings.net == "tcp-tls") {
    impl_->tls.emplace(asio::ssl::context::tls_client);
    error_code ec;
    if (impl_->settings.tlsCaFile.empty()) impl_->tls->set_default_verify_paths(ec);
    else impl_->tls->load_verify_file(impl_->settings.tlsCaFile, ec);
    if (ec) impl_->tlsError = base::Error("tls: loading root certificates failed: " + ec.message());
    impl_->tls->set_verify_mode(asio::ssl::verify_peer);
  }
}

Client::~Client() = default;

const ClientSettings& Client::settings() const { return impl_->settings; }

ExchangeReply Client::Exchange(const Message& req, const std::string& address, const base::Signal* cancel) const {
  auto wire = std::make_shared<Bytes>();
  if (auto e = Pack(req, *wire)) {
    ExchangeReply r;
    r.err = base::Error("pack request: " + e->text);
    return r;
  }
  auto done = std::make_shared<std::promise<ExchangeReply>>();
  auto fut = done->get_future();
  auto strand = asio::make_strand(impl_->runtime->impl().ioc);
  std::optional<base::Signal> sig;
  if (cancel) sig = *cancel;
  const RR* opt = req.IsEdns0();
  asio::co_spawn(strand, detail::exchangeWire(impl_, wire, req.hdr.id, address, sig, opt ? opt->udpSize() : 0),
                 [done](std::exception_ptr ep, ExchangeReply r) {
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
  std::lock_guard lk(mu_);
  auto it = idle_.find(server);
  if (it == idle_.end() || it->second.empty()) return std::nullopt;
  Lease l = std::move(it->second.back());
  it->second.pop_back();
  return l;
}

void UdpSocketPool::give(const asio::ip::udp::endpoint& server, Lease lease) {
  if (lease.uses >= MaxUses) return;
  std::lock_guard lk(mu_);
  auto& v = idle_[server];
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
    timer_->async_wait([fired = fired_, onExpiry = std::move(onExpiry)](error_code ec) {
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
  if (hook.cancelled()) return base::Error(fmt::format("{} {} {}: operation was canceled", op, net, addr));
  if (d && d->fired()) return base::Error(fmt::format("{} {} {}: i/o timeout", op, net, addr), ErrTimeout);
  return base::Error(fmt::format("{} {} {}: {}", op, net, addr, ec.message()));
}

// The first question of an encoded query, as bytes (empty when it has none
// or it does not parse).
std::span<const uint8_t> firstQuestion(std::span<const uint8_t> wire) {
  auto wh = UnpackHeader(wire);
  if (!wh || wh->qdcount == 0) return {};
  size_t off = HeaderSize;
  while (off < wire.size() && wire[off] != 0) {
    if (wire[off] > 63) return {};  // compressed or unknown label type
    off += size_t(wire[off]) + 1;
  }
  off += 1 + 4;
  if (off > wire.size()) return {};
  return wire.subspan(HeaderSize, off - HeaderSize);
}

// A UDP socket serves several exchanges, so a late answer to an earlier
// query with the same id may be waiting in it: there an answer must repeat
// the question too (when it carries one).
bool answerMatches(std::span<const uint8_t> b, uint16_t id, std::span<const uint8_t> question = {}) {
  auto wh = UnpackHeader(b);
  if (!wh || wh->hdr.id != id || !wh->hdr.response) return false;
  if (question.empty() || wh->qdcount == 0) return true;
  return b.size() >= HeaderSize + question.size() &&
         std::equal(question.begin(), question.end(), b.begin() + HeaderSize);
}

void decodeInto(std::span<const uint8_t> b, ExchangeReply& rep) {
  Message m;
  auto e = Unpack(b, m);
  if (e) rep.err = base::Error("dns: " + e->text);
  else m.wire = std::make_shared<const Bytes>(b.begin(), b.end());
  rep.msg = std::move(m);
}

// The request's own EDNS0 size, if larger, decides.
size_t udpBufferSize(const ClientSettings& s, uint16_t requestUdpSize) {
  size_t size = std::max<size_t>({MinMsgSize, s.udpSize, requestUdpSize});
  return std::min(size, MaxMsgSize);
}

asio::awaitable<std::optional<asio::ip::address>> resolveHost(const std::string& host) {
  if (auto ip = parseIp(host)) co_return ip;
  asio::ip::udp::resolver res(co_await asio::this_coro::executor);
  error_code ec;
  auto results = co_await res.async_resolve(host, "", asio::redirect_error(asio::use_awaitable, ec));
  if (ec || results.empty()) co_return std::nullopt;
  co_return results.begin()->endpoint().address();
}

asio::awaitable<ExchangeReply> udpExchange(std::shared_ptr<Client::Impl> c, std::shared_ptr<const Bytes> wire,
                                           uint16_t id, std::string address, asio::ip::udp::endpoint ep,
                                           std::optional<base::Signal> cancel, steady_clock::time_point t0,
                                           uint16_t requestUdpSize) {
  auto ex = co_await asio::this_coro::executor;
  const auto& s = c->settings;
  ExchangeReply rep;
  error_code ec;
  auto lease = c->udpSockets.take(ep);
  if (!lease) {
    lease.emplace();
    lease->sock = std::make_shared<asio::ip::udp::socket>(ex);
    lease->sock->open(ep.protocol(), ec);
    if (!ec) lease->sock->non_blocking(true, ec);
    if (!ec) lease->sock->connect(ep, ec);
  }
  auto sock = lease->sock;
  // Pending time-out and cancel handlers run on this strand after the
  // exchange; they must not touch the socket once it is back in the pool.
  auto armed = std::make_shared<bool>(true);
  auto abort = [sock, armed] {
    if (!*armed) return;
    error_code ignored;
    sock->cancel(ignored);
  };
  CancelHook hook(cancel, ex, abort);
  if (ec) {
    rep.err = opError("dial", "udp", address, ec, nullptr, hook);
    co_return rep;
  }
  if (hook.cancelled() || (cancel && cancel->closed())) {
    rep.err = base::Error("dial udp " + address + ": operation was canceled");
    co_return rep;
  }
  // A datagram socket rarely has to wait for room; try at once.
  sock->send(asio::buffer(*wire), 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    Deadline d(ex, s.writeTimeout, abort);
    co_await sock->async_send(asio::buffer(*wire), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || d.fired()) {
      rep.err = opError("write", "udp", address, ec, &d, hook);
      co_return rep;
    }
  } else if (ec) {
    rep.err = opError("write", "udp", address, ec, nullptr, hook);
    co_return rep;
  }
  const auto question = firstQuestion(*wire);
  Bytes& buf = lease->buf;
  const size_t bufSize = udpBufferSize(s, requestUdpSize);
  if (buf.size() < bufSize) buf.resize(bufSize);
  auto until = steady_clock::now() + s.readTimeout;
  while (true) {
    Deadline d(ex, until - steady_clock::now(), abort);
    size_t n = co_await sock->async_receive(asio::buffer(buf.data(), bufSize),
                                            asio::redirect_error(asio::use_awaitable, ec));
    if (ec || d.fired()) {
      rep.err = opError("read", "udp", address, ec, &d, hook);
      rep.rtt = steady_clock::now() - t0;
      co_return rep;
    }
    std::span<const uint8_t> got(buf.data(), n);
    if (!answerMatches(got, id, question)) continue;  // stray, late or spoofed datagram
    rep.rtt = steady_clock::now() - t0;
    decodeInto(got, rep);
    *armed = false;
    ++lease->uses;
    c->udpSockets.give(ep, std::move(*lease));
    co_return rep;
  }
}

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
  if (wire->size() > 0xFFFF) {
    rep.err = base::Error("dns: message too large");
    co_return rep;
  }
  Bytes frame;
  frame.reserve(wire->size() + 2);
  frame.push_back(static_cast<uint8_t>(wire->size() >> 8));
  frame.push_back(static_cast<uint8_t>(wire->size()));
  frame.insert(frame.end(), wire->begin(), wire->end());
  {
    Deadline d(ex, s.writeTimeout, abort);
    co_await asio::async_write(stream, asio::buffer(frame), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || d.fired()) {
      rep.err = opError("write", net, address, ec, &d, hook);
      co_return rep;
    }
  }
  auto until = steady_clock::now() + s.readTimeout;
  while (true) {
    Deadline d(ex, until - steady_clock::now(), abort);
    uint8_t lenBuf[2];
    co_await asio::async_read(stream, asio::buffer(lenBuf), asio::redirect_error(asio::use_awaitable, ec));
    Bytes body;
    if (!ec && !d.fired()) {
      body.resize(size_t(lenBuf[0]) << 8 | lenBuf[1]);
      co_await asio::async_read(stream, asio::buffer(body), asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec || d.fired()) {
      rep.err = opError("read", net, address, ec, &d, hook);
      rep.rtt = steady_clock::now() - t0;
      co_return rep;
    }
    if (!answerMatches(body, id)) continue;
    rep.rtt = steady_clock::now() - t0;
    decodeInto(body, rep);
    co_return rep;
  }
}

}  // namespace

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
    co_return co_await udpExchange(c, wire, id, address, asio::ip::udp::endpoint(*ip, hp->port), cancel, t0,
                                   requestUdpSize);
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
    auto abort = [sock] {
      error_code ignored;
      sock->cancel(ignored);
    };
    CancelHook hook(cancel, ex, abort);
    {
      Deadline d(ex, s.dialTimeout, abort);
      co_await sock->async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || d.fired()) {
        rep.err = opError("dial", "tcp", address, ec, &d, hook);
        co_return rep;
      }
    }
    sock->set_option(asio::ip::tcp::no_delay(true), ec);
    co_return co_await streamExchange(*sock, abort, c, wire, id, address, hook, t0);
  }
  // tcp-tls
  if (c->tlsError) {
    rep.err = *c->tlsError;
    co_return rep;
  }
  using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;
  auto stream = std::make_shared<TlsStream>(ex, *c->tls);
  auto abort = [stream] {
    error_code ignored;
    stream->lowest_layer().cancel(ignored);
  };
  CancelHook hook(cancel, ex, abort);
  std::string serverName = s.tlsServerName.empty() ? hp->host : s.tlsServerName;
  if (!parseIp(serverName)) SSL_set_tlsext_host_name(stream->native_handle(), serverName.c_str());
  stream->set_verify_callback(asio::ssl::host_name_verification(serverName));
  {
    Deadline d(ex, s.dialTimeout, abort);
    co_await stream->lowest_layer().async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && !d.fired())
      co_await stream->async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || d.fired()) {
      rep.err = opError("dial", "tcp-tls", address, ec, &d, hook);
      co_return rep;
    }
  }
  stream->lowest_layer().set_option(asio::ip::tcp::no_delay(true), ec);
  auto result = co_await streamExchange(*stream, abort, c, wire, id, address, hook, t0);
  // Best effort close_notify, bounded.
  {
    Deadline d(ex, milliseconds(200), abort);
    co_await stream->async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return result;
}

}  // namespace detail
}  // namespace dns

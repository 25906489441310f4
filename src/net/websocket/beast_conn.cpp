/*
 * Opens client WebSocket connections over TCP or TLS and runs them on Beast. A dial connects, does
 * the TLS handshake when the URL asks for it, then the WebSocket upgrade, and hands back a
 * connection whose reads and writes go through Beast. Close frames bypass Beast and go straight to
 * the stream underneath, so a shared flag and event keep them from cutting into a message being
 * written. A read deadline is enforced by a background coroutine that closes the socket, which
 * makes pending operations fail. The connection's flags are plain variables, so its calls must not
 * run in parallel.
 */
#include "net/websocket/beast_conn.h"

#include <atomic>
#include <random>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "net/asio_stream.h"
#include "net/tls.h"

namespace net::websocket {
namespace {

namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using asio::redirect_error;
using asio::use_awaitable;

// Atomic because dials on different threads may take an id at the same time.
std::atomic<std::uint64_t> nextConnId{1};

class BeastConn : public Conn, public std::enable_shared_from_this<BeastConn> {
 public:
  BeastConn(const asio::any_io_executor& ex, StreamPtr stream, WallClockPtr clock,
            std::chrono::milliseconds closeWriteLimit, std::size_t readMessageMax)
      : ex_(ex),
        stream_(stream),
        ws_(ex, stream),
        clock_(std::move(clock)),
        closeWriteLimit_(closeWriteLimit),
        writeDone_(ex),
        id_(nextConnId++) {
    ws_.read_message_max(readMessageMax);
    ws_.auto_fragment(false);
    // Beast runs this only while a read is in progress, so pongs go unnoticed when nobody reads.
    // Capturing plain `this` works because `ws_` is a member and goes away with the object.
    ws_.control_callback([this](bws::frame_type kind, beast::string_view payload) {
      if (kind == bws::frame_type::pong && pongFn_) pongFn_(*this, std::string_view(payload.data(), payload.size()));
    });
    // Kept as copies so that describe() does not have to ask a stream that is already closed.
    local_ = stream->localAddress();
    remote_ = stream->remoteAddress();
  }
  ~BeastConn() override { stream_->close(); }

  asio::awaitable<error_code> handshake(const Url& u, const Headers& header) {
    // The headers are captured by value because Beast calls the decorator later, while building
    // the request. set() replaces, so of a repeated name only the last value is sent.
    ws_.set_option(bws::stream_base::decorator([header](bws::request_type& req) {
      for (const auto& [k, v] : header) req.set(k, v);
    }));
    bws::response_type res;
    error_code ec;
    co_await ws_.async_handshake(res, u.hostHeader(), u.target, redirect_error(use_awaitable, ec));
    co_return ec;
  }

  asio::awaitable<error_code> read(MessageType& type, asio::const_buffer& data) override {
    // Drops the previous message, so the `data` of one read is valid only until the next read
    // starts.
    buf_.consume(buf_.size());
    error_code ec;
    co_await ws_.async_read(buf_, redirect_error(use_awaitable, ec));
    // The watchdog's close surfaces as some socket error; the flag turns it into a timeout for the
    // caller.
    if (ec && timedOut_) ec = beast::error::timeout;
    if (ec) co_return ec;
    type = ws_.got_binary() ? MessageType::Binary : MessageType::Text;
    data = buf_.cdata();
    co_return ec;
  }

  // Callers must not overlap writes: this raises `writing_` without waiting for it, and only
  // sendClose() waits. The bytes of `data` must stay valid until the coroutine ends.
  asio::awaitable<error_code> write(MessageType type, asio::const_buffer data) override {
    if (closed_) co_return asio::error::not_connected;
    writing_ = true;
    error_code ec;
    switch (type) {
      case MessageType::Text:
      case MessageType::Binary:
        ws_.binary(type == MessageType::Binary);
        co_await ws_.async_write(data, redirect_error(use_awaitable, ec));
        break;
      case MessageType::Ping:
      case MessageType::Pong: {
        bws::ping_data payload;
        // A control frame carries at most 125 bytes. With 126 the call fails before anything is
        // sent.
        if (data.size() > payload.max_size()) {
          ec = bws::error::bad_control_size;
          break;
        }
        payload.assign(static_cast<const char*>(data.data()), data.size());
        if (type == MessageType::Ping) {
          co_await ws_.async_ping(payload, redirect_error(use_awaitable, ec));
        } else {
          co_await ws_.async_pong(payload, redirect_error(use_awaitable, ec));
        }
        break;
      }
      case MessageType::Close:
        // Close frames go through sendClose(). Breaking out, not returning, still clears
        // `writing_` below.
        ec = asio::error::operation_not_supported;
        break;
    }
    writing_ = false;
    writeDone_.notify();
    if (ec && timedOut_) ec = beast::error::timeout;
    co_return ec;
  }

  // Beast's own close waits for the peer's close; this one only sends the
  // frame (masked, as a client's must be) on the stream below, once no
  // write of Beast's is in flight.
  asio::awaitable<error_code> sendClose(std::uint16_t code, std::string_view reason) override {
    if (closed_) co_return asio::error::not_connected;
    // Limits only the wait for a running write; the send gets its own timer of the same length.
    // With a limit of 5 s the call can take about 10 s.
    const auto until = Clock::now() + closeWriteLimit_;
    while (writing_ && !closed_) {
      bool timedOut = false;
      co_await writeDone_.wait(&timedOut, until - Clock::now());
      if (timedOut || Clock::now() >= until) co_return asio::error::timed_out;
    }
    // closeSocket() also wakes the wait above, so the state is checked again before touching the
    // stream.
    if (closed_) co_return asio::error::not_connected;
    std::string payload;
    // High byte first: code 1000 is 0x03E8 and goes out as 0x03, 0xE8.
    payload.push_back(static_cast<char>(code >> 8));
    payload.push_back(static_cast<char>(code & 0xff));
    // 2 code bytes plus 123 make 125, the largest length that fits the single length byte below.
    // `reason` is read only after the wait, so its characters must outlive it.
    payload.append(reason.substr(0, 123));
    std::string frame;
    frame.push_back(static_cast<char>(0x88));  // FIN, close
    // The top bit marks the payload as masked: an empty reason leaves 2 bytes, giving 0x82.
    frame.push_back(static_cast<char>(0x80 | payload.size()));
    std::uint32_t mask = static_cast<std::uint32_t>(std::random_device{}());
    char key[4] = {static_cast<char>(mask >> 24), static_cast<char>(mask >> 16), static_cast<char>(mask >> 8),
                   static_cast<char>(mask)};
    frame.append(key, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) frame.push_back(static_cast<char>(payload[i] ^ key[i % 4]));

    // Bounded: a stalled peer gets its socket closed.
    auto self = shared_from_this();
    auto timer = std::make_shared<asio::steady_timer>(ex_, closeWriteLimit_);
    timer->async_wait([self](error_code e) {
      if (!e) self->stream_->close();
    });
    writing_ = true;
    IoResult r = co_await writeAll(*stream_, asio::buffer(frame));
    writing_ = false;
    timer->cancel();
    co_return r.ec;
  }

  void closeSocket() override {
    // Makes repeated calls harmless. The flag is set before the wake-ups so that whoever resumes
    // sees the connection as closed.
    if (closed_) return;
    closed_ = true;
    stream_->close();
    if (timer_) timer_->cancel();
    writeDone_.notify();
  }

  void setReadDeadline(TimePoint t) override {
    deadline_ = t;
    // One watchdog serves all deadlines. While it runs, a call only stores the new time, which the
    // watchdog compares when it wakes.
    if (watchdog_ || closed_) return;
    watchdog_ = true;
    if (!timer_) timer_ = clock_->makeTimer(ex_);
    asio::co_spawn(ex_, watch(shared_from_this()), asio::detached);
  }

  void onPong(std::function<void(Conn&, std::string_view)> fn) override { pongFn_ = std::move(fn); }

  std::string describe() const override {
    return fmt::format("{{id:{} local:{} remote:{}}}", id_, local_, remote_);
  }

 private:
  // The `self` parameter keeps the connection alive while this runs, so the destructor cannot run
  // until closeSocket() or an expired deadline ends the loop.
  static asio::awaitable<void> watch(std::shared_ptr<BeastConn> self) {
    while (!self->closed_) {
      // (A co_await inside a condition miscompiles on g++ 12.)
      const bool fired = co_await self->timer_->waitUntil(self->deadline_);
      if (!fired) break;
      if (self->closed_) break;
      // The deadline may have moved during the wait. If it was 10 s and became 20 s, waking at 10
      // s closes nothing and the loop waits again.
      if (self->clock_->now() >= self->deadline_) {
        // Set before closing, so that the read this aborts reports a timeout.
        self->timedOut_ = true;
        self->closeSocket();
        break;
      }
    }
    self->watchdog_ = false;
    co_return;
  }

  asio::any_io_executor ex_;
  // The same stream that `ws_` runs on; sendClose() writes to it directly.
  StreamPtr stream_;
  bws::stream<AsioStream> ws_;
  beast::flat_buffer buf_;
  // Measures read deadlines only; the close limit uses `Clock` and a steady timer.
  WallClockPtr clock_;
  std::chrono::milliseconds closeWriteLimit_;
  std::function<void(Conn&, std::string_view)> pongFn_;
  std::unique_ptr<ClockTimer> timer_;
  TimePoint deadline_{};
  bool watchdog_ = false;
  bool timedOut_ = false;
  bool closed_ = false;
  bool writing_ = false;
  AsyncEvent writeDone_;
  std::uint64_t id_;
  std::string local_, remote_;
};

class BeastDialer : public Dialer {
 public:
  explicit BeastDialer(DialerSettings s) : s_(std::move(s)) {
    // setReadDeadline() dereferences the clock, so it must not be null.
    if (!s_.clock) s_.clock = steadyClock();
  }

  // `url` and `header` are references used after suspension points, so the caller must keep both
  // alive until the dial ends.
  asio::awaitable<base::Result<ConnPtr>> dial(const std::string& url, const Headers& header) override {
    auto u = parseUrl(url);
    if (!u) co_return std::unexpected(u.error());
    auto ex = co_await asio::this_coro::executor;
    const auto start = Clock::now();
    const std::string hostPort = u->hostHeader();
    // Refused before connecting, since TlsStream needs a context to create its session.
    if (u->tls && !s_.tls) co_return base::fail("websocket: no TLS configuration for " + url);

    error_code ec;
    auto tcp = co_await dialTcp(u->host, u->port, s_.handshakeTimeout, std::chrono::seconds(0), ec);
    if (!tcp) co_return base::fail(fmt::format("dial tcp {}: {}", hostPort, ec.message()));
    StreamPtr stream = tcp;
    std::shared_ptr<TlsStream> tls;
    if (u->tls) {
      tls = std::make_shared<TlsStream>(ex, tcp, s_.tls, TlsStream::Role::Client,
                                        s_.serverName.empty() ? u->host : s_.serverName);
      stream = tls;
    }
    // What is left of the time limit covers both handshakes.
    auto left = s_.handshakeTimeout - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    // Shared with the timer's handler, which may still run after this coroutine has returned. It
    // tells a close by the timer from any other failure.
    auto expired = std::make_shared<bool>(false);
    // With a 10 s limit and 3 s spent connecting, 7 s remain. If nothing is left, the timer still
    // gets 1 ms.
    auto timer = std::make_shared<asio::steady_timer>(ex, std::max(left, std::chrono::milliseconds(1)));
    timer->async_wait([stream, expired](error_code e) {
      if (e) return;
      *expired = true;
      stream->close();
    });
    // Cancels on every return path; after a successful dial a live timer would close the
    // connection now owned by the caller.
    struct CancelTimer {
      std::shared_ptr<asio::steady_timer> t;
      ~CancelTimer() { t->cancel(); }
    } cancel{timer};

    if (tls) {
      // TlsStream would also do this on its first write, but running it here gives TLS failures
      // their own message.
      const error_code hs = co_await tls->handshake();
      if (hs) {
        if (*expired) co_return base::fail(fmt::format("tls handshake with {}: i/o timeout", hostPort));
        co_return base::fail(fmt::format("tls handshake with {}: {}", hostPort, hs.message()));
      }
    }
    auto conn = std::make_shared<BeastConn>(ex, stream, s_.clock, s_.closeWriteLimit, s_.readMessageMax);
    const error_code hs = co_await conn->handshake(*u, header);
    if (hs) {
      if (*expired) co_return base::fail(fmt::format("websocket handshake with {}: i/o timeout", hostPort));
      co_return base::fail(fmt::format("websocket handshake with {}: {}", hostPort, hs.message()));
    }
    co_return ConnPtr(conn);
  }

 private:
  DialerSettings s_;
};

}  // namespace

DialerPtr makeDialer(DialerSettings settings) { return std::make_shared<BeastDialer>(std::move(settings)); }

}  // namespace net::websocket

/*
 * Moves bytes between streams and opens TCP connections. TcpStream tries each read and write at
 * once on a non-blocking socket and waits for readiness when it would block; copyStream relies on
 * that split to give its buffer back before it waits for input. Dialling takes addresses from the
 * lookup installed on the runtime's context, else from the system's resolver, with one timer
 * running across resolving and connecting. AsyncEvent turns the cancelling of a timer into a
 * wake-up.
 */
#include "net/stream.h"

#include <cstring>
#include <optional>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "net/name_lookup.h"
#include "net/runtime.h"

namespace net {

namespace {
using asio::redirect_error;
using asio::use_awaitable;
// Buffers a copy moves before it lets other sessions on its thread run.
constexpr unsigned kCopyRoundsPerYield = 16;
}  // namespace

namespace {
// Writes all of `buf`; the stream may still hold its tail.
asio::awaitable<IoResult> writeEach(Stream& s, asio::const_buffer buf) {
  IoResult total;
  while (buf.size() > 0) {
    IoResult r = co_await s.writeSome(buf);
    // Counted before the error check, so a write that fails part-way still reports the bytes that
    // went out.
    total.n += r.n;
    buf += r.n;
    if (r.ec) {
      total.ec = r.ec;
      break;
    }
  }
  co_return total;
}

// Copy buffers not in use, per thread; a few are kept for the next reads.
constexpr std::size_t kSpareCopyBuffers = 4;
thread_local std::vector<std::unique_ptr<char[]>> spareCopyBuffers;

// Lends a copy one buffer at a time from the thread's spare list. The destructor gives it back on
// early returns and exceptions. A coroutine may resume on another thread, so the buffer joins the
// list of the thread that releases it.
class CopyBuffer {
 public:
  CopyBuffer() = default;
  CopyBuffer(const CopyBuffer&) = delete;
  CopyBuffer& operator=(const CopyBuffer&) = delete;
  ~CopyBuffer() { release(); }
  asio::mutable_buffer take() {
    if (!buf_) {
      if (spareCopyBuffers.empty()) {
        buf_ = std::make_unique_for_overwrite<char[]>(kCopyBufferSize);
      } else {
        buf_ = std::move(spareCopyBuffers.back());
        spareCopyBuffers.pop_back();
      }
    }
    return asio::buffer(buf_.get(), kCopyBufferSize);
  }
  void release() {
    // With four spares already kept, the move is skipped and reset() frees the buffer.
    if (buf_ && spareCopyBuffers.size() < kSpareCopyBuffers) spareCopyBuffers.push_back(std::move(buf_));
    buf_.reset();
  }

 private:
  std::unique_ptr<char[]> buf_;
};

// Size of the buffer of a copy whose source cannot try a read.
constexpr std::size_t kOwnCopyBufferSize = 16 * 1024;
}  // namespace

asio::awaitable<IoResult> writeAll(Stream& s, asio::const_buffer buf) {
  IoResult r = co_await writeEach(s, buf);
  if (!r.ec) r.ec = co_await s.flush();
  co_return r;
}

asio::awaitable<CopyResult> copyStream(Stream& dst, Stream& src, std::span<char> buf) {
  CopyResult res;
  for (unsigned round = 1;; ++round) {
    // Rounds 16, 32 and so on queue the coroutine behind handlers already waiting; with both
    // sockets ready, the loop might otherwise not give up the thread.
    if (round % kCopyRoundsPerYield == 0) co_await asio::post(use_awaitable);
    IoResult r = co_await src.readSome(asio::buffer(buf.data(), buf.size()));
    // Bytes are written before the read's error is looked at, so data that arrives together with
    // eof is not lost.
    if (r.n > 0) {
      IoResult w = co_await writeAll(dst, asio::buffer(buf.data(), r.n));
      res.bytes += static_cast<std::int64_t>(w.n);
      if (w.ec) {
        res.ec = w.ec;
        co_return res;
      }
    }
    if (r.ec) {
      if (r.ec != asio::error::eof) res.ec = r.ec;
      co_return res;
    }
  }
}

asio::awaitable<CopyResult> copyStream(Stream& dst, Stream& src) {
  if (!src.canTryRead()) {
    // This buffer stays allocated while readSome waits, so it is 16 KiB rather than the 64 KiB of
    // the shared ones.
    std::vector<char> own(kOwnCopyBufferSize);
    co_return co_await copyStream(dst, src, own);
  }
  CopyResult res;
  CopyBuffer buf;
  for (unsigned round = 1;; ++round) {
    if (round % kCopyRoundsPerYield == 0) co_await asio::post(use_awaitable);
    // The last write's tail goes out before the next read, and no buffer is
    // held while it waits.
    if (error_code ec = co_await dst.flush()) {
      res.ec = ec;
      co_return res;
    }
    asio::mutable_buffer b = buf.take();
    IoResult r = src.tryReadSome(b);
    if (r.ec == asio::error::would_block) {
      buf.release();
      if (error_code ec = co_await src.waitReadable()) {
        res.ec = ec;
        co_return res;
      }
      continue;
    }
    if (r.n > 0) {
      IoResult w = co_await writeEach(dst, asio::buffer(b.data(), r.n));
      // From here another copy on this thread may take the buffer, so `dst` must no longer refer
      // to it.
      buf.release();
      res.bytes += static_cast<std::int64_t>(w.n);
      if (w.ec) {
        res.ec = w.ec;
        co_return res;
      }
    }
    if (r.ec) {
      if (r.ec != asio::error::eof) res.ec = r.ec;
      // No further round will flush the last write's tail, so it happens here. A read error takes
      // precedence over a flush error.
      if (error_code ec = co_await dst.flush(); ec && !res.ec) res.ec = ec;
      co_return res;
    }
  }
}

std::string joinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// ---- TcpStream -------------------------------------------------------------

TcpStream::TcpStream(asio::ip::tcp::socket sock) : sock_(std::move(sock)) {
  local_ = endpointText(true);
  remote_ = endpointText(false);
  // Calls are tried at once and only wait for readiness when the socket has
  // nothing: a queued completion costs a reactor round per call.
  error_code ec;
  if (sock_.is_open()) sock_.non_blocking(true, ec);
}

IoResult TcpStream::tryReadSome(asio::mutable_buffer buf) {
  IoResult r;
  r.n = sock_.read_some(buf, r.ec);
  return r;
}

asio::awaitable<IoResult> TcpStream::readSome(asio::mutable_buffer buf) {
  for (;;) {
    IoResult r = tryReadSome(buf);
    if (r.ec != asio::error::would_block) co_return r;
    // Readiness is only a hint, so the read is tried again after the wait; a failed wait ends the
    // call with no bytes.
    if (error_code ec = co_await waitReadable()) co_return IoResult{0, ec};
  }
}

asio::awaitable<IoResult> TcpStream::writeSome(asio::const_buffer buf) {
  IoResult r;
  for (;;) {
    r.n = sock_.write_some(buf, r.ec);
    if (r.ec != asio::error::would_block) co_return r;
    if (error_code ec = co_await waitWritable()) co_return IoResult{0, ec};
  }
}

asio::awaitable<error_code> TcpStream::waitReadable() {
  error_code ec;
  co_await sock_.async_wait(asio::socket_base::wait_read, redirect_error(use_awaitable, ec));
  co_return ec;
}

asio::awaitable<error_code> TcpStream::waitWritable() {
  error_code ec;
  co_await sock_.async_wait(asio::socket_base::wait_write, redirect_error(use_awaitable, ec));
  co_return ec;
}

error_code TcpStream::closeRead() {
  error_code ec;
  sock_.shutdown(asio::ip::tcp::socket::shutdown_receive, ec);
  return ec;
}

asio::awaitable<error_code> TcpStream::closeWrite() {
  error_code ec;
  sock_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  co_return ec;
}

error_code TcpStream::close() {
  // Must precede the close, since a closed socket can no longer be asked for its endpoints.
  if (local_.empty()) local_ = endpointText(true);
  if (remote_.empty()) remote_ = endpointText(false);
  error_code ec;
  if (sock_.is_open()) sock_.close(ec);
  return ec;
}

std::string TcpStream::endpointText(bool local) const {
  error_code ec;
  auto ep = local ? sock_.local_endpoint(ec) : sock_.remote_endpoint(ec);
  if (ec) return {};
  std::string a = ep.address().to_string();
  return joinHostPort(a, std::to_string(ep.port()));
}

// ---- BufferedStream ----------------------------------------------------------

IoResult BufferedStream::takePending(asio::mutable_buffer buf) {
  // With 10 bytes pending and a 4-byte buffer, three calls give 4, 4 and 2 bytes; the last one
  // frees the string.
  std::size_t n = std::min(buf.size(), pending_.size() - pos_);
  std::memcpy(buf.data(), pending_.data() + pos_, n);
  pos_ += n;
  if (pos_ == pending_.size()) {
    pending_.clear();
    pending_.shrink_to_fit();
    // Reset together with the cleared string; a stale position would make buffered() wrap round to
    // a huge number.
    pos_ = 0;
  }
  return IoResult{n, {}};
}

asio::awaitable<IoResult> BufferedStream::readSome(asio::mutable_buffer buf) {
  if (pos_ < pending_.size()) co_return takePending(buf);
  co_return co_await inner_->readSome(buf);
}

IoResult BufferedStream::tryReadSome(asio::mutable_buffer buf) {
  // While pending bytes remain this does not report would_block, so a copy does not wait on the
  // inner stream with data at hand.
  if (pos_ < pending_.size()) return takePending(buf);
  return inner_->tryReadSome(buf);
}

// ---- dialling --------------------------------------------------------------

namespace {

// The lookup a runtime's context dials with, when one was installed.
class NameLookupService : public asio::execution_context::service {
 public:
  using key_type = NameLookupService;
  static inline asio::execution_context::id id;
  explicit NameLookupService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  NameLookup lookup;
  BlockingPool* pool = nullptr;

 private:
  void shutdown() override {}
};

using LookupTexts = base::Result<std::vector<std::string>>;

// Runs the lookup on the blocking pool and completes on `ex`. A named type,
// not a lambda: g++ 12 mishandles a lambda temporary inside co_await.
struct LookupInitiation {
  NameLookupService* svc;
  asio::any_io_executor ex;
  std::string host;
  template <typename Handler>
  void operator()(Handler&& handler) const {
    // The coroutine's handler can only be moved; behind a shared_ptr, the lambdas that carry it
    // can be copied.
    auto h = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
    svc->pool->post([svc = svc, ex = ex, host = host, h] {
      LookupTexts r = svc->lookup(host);
      // Goes back to the caller's executor, so that the coroutine does not resume on a pool
      // thread.
      asio::post(ex, [h, r = std::move(r)]() mutable { (*h)(std::move(r)); });
    });
  }
};

// The addresses of `host` through the installed lookup, on the blocking
// pool; nothing when none is installed.
asio::awaitable<std::optional<base::Result<std::vector<asio::ip::address>>>> lookupInstalled(
    const asio::any_io_executor& ex, const std::string& host) {
  auto& ctx = asio::query(ex, asio::execution::context);
  // Asked first because use_service would create a missing service, with an empty lookup and a
  // null pool.
  if (!asio::has_service<NameLookupService>(ctx)) co_return std::nullopt;
  LookupInitiation init{&asio::use_service<NameLookupService>(ctx), ex, host};
  asio::use_awaitable_t<> token;
  LookupTexts texts = co_await asio::async_initiate<asio::use_awaitable_t<>, void(LookupTexts)>(init, token);
  // The outer optional is filled even on failure: dialTcp then reports host_not_found and does not
  // fall back to the system's resolver.
  if (!texts) co_return std::optional(base::Result<std::vector<asio::ip::address>>(std::unexpected(texts.error())));
  std::vector<asio::ip::address> out;
  for (const auto& t : *texts) {
    error_code ec;
    auto a = asio::ip::make_address(t, ec);
    // Texts that are not IP addresses are skipped; when none remain, dialTcp reports
    // host_not_found.
    if (!ec) out.push_back(a);
  }
  co_return std::optional(base::Result<std::vector<asio::ip::address>>(std::move(out)));
}

}  // namespace

void setNameLookup(Runtime& rt, NameLookup lookup) {
  // Creates the service on first use, which is what later dials test for. Its fields are set
  // without a lock, so no dial may run meanwhile.
  auto& svc = asio::use_service<NameLookupService>(rt.context());
  svc.lookup = std::move(lookup);
  svc.pool = &rt.blocking();
}

asio::awaitable<std::shared_ptr<TcpStream>> dialTcp(const std::string& host, const std::string& port,
                                                    std::chrono::milliseconds timeout, std::chrono::seconds keepAlive,
                                                    error_code& ec) {
  auto ex = co_await asio::this_coro::executor;
  // Shared with the timer's handler, which may run after this frame is gone.
  struct State {
    explicit State(const asio::any_io_executor& e) : resolver(e), sock(e), timer(e) {}
    asio::ip::tcp::resolver resolver;
    asio::ip::tcp::socket sock;
    asio::steady_timer timer;
    bool expired = false;
  };
  auto st = std::make_shared<State>(ex);
  if (timeout.count() > 0) {
    st->timer.expires_after(timeout);
    st->timer.async_wait([st](error_code e) {
      // An error here means that the timer was cancelled because the dial finished first, so its
      // socket must be left alone.
      if (e) return;
      st->expired = true;
      st->resolver.cancel();
      error_code ignored;
      st->sock.close(ignored);
    });
  }
  ec = {};
  if (auto installed = co_await lookupInstalled(ex, host)) {
    std::vector<asio::ip::tcp::endpoint> endpoints;
    unsigned long portNum = 0;
    try {
      portNum = std::stoul(port);
    } catch (const std::exception&) {
      // One above the highest port, so text such as "http" fails the range check below; this path
      // does not resolve service names.
      portNum = 65536;
    }
    if (!*installed || portNum > 65535) {
      ec = asio::error::host_not_found;
    } else {
      for (const auto& a : **installed) endpoints.emplace_back(a, static_cast<uint16_t>(portNum));
      if (endpoints.empty()) ec = asio::error::host_not_found;
    }
    // The timer cannot interrupt an installed lookup. Without the check of `expired`,
    // async_connect would reopen the closed socket and go on past the timeout.
    if (!ec && !st->expired) co_await asio::async_connect(st->sock, endpoints, redirect_error(use_awaitable, ec));
  } else {
    auto results = co_await st->resolver.async_resolve(host, port, redirect_error(use_awaitable, ec));
    if (!ec && !st->expired) co_await asio::async_connect(st->sock, results, redirect_error(use_awaitable, ec));
  }
  st->timer.cancel();
  // The cancelled step ends with its own error, or none at all, so the flag decides what the
  // caller sees.
  if (st->expired) ec = asio::error::timed_out;
  if (ec) co_return nullptr;
  st->sock.set_option(asio::ip::tcp::no_delay(true), ec);
  if (keepAlive.count() > 0) {
    int on = 1;
    // Serves as both idle time and probe interval: 30 means a first probe after 30 s of silence,
    // then 30 s between unanswered ones.
    int secs = static_cast<int>(keepAlive.count());
    ::setsockopt(st->sock.native_handle(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(st->sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(st->sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }
  // Forgets a failed no_delay: the connection is up and is returned without that option.
  ec = {};
  co_return std::make_shared<TcpStream>(std::move(st->sock));
}

// ---- AsyncEvent --------------------------------------------------------------

asio::awaitable<void> AsyncEvent::wait(bool* timedOut, std::chrono::steady_clock::duration limit) {
  // Now plus the largest duration does not fit in a time_point, so a wait without limit sets the
  // largest one directly.
  if (limit == std::chrono::steady_clock::duration::max())
    timer_.expires_at(std::chrono::steady_clock::time_point::max());
  else
    timer_.expires_after(limit);
  error_code ec;
  co_await timer_.async_wait(redirect_error(use_awaitable, ec));
  // Only a real expiry leaves `ec` empty; notify() and re-arming cancel the wait with an error. A
  // notify with no waiter is not remembered, so callers test their condition before waiting.
  if (timedOut) *timedOut = !ec;
}

}  // namespace net

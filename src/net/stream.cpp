#include "net/stream.h"

#include <cstring>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace net {

namespace {
using asio::redirect_error;
using asio::use_awaitable;
}  // namespace

asio::awaitable<IoResult> writeAll(Stream& s, asio::const_buffer buf) {
  IoResult total;
  while (buf.size() > 0) {
    IoResult r = co_await s.writeSome(buf);
    total.n += r.n;
    buf += r.n;
    if (r.ec) {
      total.ec = r.ec;
      break;
    }
  }
  co_return total;
}

asio::awaitable<CopyResult> copyStream(Stream& dst, Stream& src, std::span<char> buf) {
  CopyResult res;
  for (;;) {
    IoResult r = co_await src.readSome(asio::buffer(buf.data(), buf.size()));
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

std::string joinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// ---- TcpStream -------------------------------------------------------------

asio::awaitable<IoResult> TcpStream::readSome(asio::mutable_buffer buf) {
  IoResult r;
  r.n = co_await sock_.async_read_some(buf, redirect_error(use_awaitable, r.ec));
  co_return r;
}

asio::awaitable<IoResult> TcpStream::writeSome(asio::const_buffer buf) {
  IoResult r;
  r.n = co_await sock_.async_write_some(buf, redirect_error(use_awaitable, r.ec));
  co_return r;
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

asio::awaitable<IoResult> BufferedStream::readSome(asio::mutable_buffer buf) {
  if (pos_ < pending_.size()) {
    std::size_t n = std::min(buf.size(), pending_.size() - pos_);
    std::memcpy(buf.data(), pending_.data() + pos_, n);
    pos_ += n;
    if (pos_ == pending_.size()) {
      pending_.clear();
      pending_.shrink_to_fit();
      pos_ = 0;
    }
    co_return IoResult{n, {}};
  }
  co_return co_await inner_->readSome(buf);
}

// ---- dialling --------------------------------------------------------------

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
      if (e) return;
      st->expired = true;
      st->resolver.cancel();
      error_code ignored;
      st->sock.close(ignored);
    });
  }
  ec = {};
  auto results = co_await st->resolver.async_resolve(host, port, redirect_error(use_awaitable, ec));
  if (!ec && !st->expired) co_await asio::async_connect(st->sock, results, redirect_error(use_awaitable, ec));
  st->timer.cancel();
  if (st->expired) ec = asio::error::timed_out;
  if (ec) co_return nullptr;
  st->sock.set_option(asio::ip::tcp::no_delay(true), ec);
  if (keepAlive.count() > 0) {
    int on = 1;
    int secs = static_cast<int>(keepAlive.count());
    ::setsockopt(st->sock.native_handle(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(st->sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(st->sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }
  ec = {};
  co_return std::make_shared<TcpStream>(std::move(st->sock));
}

// ---- AsyncEvent --------------------------------------------------------------

asio::awaitable<void> AsyncEvent::wait(bool* timedOut, std::chrono::steady_clock::duration limit) {
  if (limit == std::chrono::steady_clock::duration::max())
    timer_.expires_at(std::chrono::steady_clock::time_point::max());
  else
    timer_.expires_after(limit);
  error_code ec;
  co_await timer_.async_wait(redirect_error(use_awaitable, ec));
  if (timedOut) *timedOut = !ec;
}

}  // namespace net

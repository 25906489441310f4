/*
 * Carries byte streams between a front end and a dialled backend, where the front end is an
 * accepted loopback connection or a pair of descriptors wrapped as StdioStream. doTcpProxy listens
 * and spawns doTcpProxyHandleConn per connection, which checks the login and calls doSshProxy;
 * that dials and hands both streams to fuse. doSshConnectProxy does the same through a proxy. fuse
 * relays both directions and passes the end of one on as a half-close. Two families of close
 * helpers exist: the tcp ones skip what they cannot half-close and return log text, the plain ones
 * fall back to a full close.
 */
#include "proxytool/modes/streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "base/crash.h"
#include "base/files.h"
#include "base/log.h"
#include "net/accept.h"
#include "net/relay.h"
#include "net/spawn.h"
#include "net/tls.h"
#include "proxytool/dial/dial.h"
#include "proxytool/login.h"

namespace proxytool {

namespace {
using asio::redirect_error;
using asio::use_awaitable;

}  // namespace

void writeStdout(std::string_view text) { base::writeAll(STDOUT_FILENO, text); }

// ---- StdioStream -----------------------------------------------------------

StdioStream::StdioStream(const asio::any_io_executor& ex, int inFd, int outFd)
    : inFd_(inFd), outFd_(outFd), in_(ex), out_(ex) {
  // A descriptor that cannot be assigned is only logged; its side stays unopened, and reads or
  // writes on it then return invalid_argument with 0 bytes.
  net::error_code ec;
  in_.assign(inFd, ec);
  if (ec) LOG_ERROR("standard input: {}", ec.message());
  out_.assign(outFd, ec);
  if (ec) LOG_ERROR("standard output: {}", ec.message());
}

StdioStream::~StdioStream() { close(); }

asio::awaitable<net::IoResult> StdioStream::readSome(asio::mutable_buffer buf) {
  net::IoResult r;
  if (!in_.is_open()) co_return net::IoResult{0, asio::error::invalid_argument};
  r.n = co_await in_.async_read_some(buf, redirect_error(use_awaitable, r.ec));
  co_return r;
}

asio::awaitable<net::IoResult> StdioStream::writeSome(asio::const_buffer buf) {
  net::IoResult r;
  if (!out_.is_open()) co_return net::IoResult{0, asio::error::invalid_argument};
  r.n = co_await out_.async_write_some(buf, redirect_error(use_awaitable, r.ec));
  co_return r;
}

// Ends one side while keeping its descriptor number occupied. With /dev/null put in its place, a
// later open cannot receive number 0 or 1, and stray output written there vanishes instead of
// landing in an unrelated file.
net::error_code StdioStream::closeSide(asio::posix::stream_descriptor& d, int fd) {
  if (!d.is_open()) return asio::error::invalid_argument;
  net::error_code ec;
  // Pending operations are cancelled first. release then gives up ownership without closing, so
  // the number is still valid for the dup2 below.
  d.cancel(ec);
  d.release();
  int nul = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (nul >= 0) {
    // Replacing the descriptor closes the pipe or socket behind it.
    if (::dup2(nul, fd) < 0) ec = net::error_code(errno, boost::system::system_category());
    ::close(nul);
  } else if (::close(fd) != 0) {
    ec = net::error_code(errno, boost::system::system_category());
  }
  return ec;
}

net::error_code StdioStream::closeRead() { return closeSide(in_, inFd_); }

asio::awaitable<net::error_code> StdioStream::closeWrite() { co_return closeSide(out_, outFd_); }

// Can be called again, also by the destructor after an explicit close: sides no longer open are
// skipped and count as success. Both sides are closed even if the first fails, and the first error
// is the one returned.
net::error_code StdioStream::close() {
  net::error_code a = in_.is_open() ? closeSide(in_, inFd_) : net::error_code{};
  net::error_code b = out_.is_open() ? closeSide(out_, outFd_) : net::error_code{};
  return a ? a : b;
}

// ---- half-closes -------------------------------------------------------------

namespace {
std::string addresses(net::Stream* c) {
  return "Local: " + (c ? c->localAddress() : "") + " Remote: " + (c ? c->remoteAddress() : "");
}
}  // namespace

// Half-closes TCP and stdio streams only and returns the text for the log. Any other kind, TLS
// included, is left open, and null is accepted. The addresses are collected before the close, so
// the text does not depend on the state afterwards.
std::string tcpCloseRead(net::Stream* conn) {
  if (conn && conn->kind() == net::StreamKind::Tcp) {
    std::string d = "TCP: " + addresses(conn);
    conn->closeRead();
    return d;
  }
  if (conn && conn->kind() == net::StreamKind::Stdio) {
    conn->closeRead();
    return "stream conn closed read side";
  }
  return "Noop (TLS?): " + addresses(conn);
}

asio::awaitable<std::string> tcpCloseWrite(net::Stream* conn) {
  if (!conn) co_return "nil conn";
  switch (conn->kind()) {
    case net::StreamKind::Tcp: {
      std::string d = "CloseWrite TCP connection: " + addresses(conn);
      co_await conn->closeWrite();
      co_return d;
    }
    case net::StreamKind::Stdio:
      co_await conn->closeWrite();
      co_return "CloseWrite stream connection";
    case net::StreamKind::Tls: {
      std::string d = "CloseWrite TLS connection: " + addresses(conn);
      // Sends close-notify only after a completed handshake.
      co_await conn->closeWrite();
      co_return d;
    }
    default:
      co_return "";
  }
}

// Unlike tcpCloseRead, this always has an effect: a stream without a read half-close is closed
// whole, which stops its write direction too. closeWrite below follows the same rule.
void closeRead(net::Stream& conn) {
  if (conn.canCloseRead()) {
    conn.closeRead();
    return;
  }
  if (auto ec = conn.close()) LOG_ERROR("{}", ec.message());
}

asio::awaitable<void> closeWrite(net::Stream& conn) {
  if (conn.canCloseWrite()) {
    co_await conn.closeWrite();
    co_return;
  }
  if (auto ec = conn.close()) LOG_ERROR("{}", ec.message());
}

// ---- fuse --------------------------------------------------------------------

asio::awaitable<void> fuse(const ToolContext& ctx, net::StreamPtr F, net::StreamPtr B) {
  if (!F || !B) {
    LOG_ERROR("PROXY nil arg: frontEndConn={}, backEndConn={}", !F, !B);
    co_return;
  }
  net::RelayOptions o;
  // Limits the wait for the second direction once the first has ended; splice in the CONNECT modes
  // sets no such limit.
  o.halfOpenLimit = ctx.settings.secondDoneTimeout;
  o.onCopyEnd = [F, B](net::RelaySide from, const net::CopyResult& r) {
    const net::StreamPtr& src = from == net::RelaySide::A ? F : B;
    const net::StreamPtr& dst = from == net::RelaySide::A ? B : F;
    if (r.ec)
      LOG_WARN("PROXY err {}: written={}: {}->{}", r.ec.message(), r.bytes, src->remoteAddress(), dst->remoteAddress());
    else
      LOG_INFO("PROXY written={}: {}->{}", r.bytes, src->remoteAddress(), dst->remoteAddress());
  };
  // The half-closes run while the log arguments are evaluated, so removing one of these log lines
  // would also remove the close. The ended source stops reading first, then its peer is told that
  // no more data will come.
  o.halfClose = [F, B](net::RelaySide from) -> asio::awaitable<void> {
    if (from == net::RelaySide::B) {
      LOG_INFO("PROXY Closed backend read: {}", tcpCloseRead(B.get()));
      LOG_INFO("PROXY Closed frontend write: {}", co_await tcpCloseWrite(F.get()));
    } else {
      LOG_INFO("PROXY Closed frontend read: {}", tcpCloseRead(F.get()));
      LOG_INFO("PROXY Closed backend write: {}", co_await tcpCloseWrite(B.get()));
    }
  };
  const net::RelayResult r = co_await net::relay(F, B, std::move(o));
  if (r.halfOpenExpired) LOG_DEBUG("PROXY second done timed out");
  if (r.aToB && r.bToA) LOG_DEBUG("PROXY received second done");
  // A direction without a result counts as 0: 1200 bytes one way and no result the other way gives
  // 1200.
  const std::int64_t written = (r.aToB ? r.aToB->bytes : 0) + (r.bToA ? r.bToA->bytes : 0);
  LOG_INFO("PROXY Closed frontend and backend: written={}", written);
}

// ---- runners -----------------------------------------------------------------

asio::awaitable<base::Status> doSshProxy(const ToolContext& ctx, net::StreamPtr frontEnd, const std::string& host,
                                         const std::string& port, const Configuration& config) {
  // A null front end is logged and returned as success here, whereas doSshConnectProxy returns an
  // error for it.
  if (!frontEnd) {
    LOG_ERROR("frontend connection is nil");
    co_return base::Status{};
  }
  auto backEnd = co_await dialBackend(ctx, host, port, config);
  // The front end is not closed when the dial fails; that is left to the caller, as
  // doTcpProxyHandleConn does.
  if (!backEnd) co_return std::unexpected(backEnd.error());
  co_await fuse(ctx, frontEnd, *backEnd);
  co_return base::Status{};
}

asio::awaitable<base::Status> doSshConnectProxy(const ToolContext& ctx, net::StreamPtr frontEnd,
                                                const std::string& proxyHost, const std::string& proxyPort,
                                                const std::string& destHost, const std::string& destPort,
                                                const Configuration& config) {
  if (!frontEnd) co_return base::fail("frontend connection is nil");
  auto backEnd = co_await dialConnect(ctx, proxyHost, proxyPort, destHost, destPort, config);
  if (!backEnd) co_return std::unexpected(backEnd.error());
  co_await fuse(ctx, frontEnd, *backEnd);
  co_return base::Status{};
}

bool temporaryAcceptError(const net::error_code& ec) { return net::isTemporaryAcceptError(ec); }

base::Result<asio::ip::tcp::acceptor> listenLoopback(const asio::any_io_executor& ex, std::uint16_t port) {
  asio::ip::tcp::acceptor acc(ex);
  asio::ip::tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
  net::error_code ec;
  acc.open(ep.protocol(), ec);
  // Each step runs only if the previous ones succeeded, so the first error survives to the check
  // below. The address reuse option has to be set before bind to take effect.
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::fail(fmt::format("listen tcp 127.0.0.1:{}: bind: {}", port, ec.message()));
  return acc;
}

namespace {

// Owns copies of its arguments because it is spawned and runs on after the accept callback
// returns. The login is checked before dialling; a refused client is simply closed, as this raw
// stream has no way to carry an error message.
asio::awaitable<void> doTcpProxyHandleConn(ToolContextPtr ctx, std::shared_ptr<net::TcpStream> conn,
                                           std::string host, std::string port) {
  if (auto st = co_await CheckCert(*ctx, ctx->config.KeyFile, ctx->config.CertFile, ctx->config.CACertFile); !st) {
    LOG_WARN("user is not logged in: {}", st.error());
    conn->close();
    co_return;
  }
  auto st = co_await doSshProxy(*ctx, conn, host, port, ctx->config);
  if (st) {
    LOG_INFO("Finished proxying the session");
    co_return;
  }
  ctx->console.Printf("Connection setup failed: {}\n", st.error());
  LOG_ERROR("{}", st.error());
  conn->close();
}

}  // namespace

asio::awaitable<base::Status> doTcpProxy(ToolContextPtr ctx, std::uint16_t listenPort, std::string destHost,
                                         std::string destPort) {
  auto ex = co_await asio::this_coro::executor;
  auto acc = listenLoopback(ex, listenPort);
  if (!acc) {
    ctx->console.Printf("Failed to open listener: {}\n", acc.error());
    LOG_ERROR("Failed to open listener: {}", acc.error());
    co_return std::unexpected(acc.error());
  }
  writeStdout("Ready. Listening for connections.\n");
  // Asked from the socket rather than taken from listenPort, so that with port 0 the log shows the
  // port the system picked.
  auto local = acc->local_endpoint();
  LOG_INFO("Listening on {}:{}", local.address().to_string(), local.port());
  net::AcceptBackoff backoff(ctx->settings.acceptRetryMin, ctx->settings.acceptRetryMax);
  net::AcceptLoopOptions o;
  // Returns a delay for every error, so no accept error ends the loop from here. This differs from
  // serveConnectProxy, which gives up on errors that are not temporary.
  o.onError = [&](const net::error_code& ec) -> std::optional<std::chrono::milliseconds> {
    if (temporaryAcceptError(ec)) {
      const auto delay = backoff.next();
      LOG_ERROR("PROXY Accept error: {}; retrying in {}", ec.message(), durationText(delay));
      return delay;
    }
    LOG_ERROR("PROXY Accept other error: {}", ec.message());
    LOG_ERROR("PROXY Accept retrying in 1 minute");
    return ctx->settings.acceptOtherErrorWait;
  };
  co_await net::acceptLoop(
      *acc, backoff,
      [&](asio::ip::tcp::socket sock) {
        net::error_code ignored;
        sock.set_option(asio::ip::tcp::no_delay(true), ignored);
        auto conn = std::make_shared<net::TcpStream>(std::move(sock));
        // The executor comes from the new stream, since the socket has already been moved into it.
        net::spawnGuarded(conn->socket().get_executor(), doTcpProxyHandleConn(ctx, conn, destHost, destPort));
      },
      std::move(o));
  co_return base::Status{};
}

}  // namespace proxytool

/*
 * Runs a local HTTP server whose CONNECT requests become tunnels. serveConnectProxy accepts
 * connections and spawns serveConn for each, which reads request heads in a loop and hands every
 * CONNECT to the shared ConnectHandler. The handler checks the login where the route needs it,
 * dials a backend, and calls splice, which answers 200 and relays until the tunnel is over. The
 * boolean passed back decides who owns the connection: true means it was used up by splice, false
 * means an error was answered and serveConn may read another request. Bytes read beyond a head
 * travel along in ConnectRequest::leftover so that none are lost between these stages.
 */
#include "proxytool/modes/connect_proxy.h"

#include <unistd.h>

#include "base/crash.h"
#include "base/log.h"
#include "net/accept.h"
#include "net/connect_via.h"
#include "net/plain_error.h"
#include "net/relay.h"
#include "net/spawn.h"
#include "proxytool/dial/dial.h"
#include "proxytool/login.h"
#include "proxytool/logsetup.h"
#include "proxytool/modes/streams.h"

namespace proxytool {

namespace {

using asio::redirect_error;
using asio::use_awaitable;

using net::writePlainError;

// Answers 200 and pumps both ways. The client's bytes that arrived behind
// its request reach the backend first; so do the backend's buffered bytes
// (a BufferedStream) reach the client.
asio::awaitable<void> splice(ConnectRequest& req, net::StreamPtr backend, const std::string& target,
                             bool closedLogHasErr) {
  const std::string& tag = req.tag;
  static constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\n\r\n";
  if (auto w = co_await net::writeAll(*req.conn, asio::buffer(kOk.data(), kOk.size())); w.ec) {
    LOG_ERROR("[{}] {}", tag, w.ec.message());
    // The relay has not started yet, so nothing else would close the two connections; both are
    // closed here.
    backend->close();
    if (closedLogHasErr)
      LOG_INFO("[{}] closed backend to {}, err={}", tag, target, w.ec.message());
    else
      LOG_INFO("[{}] closed backend to {}", tag, target);
    req.conn->close();
    co_return;
  }
  LOG_INFO("[{}] hijack succeeded to {}", tag, target);
  net::StreamPtr client = req.conn;
  net::RelayOptions o;
  // Moving the leftover out is allowed because each caller of splice returns true afterwards, and
  // serveConn then no longer takes the buffer back. The wrapper serves only for reading; the
  // half-closes below act on the client stream itself.
  if (!req.leftover.empty()) o.aReader = std::make_shared<net::BufferedStream>(client, std::move(req.leftover));
  o.onCopyEnd = [tag, target](net::RelaySide, const net::CopyResult& r) {
    if (r.ec)
      LOG_WARN("[{}] {}", tag, r.ec.message());
    else
      LOG_INFO("[{}] copy end for {}, copied {} bytes", tag, target, r.bytes);
  };
  // Whichever ends first, both connections are closed once both directions
  // have ended.
  o.halfClose = [tag, client, backend](net::RelaySide from) -> asio::awaitable<void> {
    // Side A is the client, the first stream given to relay. When it has finished sending, the end
    // is passed on by closing the backend's write side, while the backend may still be answering.
    // A stream that cannot be half-closed is closed entirely by these helpers, which ends the
    // other direction as well.
    if (from == net::RelaySide::A) {
      closeRead(*client);
      co_await closeWrite(*backend);
    } else {
      closeRead(*backend);
      co_await closeWrite(*client);
      LOG_INFO("[{}] all done", tag);
    }
  };
  co_await net::relay(client, backend, std::move(o));
}

// The dial target: the configured host and port, each replaced by the
// requested one when empty.
std::string dialTarget(const ConnectRequest& req, const std::string& cfgHost, const std::string& cfgPort,
                       std::string& host, std::string& port) {
  // Host and port are replaced independently: with a configured host "b" and no configured port, a
  // request for "x:22" dials "b:22". The two output strings are what gets dialled; the joined form
  // is returned for the log.
  host = cfgHost.empty() ? req.host : cfgHost;
  port = cfgPort.empty() ? req.port : cfgPort;
  std::string target = net::joinHostPort(host, port);
  if (target != req.head.target) LOG_INFO("[{}] overwriting CONNECT from {} to {}", req.tag, req.head.target, target);
  return target;
}

// Compares header names without regard to case, so "HOST" equals "Host". The cast to unsigned char
// is needed because tolower is undefined for negative values other than EOF.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

base::Result<RegexpList> compileDomainPatterns(const std::vector<std::string>& entries) {
  RegexpList out;
  RE2::Options opts;
  // Keeps RE2 from logging a bad pattern itself; the error text goes into the returned failure
  // instead.
  opts.set_log_errors(false);
  for (const auto& e : entries) {
    auto re = std::make_shared<const re2::RE2>(e, opts);
    if (!re->ok()) return base::fail(fmt::format("invalid domain regexp: {}, error: {}", e, re->error()));
    out.push_back(std::move(re));
  }
  return out;
}

// A null list and an empty one differ: null accepts every host, an empty list accepts none. The
// match is unanchored, so the pattern "corp" accepts "my.corp.example", and an entry needs ^ and $
// to cover the whole name.
bool checkIncludeDomainNameList(const RegexpList* patterns, const std::string& host) {
  if (!patterns) return true;
  for (const auto& re : *patterns)
    if (RE2::PartialMatch(host, *re)) return true;
  return false;
}

// Clears both outputs first, so each early return leaves them empty. "[::1]:443" gives "::1" and
// "443", and "a.example:22" gives "a.example" and "22". An unbracketed target with several colons,
// such as "::1:443", is ambiguous and yields nothing. The port is not checked to be a number.
void splitHostPort(const std::string& target, std::string& host, std::string& port) {
  host.clear();
  port.clear();
  if (target.starts_with("[")) {
    auto close = target.find(']');
    if (close == std::string::npos || close + 1 >= target.size() || target[close + 1] != ':') return;
    host = target.substr(1, close - 1);
    port = target.substr(close + 2);
    return;
  }
  auto colon = target.rfind(':');
  if (colon == std::string::npos || target.find(':') != colon) return;
  host = target.substr(0, colon);
  port = target.substr(colon + 1);
}

asio::awaitable<bool> Handler::ServeCONNECT(ConnectRequest& req) {
  LOG_INFO("[{}] CONNECT to {}:{}", req.tag, req.host, req.port);
  const Configuration& c = config;
  // The files are checked again for each request, so a login completed while the proxy runs counts
  // from the next CONNECT on.
  if (auto st = co_await CheckCert(*ctx_, c.KeyFile, c.CertFile, c.CACertFile); !st) {
    LOG_WARN("[{}] user is not logged in: {}\n", req.tag, st.error());
    co_await writePlainError(*req.conn, 401, "user is not logged in for proxy");
    co_return false;
  }
  std::string host, port;
  std::string target = dialTarget(req, bastionHost, bastionPort, host, port);
  auto backend = co_await dialBackend(*ctx_, host, port, c);
  if (!backend) {
    LOG_ERROR("[{}] {}", req.tag, backend.error());
    co_await writePlainError(*req.conn, 502, backend.error().text());
    // False leaves the client connection open and the leftover untouched, so serveConn can go on
    // with the next request.
    co_return false;
  }
  LOG_INFO("[{}] backend dial succeeded to {}", req.tag, target);
  co_await splice(req, *backend, target, false);
  co_return true;
}

// The direct route for hosts outside the domain list: it dials the requested host and port without
// TLS and without CheckCert, so these tunnels work for a user who is not logged in.
asio::awaitable<bool> DaisyHandler::doConnectMode(ConnectRequest& req) {
  LOG_INFO("[{}] do connect mode {}:{}", req.tag, req.host, req.port);
  auto backend = co_await dialBackendNoTLS(*ctx_, req.host, req.port, config);
  if (!backend) {
    LOG_ERROR("[{}] {}", req.tag, backend.error());
    co_await writePlainError(*req.conn, 502, backend.error().text());
    co_return false;
  }
  const std::string target = net::joinHostPort(req.host, req.port);
  LOG_INFO("[{}] backend dial succeeded to {}", req.tag, target);
  co_await splice(req, *backend, target, false);
  co_return true;
}

asio::awaitable<bool> DaisyHandler::ServeCONNECT(ConnectRequest& req) {
  const std::string& tag = req.tag;
  LOG_INFO("[{}] CONNECT to {}:{}", tag, req.host, req.port);
  // This test comes before the login check, since only chained hosts need a certificate.
  if (!checkIncludeDomainNameList(domainRegexpList.get(), req.host)) co_return co_await doConnectMode(req);

  const Configuration& c = config;
  if (auto st = co_await CheckCert(*ctx_, c.KeyFile, c.CertFile, c.CACertFile); !st) {
    LOG_WARN("[{}] user is not logged in: {}\n", tag, st.error());
    co_await writePlainError(*req.conn, 401, "user is not logged in for proxy");
    co_return false;
  }
  std::string host, port;
  std::string target = dialTarget(req, proxyHost, proxyPort, host, port);
  auto dialed = co_await dialBackend(*ctx_, host, port, c);
  if (!dialed) {
    LOG_ERROR("[{}] {}", tag, dialed.error());
    co_await writePlainError(*req.conn, 502, dialed.error().text());
    co_return false;
  }
  LOG_INFO("[{}] backend dial succeeded to {}", tag, target);
  net::StreamPtr tls = *dialed;
  // Shared exit for failures after the dial: the backend is closed before the client gets its
  // answer. It captures by reference and takes references, so it must be awaited at once, as both
  // callers do, while those strings are alive.
  auto giveUp = [&](int status, const std::string& text, const std::string& err) -> asio::awaitable<bool> {
    tls->close();
    LOG_INFO("[{}] closed backend to {}, err={}", tag, target, err);
    co_await writePlainError(*req.conn, status, text);
    co_return false;
  };

  // The client's request, passed on as a request to a proxy.
  std::vector<net::HttpHeader> headers{{"User-Agent", req.head.get("User-Agent").value_or(ctx_->settings.userAgent)}};
  // User-Agent is already first in the list, from the client or else from the settings, so copying
  // it again would send it twice. The length, encoding and trailer fields describe a message body,
  // and none is passed on here. Other headers keep their order.
  for (const auto& h : req.head.headers) {
    if (iequals(h.name, "Host") || iequals(h.name, "User-Agent") || iequals(h.name, "Content-Length") ||
        iequals(h.name, "Transfer-Encoding") || iequals(h.name, "Trailer"))
      continue;
    headers.push_back(h);
  }
  net::ConnectOptions sendOpts;
  sendOpts.onSent = [&] {
    LOG_INFO("[{}] send CONNECT request to vantor", tag);
    return true;
  };
  auto answered = co_await net::connectVia(*tls, req.head.target, headers, std::move(sendOpts));
  if (!answered) {
    const std::string& text = answered.error().error.text();
    co_return co_await giveUp(502, text, text);
  }
  // These bytes came in behind the response head. After a 200 they are the first tunnel data and
  // go to the client through the BufferedStream; after another status they are the start of the
  // response body.
  std::string buf = std::move(answered->buffered);
  LOG_INFO("[{}] received response from vantor", tag);
  // The client sees 502 whatever the upstream status was: a 403 becomes a 502 with the text
  // "upstream response code 403". The body is read only for the log, and failing to read it does
  // not change the answer.
  if (answered->head.status != 200) {
    auto body = co_await net::readResponseBody(*tls, answered->head, buf);
    if (body)
      LOG_WARN("[{}] response body: {}", tag, *body);
    else
      LOG_ERROR("[{}] {}", tag, body.error());
    std::string text = fmt::format("upstream response code {}", answered->head.status);
    co_return co_await giveUp(502, text, text);
  }
  LOG_INFO("[{}] response status code was 200 as expected", tag);
  auto backend = std::make_shared<net::BufferedStream>(tls, std::move(buf));
  co_await splice(req, backend, target, true);
  co_return true;
}

namespace {

// Takes its arguments by value because it is spawned and outlives the accept callback; the shared
// pointers keep the context, connection and handler alive until it ends.
asio::awaitable<void> serveConn(ToolContextPtr ctx, std::shared_ptr<net::TcpStream> conn,
                                std::shared_ptr<ConnectHandler> handler) {
  // Holds bytes received but not yet parsed, and lives across iterations so that a request sent
  // right behind another is not lost.
  std::string buf;
  for (;;) {
    auto head = co_await net::readRequestHead(*conn, buf);
    if (!head) {
      // A head that cannot be served is answered, whatever was consumed.
      if (net::isMalformedHead(head.error())) co_await writePlainError(*conn, 400, "Bad Request");
      conn->close();
      co_return;
    }
    if (head->method != "CONNECT") {
      co_await writePlainError(*conn, 405, "not allowed");
      // An unread body would be taken for the next request head, so the connection ends here
      // instead of being reused.
      if (!head->keepAlive || head->hasBody) break;
      continue;
    }
    ConnectRequest req;
    req.conn = conn;
    req.head = std::move(*head);
    req.leftover = std::move(buf);
    req.tag = ctx->conntag.NewID();
    splitHostPort(req.head.target, req.host, req.port);
    // After true the connection has been through splice and must not be read or closed here. After
    // false the leftover is still whole and goes back into the buffer for the next head.
    if (co_await handler->ServeCONNECT(req)) co_return;
    buf = std::move(req.leftover);
    if (!req.head.keepAlive) break;
  }
  conn->close();
}

}  // namespace

asio::awaitable<base::Status> serveConnectProxy(ToolContextPtr ctx, std::uint16_t listenPort,
                                                std::shared_ptr<ConnectHandler> handler, std::string listenLog,
                                                std::string listenFailText) {
  auto ex = co_await asio::this_coro::executor;
  LOG_INFO("{}", listenLog);
  auto acc = listenLoopback(ex, listenPort);
  if (!acc) {
    // The text is a format string known only at run time, so the caller has to supply a
    // placeholder for the error.
    ctx->console.Print(fmt::format(fmt::runtime(listenFailText), acc.error().text()));
    co_return std::unexpected(acc.error());
  }
  // Written only once the listener is open, so whoever reads this line can connect straight away.
  writeStdout("Ready. Listening for connections.\n");
  net::AcceptBackoff backoff(ctx->settings.acceptRetryMin, ctx->settings.acceptRetryMax);
  net::AcceptLoopOptions o;
  o.onError = [&](const net::error_code& ec) -> std::optional<std::chrono::milliseconds> {
    // No delay means giving up: the accept loop ends with this error, which becomes the returned
    // failure. Temporary errors wait for the next backoff delay instead.
    if (!temporaryAcceptError(ec)) return std::nullopt;
    const auto delay = backoff.next();
    libraryLog(fmt::format("http: Accept error: {}; retrying in {}\n", ec.message(), durationText(delay)));
    return delay;
  };
  const net::error_code ended = co_await net::acceptLoop(
      *acc, backoff,
      [&](asio::ip::tcp::socket sock) {
        net::error_code ignored;
        sock.set_option(asio::ip::tcp::no_delay(true), ignored);
        // Fetched before the socket is moved into the TcpStream; inside the call below the order
        // of evaluating the arguments is not fixed.
        auto strand = sock.get_executor();
        net::spawnGuarded(strand, serveConn(ctx, std::make_shared<net::TcpStream>(std::move(sock)), handler));
      },
      std::move(o));
  co_return base::fail(fmt::format("accept tcp: {}", ended.message()));
}

asio::awaitable<base::Status> doHttpConnectProxy(ToolContextPtr ctx, std::uint16_t listenPort,
                                                 std::string bastionHost, std::string bastionPort) {
  // The handler gets its own copy of the configuration and is shared by all connections, so its
  // fields are const.
  auto h = std::make_shared<Handler>(ctx, std::move(bastionHost), std::move(bastionPort), ctx->config);
  co_return co_await serveConnectProxy(ctx, listenPort, h,
                                       fmt::format("Listening in CONNECT proxy mode on 127.0.0.1:{}", listenPort),
                                       "Failed to open Listener: {}\n");
}

asio::awaitable<base::Status> doHttpConnectProxyDaisyChain(ToolContextPtr ctx, std::uint16_t listenPort,
                                                           std::string proxyHost, std::string proxyPort,
                                                           std::shared_ptr<const RegexpList> patterns) {
  auto h = std::make_shared<DaisyHandler>(ctx, std::move(proxyHost), std::move(proxyPort), ctx->config,
                                          std::move(patterns));
  co_return co_await serveConnectProxy(
      ctx, listenPort, h, fmt::format("Listening in CONNECT proxy daisy chain mode on 127.0.0.1:{}", listenPort),
      "Failed to open listener: {}\n");
}

}  // namespace proxytool

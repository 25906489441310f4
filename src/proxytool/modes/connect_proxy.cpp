#include "proxytool/modes/connect_proxy.h"

#include <unistd.h>

#include "base/crash.h"
#include "base/log.h"
#include "proxytool/dial/dial.h"
#include "proxytool/login.h"
#include "proxytool/logsetup.h"
#include "proxytool/modes/streams.h"

namespace proxytool {

namespace {

using asio::redirect_error;
using asio::use_awaitable;

void completionGuard(std::exception_ptr e) {
  if (e) base::panicCrash([&] { std::rethrow_exception(e); });
}

asio::awaitable<void> answer(net::Stream& conn, int status, std::string_view text) {
  std::string resp = net::plainErrorResponse(status, text);
  co_await net::writeAll(conn, asio::buffer(resp));
}

// Both copies of a splice share this; the last one to end closes both
// connections, so nothing is left open whichever ends first.
struct SpliceState {
  net::StreamPtr client, backend;
  int ended = 0;
  void end() {
    if (++ended == 2) {
      client->close();
      backend->close();
    }
  }
};

// Answers 200 and pumps both ways. The client's bytes that arrived behind
// its request reach the backend first; so do the backend's buffered bytes
// (a BufferedStream) reach the client.
asio::awaitable<void> splice(ConnectRequest& req, net::StreamPtr backend, const std::string& target,
                             bool closedLogHasErr) {
  const std::string& tag = req.tag;
  static constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\n\r\n";
  if (auto w = co_await net::writeAll(*req.conn, asio::buffer(kOk.data(), kOk.size())); w.ec) {
    LOG_ERROR("[{}] {}", tag, w.ec.message());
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
  net::StreamPtr clientReader =
      req.leftover.empty() ? client : std::make_shared<net::BufferedStream>(client, std::move(req.leftover));
  auto st = std::make_shared<SpliceState>(SpliceState{client, backend});

  auto logEnd = [tag, target](const net::CopyResult& r) {
    if (r.ec)
      LOG_WARN("[{}] {}", tag, r.ec.message());
    else
      LOG_INFO("[{}] copy end for {}, copied {} bytes", tag, target, r.bytes);
  };
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(
      ex,
      [st, clientReader, logEnd]() -> asio::awaitable<void> {
        auto r = co_await net::copyStream(*st->backend, *clientReader);
        logEnd(r);
        closeRead(*st->client);
        co_await closeWrite(*st->backend);
        st->end();
      },
      completionGuard);
  {
    auto r = co_await net::copyStream(*st->client, *st->backend);
    logEnd(r);
  }
  closeRead(*st->backend);
  co_await closeWrite(*st->client);
  LOG_INFO("[{}] all done", tag);
  st->end();
}

// The dial target: the configured host and port, each replaced by the
// requested one when empty.
std::string dialTarget(const ConnectRequest& req, const std::string& cfgHost, const std::string& cfgPort,
                       std::string& host, std::string& port) {
  host = cfgHost.empty() ? req.host : cfgHost;
  port = cfgPort.empty() ? req.port : cfgPort;
  std::string target = net::joinHostPort(host, port);
  if (target != req.head.target) LOG_INFO("[{}] overwriting CONNECT from {} to {}", req.tag, req.head.target, target);
  return target;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

base::Result<RegexpList> compileDomainPatterns(const std::vector<std::string>& entries) {
  RegexpList out;
  RE2::Options opts;
  opts.set_log_errors(false);
  for (const auto& e : entries) {
    auto re = std::make_shared<const re2::RE2>(e, opts);
    if (!re->ok()) return base::fail(fmt::format("invalid domain regexp: {}, error: {}", e, re->error()));
    out.push_back(std::move(re));
  }
  return out;
}

bool checkIncludeDomainNameList(const RegexpList* patterns, const std::string& host) {
  if (!patterns) return true;
  for (const auto& re : *patterns)
    if (RE2::PartialMatch(host, *re)) return true;
  return false;
}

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
  if (auto st = co_await CheckCert(*ctx_, c.KeyFile, c.CertFile, c.CACertFile); !st) {
    LOG_WARN("[{}] user is not logged in: {}\n", req.tag, st.error());
    co_await answer(*req.conn, 401, "user is not logged in for proxy");
    co_return false;
  }
  std::string host, port;
  std::string target = dialTarget(req, bastionHost, bastionPort, host, port);
  auto backend = co_await dialBackend(*ctx_, host, port, c);
  if (!backend) {
    LOG_ERROR("[{}] {}", req.tag, backend.error());
    co_await answer(*req.conn, 502, backend.error().text());
    co_return false;
  }
  LOG_INFO("[{}] backend dial succeeded to {}", req.tag, target);
  co_await splice(req, *backend, target, false);
  co_return true;
}

asio::awaitable<bool> DaisyHandler::doConnectMode(ConnectRequest& req) {
  LOG_INFO("[{}] do connect mode {}:{}", req.tag, req.host, req.port);
  auto backend = co_await dialBackendNoTLS(*ctx_, req.host, req.port, config);
  if (!backend) {
    LOG_ERROR("[{}] {}", req.tag, backend.error());
    co_await answer(*req.conn, 502, backend.error().text());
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
  if (!checkIncludeDomainNameList(domainRegexpList.get(), req.host)) co_return co_await doConnectMode(req);

  const Configuration& c = config;
  if (auto st = co_await CheckCert(*ctx_, c.KeyFile, c.CertFile, c.CACertFile); !st) {
    LOG_WARN("[{}] user is not logged in: {}\n", tag, st.error());
    co_await answer(*req.conn, 401, "user is not logged in for proxy");
    co_return false;
  }
  std::string host, port;
  std::string target = dialTarget(req, proxyHost, proxyPort, host, port);
  auto dialed = co_await dialBackend(*ctx_, host, port, c);
  if (!dialed) {
    LOG_ERROR("[{}] {}", tag, dialed.error());
    co_await answer(*req.conn, 502, dialed.error().text());
    co_return false;
  }
  LOG_INFO("[{}] backend dial succeeded to {}", tag, target);
  net::StreamPtr tls = *dialed;
  auto giveUp = [&](int status, const std::string& text, const std::string& err) -> asio::awaitable<bool> {
    tls->close();
    LOG_INFO("[{}] closed backend to {}, err={}", tag, target, err);
    co_await answer(*req.conn, status, text);
    co_return false;
  };

  // The client's request, passed on as a request to a proxy.
  const std::string& requested = req.head.target;
  std::string out = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\nUser-Agent: {1}\r\n", requested,
                                req.head.get("User-Agent").value_or(ctx_->settings.userAgent));
  for (const auto& h : req.head.headers) {
    if (iequals(h.name, "Host") || iequals(h.name, "User-Agent") || iequals(h.name, "Content-Length") ||
        iequals(h.name, "Transfer-Encoding") || iequals(h.name, "Trailer"))
      continue;
    out += h.name + ": " + h.value + "\r\n";
  }
  out += "\r\n";
  if (auto w = co_await net::writeAll(*tls, asio::buffer(out)); w.ec)
    co_return co_await giveUp(502, w.ec.message(), w.ec.message());
  LOG_INFO("[{}] send CONNECT request to vantor", tag);
  std::string buf;
  auto head = co_await net::readResponseHead(*tls, buf, net::kHttpReadChunk);
  if (!head) co_return co_await giveUp(502, head.error().text(), head.error().text());
  LOG_INFO("[{}] received response from vantor", tag);
  if (head->status != 200) {
    auto body = co_await net::readResponseBody(*tls, *head, buf);
    if (body)
      LOG_WARN("[{}] response body: {}", tag, *body);
    else
      LOG_ERROR("[{}] {}", tag, body.error());
    std::string text = fmt::format("upstream response code {}", head->status);
    co_return co_await giveUp(502, text, text);
  }
  LOG_INFO("[{}] response status code was 200 as expected", tag);
  auto backend = std::make_shared<net::BufferedStream>(tls, std::move(buf));
  co_await splice(req, backend, target, true);
  co_return true;
}

namespace {

asio::awaitable<void> serveConn(ToolContextPtr ctx, std::shared_ptr<net::TcpStream> conn,
                                std::shared_ptr<ConnectHandler> handler) {
  std::string buf;
  for (;;) {
    auto head = co_await net::readRequestHead(*conn, buf);
    if (!head) {
      // A head that cannot be served is answered, whatever was consumed.
      if (net::isMalformedHead(head.error())) co_await answer(*conn, 400, "Bad Request");
      conn->close();
      co_return;
    }
    if (head->method != "CONNECT") {
      co_await answer(*conn, 405, "not allowed");
      if (!head->keepAlive || head->hasBody) break;
      continue;
    }
    ConnectRequest req;
    req.conn = conn;
    req.head = std::move(*head);
    req.leftover = std::move(buf);
    req.tag = ctx->conntag.NewID();
    splitHostPort(req.head.target, req.host, req.port);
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
    ctx->console.Print(fmt::format(fmt::runtime(listenFailText), acc.error().text()));
    co_return std::unexpected(acc.error());
  }
  writeStdout("Ready. Listening for connections.\n");
  std::chrono::milliseconds delay{0};
  asio::steady_timer timer(ex);
  for (;;) {
    auto strand = asio::make_strand(ex);
    asio::ip::tcp::socket sock(strand);
    net::error_code ec;
    co_await acc->async_accept(sock, redirect_error(use_awaitable, ec));
    if (ec) {
      if (!temporaryAcceptError(ec)) co_return base::fail(fmt::format("accept tcp: {}", ec.message()));
      delay = delay.count() == 0 ? ctx->settings.acceptRetryMin : std::min(delay * 2, ctx->settings.acceptRetryMax);
      libraryLog(fmt::format("http: Accept error: {}; retrying in {}\n", ec.message(), durationText(delay)));
      timer.expires_after(delay);
      co_await timer.async_wait(redirect_error(use_awaitable, ec));
      continue;
    }
    delay = std::chrono::milliseconds(0);
    sock.set_option(asio::ip::tcp::no_delay(true), ec);
    asio::co_spawn(strand, serveConn(ctx, std::make_shared<net::TcpStream>(std::move(sock)), handler),
                   completionGuard);
  }
}

asio::awaitable<base::Status> doHttpConnectProxy(ToolContextPtr ctx, std::uint16_t listenPort,
                                                 std::string bastionHost, std::string bastionPort) {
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

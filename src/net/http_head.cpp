/*
 * Reads and writes HTTP/1.1 messages on a stream, with a caller's string buffer carrying surplus
 * bytes from one step to the next. The head reader leaves in it whatever followed the head, and
 * the body reader takes those bytes up before it reads more. The one-shot GET chains the steps as
 * dial, write, head, body, under a single timer that can close the connection at any of them. The
 * remaining functions are plain text helpers without I/O.
 */
#include "net/http_head.h"

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace net {

namespace http = boost::beast::http;

namespace {

template <bool isRequest>
asio::awaitable<base::Result<HttpHead>> readHead(Stream& s, std::string& buf, std::size_t chunk, std::size_t maxHead) {
  // One scanner serves the whole loop, because it remembers how far the buffer has been examined.
  // It runs before the first read, so a head already in `buf` is returned without touching the
  // stream.
  HttpHeadScanner scanner(isRequest, maxHead);
  for (;;) {
    HttpHead head;
    std::string error;
    switch (scanner.scan(buf, head, error)) {
      case HttpHeadScanner::State::Done: co_return head;
      case HttpHeadScanner::State::Failed: co_return base::fail(std::move(error));
      case HttpHeadScanner::State::NeedMore: break;
    }
    std::size_t old = buf.size();
    // The buffer grows first and the read fills the new tail, bounded by both `chunk` and the
    // scanner's remaining room.
    buf.resize(old + std::min(chunk, scanner.room(buf)));
    IoResult r = co_await s.readSome(asio::buffer(buf.data() + old, buf.size() - old));
    // Cut back to what really arrived, even on an error; otherwise the zero bytes added by the
    // resize would be scanned as input.
    buf.resize(old + r.n);
    if (r.ec) {
      if (r.ec == asio::error::eof) co_return base::fail("unexpected EOF");
      co_return base::fail(r.ec.message());
    }
  }
}

}  // namespace

// Recognised by the message text alone, so a malformed-head error must keep the kMalformedHead
// prefix and the size error must equal kHeadTooLarge exactly.
bool isMalformedHead(const base::Error& e) {
  const std::string& t = e.text();
  return t.starts_with(kMalformedHead) || t == kHeadTooLarge;
}

asio::awaitable<base::Result<HttpHead>> readRequestHead(Stream& s, std::string& buf, std::size_t chunk,
                                                        std::size_t maxHead) {
  return readHead<true>(s, buf, chunk, maxHead);
}

asio::awaitable<base::Result<HttpHead>> readResponseHead(Stream& s, std::string& buf, std::size_t chunk,
                                                         std::size_t maxHead) {
  return readHead<false>(s, buf, chunk, maxHead);
}

asio::awaitable<base::Result<std::string>> readResponseBody(Stream& s, const HttpHead& head, std::string& buf,
                                                            std::size_t limit) {
  http::response_parser<http::string_body> p;
  p.body_limit(limit);
  p.eager(true);
  boost::system::error_code ec;
  // This parser is new and has not seen the head, which it needs to know how the body is
  // delimited. The raw head is therefore replayed in front of the bytes already buffered.
  std::string pending = head.raw + buf;
  buf.clear();
  for (;;) {
    while (!pending.empty() && !p.is_done()) {
      std::size_t used = p.put(asio::buffer(pending), ec);
      pending.erase(0, used);
      // The parser wants more than it was given: the unconsumed bytes stay in `pending` and the
      // next read is appended to them.
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec) co_return base::fail(ec.message());
      if (used == 0) break;
    }
    if (p.is_done()) {
      // Bytes behind the body go back to the caller.
      buf = std::move(pending);
      co_return std::move(p.get().body());
    }
    std::string chunk(kHttpReadChunk, '\0');
    IoResult r = co_await s.readSome(asio::buffer(chunk));
    // The end of the stream is a valid end for a body without a stated length, so the parser
    // decides: it reports partial_message if, say, 10 bytes were announced and 6 came.
    if (r.ec == asio::error::eof) {
      p.put_eof(ec);
      if (ec) co_return base::fail(ec == http::error::partial_message ? "unexpected EOF" : ec.message());
      co_return std::move(p.get().body());
    }
    if (r.ec) co_return base::fail(r.ec.message());
    pending.append(chunk.data(), r.n);
  }
}

std::string statusText(int status) {
  return std::string(http::obsolete_reason(static_cast<http::status>(status)));
}

std::string plainErrorResponse(int status, std::string_view text) {
  // The line feed is added before the length is taken: "no" gives a Content-Length of 3.
  std::string body = std::string(text) + "\n";
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
      "Content-Length: {}\r\n\r\n{}",
      status, statusText(status), body.size(), body);
}

std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High half first, then low: '/' is 0x2F and becomes "%2F". Characters beyond ASCII are
      // escaped byte by byte.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

asio::awaitable<base::Result<HttpGetResult>> httpGet(const std::string& host, const std::string& port,
                                                     const std::string& target, std::chrono::milliseconds limit,
                                                     const std::string& userAgent) {
  auto ex = co_await asio::this_coro::executor;
  // One deadline for the whole exchange: on expiry the connection is closed,
  // which ends whatever step is waiting.
  struct Deadline {
    explicit Deadline(const asio::any_io_executor& e) : timer(e) {}
    asio::steady_timer timer;
    StreamPtr stream;
    bool expired = false;
  };
  // Shared with the timer's handler, which can still run after this coroutine has returned:
  // cancelling only makes it complete with an error.
  auto dl = std::make_shared<Deadline>(ex);
  if (limit.count() > 0) {
    dl->timer.expires_after(limit);
    dl->timer.async_wait([dl](error_code e) {
      if (e) return;
      dl->expired = true;
      // During the dial there is no stream to close yet; the flag alone records the expiry and is
      // checked once the dial returns.
      if (dl->stream) dl->stream->close();
    });
  }
  const std::string url = fmt::format("http://{}{}", joinHostPort(host, port), target);
  // Closing the stream on expiry surfaces as an ordinary I/O error, so the flag takes precedence
  // over the step's own text.
  auto timedOut = [&](const std::string& text) -> base::Result<HttpGetResult> {
    return base::fail(fmt::format("Get \"{}\": {}", url, dl->expired ? "context deadline exceeded" : text));
  };
  error_code ec;
  auto conn = co_await dialTcp(host, port, limit, std::chrono::seconds(0), ec);
  if (!conn || dl->expired) {
    dl->timer.cancel();
    co_return timedOut(fmt::format("dial tcp {}: {}", joinHostPort(host, port), ec.message()));
  }
  // From here on an expiry closes the connection and so ends the pending read or write.
  dl->stream = conn;
  std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}\r\nConnection: close\r\n\r\n", target,
                                joinHostPort(host, port), userAgent);
  IoResult w = co_await writeAll(*conn, asio::buffer(req));
  if (w.ec) {
    dl->timer.cancel();
    conn->close();
    co_return timedOut(w.ec.message());
  }
  std::string buf;
  auto head = co_await readResponseHead(*conn, buf);
  if (!head) {
    dl->timer.cancel();
    conn->close();
    co_return timedOut(head.error().text());
  }
  auto body = co_await readResponseBody(*conn, *head, buf);
  dl->timer.cancel();
  conn->close();
  if (!body) co_return timedOut(body.error().text());
  co_return HttpGetResult{head->status, std::move(*body)};
}

std::optional<HttpURL> parseHttpURL(const std::string& url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  std::string rest = url.substr(kScheme.size());
  auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  HttpURL u;
  u.path = slash == std::string::npos ? "/" : rest.substr(slash);
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    u.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') u.port = authority.substr(close + 2);
  } else if (auto colon = authority.rfind(':'); colon != std::string::npos) {
    // Without brackets the last colon separates host from port.
    u.host = authority.substr(0, colon);
    u.port = authority.substr(colon + 1);
  } else {
    u.host = authority;
  }
  if (u.port.empty()) u.port = "80";
  if (u.host.empty()) return std::nullopt;
  return u;
}

}  // namespace net

#include "net/http_head.h"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/strings.h"

namespace net {

namespace http = boost::beast::http;

namespace {

using base::iequals;

constexpr std::string_view kMalformed = "malformed HTTP head";
constexpr std::string_view kTooLarge = "HTTP head too large";

// Position just behind the blank line that ends a head, or npos.
std::size_t headEnd(const std::string& buf, std::size_t from) {
  std::size_t start = from > 3 ? from - 3 : 0;
  std::size_t p = buf.find("\r\n\r\n", start);
  return p == std::string::npos ? p : p + 4;
}

template <bool isRequest>
base::Result<HttpHead> parseHead(const std::string& raw) {
  http::parser<isRequest, http::empty_body> p;
  p.header_limit(static_cast<std::uint32_t>(raw.size() + 1));
  p.eager(false);
  boost::system::error_code ec;
  p.put(asio::buffer(raw), ec);
  if (ec && ec != http::error::need_more) return base::fail(fmt::format("{}: {}", kMalformed, ec.message()));
  if (!p.is_header_done()) return base::fail(std::string(kMalformed));
  const auto& m = p.get();
  HttpHead h;
  h.raw = raw;
  h.version = static_cast<int>(m.version());
  h.keepAlive = m.keep_alive();
  for (const auto& f : m) h.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  if constexpr (isRequest) {
    h.method = std::string(m.method_string());
    h.target = std::string(m.target());
    h.hasBody = m.chunked() || (m.has_content_length() && p.content_length().value_or(0) > 0);
  } else {
    h.status = static_cast<int>(m.result_int());
    h.reason = std::string(m.reason());
    h.hasBody = true;
  }
  return h;
}

bool isTokenChar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Checks the request head's bytes buf[from, to) as they arrive.
base::Status checkRequestBytes(const std::string& buf, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    const auto c = static_cast<unsigned char>(buf[i]);
    if (c == '\n' && (i == 0 || buf[i - 1] != '\r'))
      return base::fail(fmt::format("{}: bare LF line ending", kMalformed));
    if (i > 0 && buf[i - 1] == '\r' && c != '\n') return base::fail(fmt::format("{}: bare CR", kMalformed));
    if ((c < 0x20 && c != '\r' && c != '\n' && c != '\t') || c == 0x7f)
      return base::fail(fmt::format("{}: control byte 0x{:02x}", kMalformed, c));
  }
  // The method: a token up to the first space.
  const std::size_t sp = buf.find(' ');
  const std::size_t methodEnd = std::min(sp, to);
  for (std::size_t i = from; i < methodEnd; ++i)
    if (!isTokenChar(static_cast<unsigned char>(buf[i]))) return base::fail(fmt::format("{}: invalid method", kMalformed));
  if (sp == 0) return base::fail(fmt::format("{}: invalid method", kMalformed));
  return {};
}

template <bool isRequest>
asio::awaitable<base::Result<HttpHead>> readHead(Stream& s, std::string& buf, std::size_t chunk, std::size_t maxHead) {
  std::size_t scanned = 0;
  for (;;) {
    std::size_t end = headEnd(buf, scanned);
    // Only the head: what follows it may be anything (a tunnel's bytes).
    if constexpr (isRequest) {
      if (auto ok = checkRequestBytes(buf, scanned, end == std::string::npos ? buf.size() : end); !ok)
        co_return std::unexpected(ok.error());
    }
    if (end != std::string::npos) {
      std::string raw = buf.substr(0, end);
      buf.erase(0, end);
      co_return parseHead<isRequest>(raw);
    }
    scanned = buf.size();
    if (buf.size() >= maxHead) co_return base::fail(std::string(kTooLarge));
    std::size_t old = buf.size();
    buf.resize(old + std::min(chunk, maxHead - old));
    IoResult r = co_await s.readSome(asio::buffer(buf.data() + old, buf.size() - old));
    buf.resize(old + r.n);
    if (r.ec) {
      if (r.ec == asio::error::eof) co_return base::fail("unexpected EOF");
      co_return base::fail(r.ec.message());
    }
  }
}

}  // namespace

bool isMalformedHead(const base::Error& e) {
  const std::string& t = e.text();
  return t.starts_with(kMalformed) || t == kTooLarge;
}

std::optional<std::string> HttpHead::get(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return h.value;
  return std::nullopt;
}

std::vector<std::string> HttpHead::getAll(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& h : headers)
    if (iequals(h.name, name)) out.push_back(h.value);
  return out;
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
  std::string pending = head.raw + buf;
  buf.clear();
  for (;;) {
    while (!pending.empty() && !p.is_done()) {
      std::size_t used = p.put(asio::buffer(pending), ec);
      pending.erase(0, used);
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec) co_return base::fail(ec.message());
      if (used == 0) break;
    }
    if (p.is_done()) {
      buf = std::move(pending);
      co_return std::move(p.get().body());
    }
    std::string chunk(kHttpReadChunk, '\0');
    IoResult r = co_await s.readSome(asio::buffer(chunk));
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
  auto dl = std::make_shared<Deadline>(ex);
  if (limit.count() > 0) {
    dl->timer.expires_after(limit);
    dl->timer.async_wait([dl](error_code e) {
      if (e) return;
      dl->expired = true;
      if (dl->stream) dl->stream->close();
    });
  }
  const std::string url = fmt::format("http://{}{}", joinHostPort(host, port), target);
  auto timedOut = [&](const std::string& text) -> base::Result<HttpGetResult> {
    return base::fail(fmt::format("Get \"{}\": {}", url, dl->expired ? "context deadline exceeded" : text));
  };
  error_code ec;
  auto conn = co_await dialTcp(host, port, limit, std::chrono::seconds(0), ec);
  if (!conn || dl->expired) {
    dl->timer.cancel();
    co_return timedOut(fmt::format("dial tcp {}: {}", joinHostPort(host, port), ec.message()));
  }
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

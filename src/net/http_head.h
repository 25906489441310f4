#pragma once
// HTTP/1.1 heads on a net::Stream, for CONNECT relays and small loopback
// requests: read a head (leaving the bytes behind it for the caller), read
// a response body, answer with a plain-text error, and a one-shot GET.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/stream.h"

namespace net {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpHead {
  // Requests: method and target. Responses: status and reason.
  std::string method;
  std::string target;
  int status = 0;
  std::string reason;
  int version = 11;  // 10 or 11
  std::vector<HttpHeader> headers;
  bool keepAlive = true;
  // The request or response announces a body (length or chunked).
  bool hasBody = false;
  std::string raw;  // the head's bytes as received

  // First value of a header (case-insensitive name), if present.
  std::optional<std::string> get(std::string_view name) const;
  std::vector<std::string> getAll(std::string_view name) const;
};

inline constexpr std::size_t kHttpReadChunk = 4096;
inline constexpr std::size_t kMaxHttpHead = 1024 * 1024;

// Reads until a whole head is in `buf` (which may already hold bytes) and
// parses it; `buf` keeps the bytes that follow the head. `chunk` bounds
// every read. A stream that ends before the head gives an "unexpected EOF"
// error. A request is checked as it arrives: bytes that cannot be part of
// a request head (control bytes, a bare LF, a method that is no token) end
// the read at once, so that no peer is kept waiting for a head that will
// never end; isMalformedHead holds for that error, for a head that does
// not parse, and for one over `maxHead`.
asio::awaitable<base::Result<HttpHead>> readRequestHead(Stream& s, std::string& buf,
                                                        std::size_t chunk = kHttpReadChunk,
                                                        std::size_t maxHead = kMaxHttpHead);
bool isMalformedHead(const base::Error& e);
asio::awaitable<base::Result<HttpHead>> readResponseHead(Stream& s, std::string& buf,
                                                         std::size_t chunk = kHttpReadChunk,
                                                         std::size_t maxHead = kMaxHttpHead);

// The body of the response `head` (read by readResponseHead; `buf` holds the
// bytes that followed it), at most `limit` bytes.
asio::awaitable<base::Result<std::string>> readResponseBody(Stream& s, const HttpHead& head, std::string& buf,
                                                            std::size_t limit = 1024 * 1024);

// The standard reason phrase ("Method Not Allowed").
std::string statusText(int status);

// A plain-text error answer: status line, "Content-Type: text/plain;
// charset=utf-8", "X-Content-Type-Options: nosniff", length, `text` and a
// line feed as body.
std::string plainErrorResponse(int status, std::string_view text);

struct HttpGetResult {
  int status = 0;
  std::string body;
};
// GET http://host:port<target> with "Connection: close"; the whole exchange
// (name lookup included) must finish within `limit` (zero: no limit).
asio::awaitable<base::Result<HttpGetResult>> httpGet(const std::string& host, const std::string& port,
                                                     const std::string& target, std::chrono::milliseconds limit,
                                                     const std::string& userAgent);

// Parts of a plain-HTTP URL: host, port ("80" when absent), path.
struct HttpURL {
  std::string host, port, path;
};
std::optional<HttpURL> parseHttpURL(const std::string& url);

// Escapes a text for use as a URL query value (space as '+').
std::string queryEscape(std::string_view s);

}  // namespace net

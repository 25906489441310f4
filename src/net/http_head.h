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
#include "net/http_head_parse.h"
#include "net/stream.h"

namespace net {

inline constexpr std::size_t kHttpReadChunk = 4096;
inline constexpr std::size_t kMaxHttpHead = 1024 * 1024;

// Reads until a whole head is in `buf` (which may already hold bytes) and
// parses it with HttpHeadScanner; `buf` keeps the bytes that follow the
// head. `chunk` bounds every read. A stream that ends before the head gives
// an "unexpected EOF" error. isMalformedHead holds for a request that the
// scanner refuses as it arrives, for a head that does not parse, and for
// one over `maxHead`.
asio::awaitable<base::Result<HttpHead>> readRequestHead(Stream& s, std::string& buf, std::size_t chunk = kHttpReadChunk,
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

#pragma once
// The HTTP/1.1 head reader's parsing, apart from any stream: a scanner that
// is shown the buffer each time bytes arrive and says whether the head is
// complete, broken, or needs more. It uses neither Asio nor std::expected,
// so that the libFuzzer build can compile it on its own.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Error texts begin with one of these.
inline constexpr std::string_view kMalformedHead = "malformed HTTP head";
inline constexpr std::string_view kHeadTooLarge = "HTTP head too large";

class HttpHeadScanner {
 public:
  enum class State { NeedMore, Done, Failed };

  HttpHeadScanner(bool isRequest, std::size_t maxHead) : isRequest_(isRequest), maxHead_(maxHead) {}

  // Looks at what `buf` gained since the last call. Done: `head` is parsed
  // and `buf` keeps only the bytes behind it. Failed: `error` says why. A
  // request is checked as it arrives: bytes that cannot be part of a request
  // head (control bytes, a bare CR or LF, a method that is no token) fail at
  // once, so that no peer is kept waiting for a head that will never end.
  // NeedMore: append at most room(buf) bytes and call again.
  State scan(std::string& buf, HttpHead& head, std::string& error);
  std::size_t room(const std::string& buf) const { return buf.size() >= maxHead_ ? 0 : maxHead_ - buf.size(); }

 private:
  bool isRequest_;
  std::size_t maxHead_;
  std::size_t scanned_ = 0;   // bytes of `buf` already looked at
  bool methodEnded_ = false;  // a request's method has been seen whole
};

// Parses one whole head (ending in a blank line); false with `error` set
// when it does not parse.
bool parseRequestHead(const std::string& raw, HttpHead& out, std::string& error);
bool parseResponseHead(const std::string& raw, HttpHead& out, std::string& error);

}  // namespace net

#pragma once
// A CONNECT request through an HTTP proxy on an open stream, and the head
// of the proxy's answer. Judging the answer (status, body) is the caller's:
// each caller logs and answers in its own words.

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/http_head_parse.h"
#include "net/stream.h"

namespace net {

struct ConnectReply {
  HttpHead head;
  // The bytes read behind the head: the tunnel's first bytes.
  std::string buffered;
};

struct ConnectFailure {
  enum class Step { Write, Read, Stopped };
  Step step;
  base::Error error;
};

struct ConnectOptions {
  // Runs once the request is written; false stops before the answer is
  // read (the caller gave up meanwhile).
  std::function<bool()> onSent;
};

// Writes "CONNECT <target> HTTP/1.1", a Host line (`target`, unless
// `headers` holds a Host, which then stands there), the other headers in
// their order and the empty line, then reads the answer's head.
asio::awaitable<std::expected<ConnectReply, ConnectFailure>> connectVia(Stream& s, const std::string& target,
                                                                        const std::vector<HttpHeader>& headers,
                                                                        ConnectOptions options = {});

// The request connectVia writes.
std::string connectRequest(const std::string& target, const std::vector<HttpHeader>& headers);

}  // namespace net

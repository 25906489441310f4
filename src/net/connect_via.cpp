/*
 * Opens a tunnel through an HTTP proxy: the request text is built in one piece, written whole, and
 * then the answer's head is read from the same stream. The steps run strictly in that order, and a
 * failure at one of them is returned tagged with that step. Bytes that arrive behind the head stay
 * with the reply, so the caller must consume them before reading the stream again.
 */
#include "net/connect_via.h"

#include <algorithm>
#include <cctype>

#include "net/http_head.h"

namespace net {

namespace {

bool isHost(std::string_view name) {
  static constexpr std::string_view kHost = "host";
  return name.size() == kHost.size() && std::equal(name.begin(), name.end(), kHost.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

}  // namespace

std::string connectRequest(const std::string& target, const std::vector<HttpHeader>& headers) {
  // The first Host header, in any letter case, supplies the Host line's value; the loop below
  // skips every Host, so exactly one is sent. With target "a:443" and a header "host: b" the line
  // reads "Host: b".
  auto host = std::find_if(headers.begin(), headers.end(), [](const HttpHeader& h) { return isHost(h.name); });
  std::string out =
      "CONNECT " + target + " HTTP/1.1\r\nHost: " + (host != headers.end() ? host->value : target) + "\r\n";
  for (const auto& h : headers)
    if (!isHost(h.name)) out += h.name + ": " + h.value + "\r\n";
  out += "\r\n";
  return out;
}

asio::awaitable<std::expected<ConnectReply, ConnectFailure>> connectVia(Stream& s, const std::string& target,
                                                                        const std::vector<HttpHeader>& headers,
                                                                        ConnectOptions options) {
  using Step = ConnectFailure::Step;
  const std::string req = connectRequest(target, headers);
  if (auto w = co_await writeAll(s, asio::buffer(req)); w.ec)
    co_return std::unexpected(ConnectFailure{Step::Write, base::Error(w.ec.message())});
  // An empty hook counts as consent to go on.
  if (options.onSent && !options.onSent())
    co_return std::unexpected(ConnectFailure{Step::Stopped, base::Error("stopped before the answer")});
  ConnectReply reply;
  auto head = co_await readResponseHead(s, reply.buffered, kHttpReadChunk);
  if (!head) co_return std::unexpected(ConnectFailure{Step::Read, head.error()});
  reply.head = std::move(*head);
  co_return reply;
}

}  // namespace net

// Beast's HTTP and WebSocket over net::TcpStream and net::TlsStream through
// net::AsioStream, both ends in this process on loopback.

#include <gtest/gtest.h>

#include <future>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "crypto/tls_context.h"
#include "net/asio_stream.h"
#include "net/tls.h"
#include "support/forwarding_stream.h"
#include "support/proxytool_async.h"
#include "support/proxytool_tls.h"

namespace net {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ts = testsupport;
using namespace std::chrono_literals;
using asio::redirect_error;
using asio::use_awaitable;

// How the two ends are joined: plain TCP, TLS with OpenSSL on the socket,
// or TLS through its BIO over a stream that is not TCP.
enum class Link { Tcp, TlsOnSocket, TlsOverStream };

// The context trusts just this one CA. A null result stands for any failure on the way and is
// caught by the assertion in connect().
crypto::TlsContextPtr clientContext(const ts::Pem& trusted) {
  auto ca = crypto::parseFirstPemCertificate(trusted.cert, "none");
  if (!ca) return nullptr;
  auto ctx = crypto::makeClientContext({*ca}, nullptr);
  return ctx ? *ctx : nullptr;
}

crypto::TlsContextPtr serverContext(const ts::Pem& cert, const crypto::TlsOptions& opts = {}) {
  auto pair = crypto::parseKeyPair(cert.cert, cert.key);
  if (!pair) return nullptr;
  auto ctx = crypto::makeServerContext(*pair, opts);
  return ctx ? *ctx : nullptr;
}

std::string patternBytes(std::size_t n) {
  std::string s(n, '\0');
  // The i / 251 term shifts the pattern so that it does not repeat every 256 bytes: byte 0 is 0,
  // but byte 256 is (1792 + 1) % 256 = 1. Blocks that were swapped or lost therefore show up in a
  // comparison.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return s;
}

// A connected client and server on one strand.
class Loopback : public ::testing::Test {
 protected:
  // TLS uses `clientCtx` and `serverCtx` when given; by default the server
  // presents a certificate for localhost from `ca_`, which the client trusts.
  void connect(Link link, crypto::TlsContextPtr clientCtx = nullptr, crypto::TlsContextPtr serverCtx = nullptr) {
    asio::ip::tcp::acceptor acc(run_.context(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::ip::tcp::socket c(strand_), s(strand_);
    // Connecting before accepting works on one thread, because the system completes the connection
    // in the listener's queue.
    c.connect(acc.local_endpoint());
    acc.accept(s);
    client_ = std::make_shared<TcpStream>(std::move(c));
    server_ = std::make_shared<TcpStream>(std::move(s));
    if (link == Link::Tcp) return;
    // Only the client is wrapped; the wrapper hides the TCP stream, so its TLS layer cannot work
    // on the socket directly.
    if (link == Link::TlsOverStream) client_ = std::make_shared<ts::ForwardingStream>(client_);
    if (!clientCtx) clientCtx = clientContext(ca_);
    if (!serverCtx) serverCtx = serverContext(cert_);
    ASSERT_TRUE(clientCtx && serverCtx);
    // The client checks the server's certificate against this name; the server end has no name to
    // check. No handshake is run here, and the tests go straight on to reading and writing.
    client_ = std::make_shared<TlsStream>(strand_, client_, clientCtx, TlsStream::Role::Client, "localhost");
    server_ = std::make_shared<TlsStream>(strand_, server_, serverCtx, TlsStream::Role::Server, "");
  }

  template <typename T>
  std::future<T> spawn(asio::awaitable<T> aw) {
    // The shared strand keeps the two ends from running at the same time. The future lets the test
    // thread wait, and passes on an exception thrown by the coroutine.
    return asio::co_spawn(strand_, std::move(aw), asio::use_future);
  }

  // The order of the members matters: strand_ is made from run_, and cert_ is signed by ca_. The
  // streams come last and so are destroyed before the context they use.
  ts::AsyncRunner run_;
  asio::any_io_executor strand_ = asio::make_strand(run_.context());
  ts::Pem ca_ = ts::makeCertificate("CA", -60, 3600, nullptr, true);
  ts::Pem cert_ = ts::makeCertificate("localhost", -60, 3600, &ca_);
  StreamPtr client_, server_;
};

// ---- HTTP ----------------------------------------------------------------------

// Answers requests with their body and target until one asks to close.
asio::awaitable<std::string> echoHttp(StreamPtr s) {
  AsioStream stream(co_await asio::this_coro::executor, s);
  // Kept across requests, because a read may take in bytes that already belong to the next
  // message.
  beast::flat_buffer buf;
  for (;;) {
    http::request<http::string_body> req;
    error_code ec;
    co_await http::async_read(stream, buf, req, redirect_error(use_awaitable, ec));
    // Errors come back as text with the failing step in front, which the tests compare as a whole.
    if (ec) co_return "read: " + ec.message();
    http::response<http::string_body> res{http::status::created, req.version()};
    res.set("X-Target", req.target());
    res.body() = req.body();
    res.keep_alive(req.keep_alive());
    // Works out Content-Length from the body, so it has to follow the lines that set the body.
    res.prepare_payload();
    co_await http::async_write(stream, res, redirect_error(use_awaitable, ec));
    if (ec) co_return "write: " + ec.message();
    if (!req.keep_alive()) {
      // Ends the sending side only after the last response is written; this is the end that the
      // client's extra read waits for.
      co_await s->closeWrite();
      co_return "closed";
    }
  }
}

// If ec is set, responses holds what came before the failure and afterLast was not filled.
struct Exchange {
  error_code ec;
  std::vector<http::response<http::string_body>> responses;
  error_code afterLast;  // reading on once the server closed
};

// Two requests on one connection, the second asking to close.
asio::awaitable<Exchange> twoRequests(StreamPtr s, std::string body) {
  AsioStream stream(co_await asio::this_coro::executor, s);
  beast::flat_buffer buf;
  Exchange out;
  for (const char* target : {"/first", "/second"}) {
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::host, "localhost");
    req.body() = body;
    // Only the second request asks to close, so the first response must leave the connection
    // usable.
    req.keep_alive(std::string_view(target) == "/first");
    req.prepare_payload();
    co_await http::async_write(stream, req, redirect_error(use_awaitable, out.ec));
    if (out.ec) co_return out;
    http::response<http::string_body> res;
    co_await http::async_read(stream, buf, res, redirect_error(use_awaitable, out.ec));
    if (out.ec) co_return out;
    out.responses.push_back(std::move(res));
  }
  http::response<http::string_body> none;
  // Nothing more is due, so this read can finish only by the server's end or an error.
  co_await http::async_read(stream, buf, none, redirect_error(use_awaitable, out.afterLast));
  co_return out;
}

struct HttpCase {
  const char* name;
  Link link;
  // The large size, 300 * 1024 + 7 = 307207 bytes, does not fit one TLS record of at most 16384
  // bytes. It needs at least 19 of them and does not end on a record boundary.
  std::size_t bodySize;
};

class BeastHttp : public Loopback, public ::testing::WithParamInterface<HttpCase> {};

TEST_P(BeastHttp, RequestsAndResponsesOnOneConnection) {
  connect(GetParam().link);
  const std::string body = patternBytes(GetParam().bodySize);
  auto served = spawn(echoHttp(server_));
  auto exchanged = spawn(twoRequests(client_, body));
  // The limit turns a stalled exchange into a test failure; get() alone would block for as long as
  // the stall lasts.
  ASSERT_EQ(exchanged.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(served.wait_for(30s), std::future_status::ready);
  Exchange ex = exchanged.get();
  ASSERT_FALSE(ex.ec) << ex.ec.message();
  ASSERT_EQ(ex.responses.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(ex.responses[i].result(), http::status::created);
    EXPECT_EQ(ex.responses[i]["X-Target"], i == 0 ? "/first" : "/second");
    // Compared inside EXPECT_TRUE so that a failure does not print two bodies of 300 KB.
    EXPECT_TRUE(ex.responses[i].body() == body) << "body of response " << i << " differs";
  }
  EXPECT_FALSE(ex.responses[1].keep_alive());
  // Beast gives end_of_stream when the connection ends between messages; an end inside a message
  // would be partial_message.
  EXPECT_EQ(ex.afterLast, http::error::end_of_stream) << ex.afterLast.message();
  EXPECT_EQ(served.get(), "closed");
}

INSTANTIATE_TEST_SUITE_P(Links, BeastHttp,
                         ::testing::Values(HttpCase{"TcpNoBody", Link::Tcp, 0},
                                           HttpCase{"TlsOnSocketNoBody", Link::TlsOnSocket, 0},
                                           HttpCase{"TlsOnSocketLargeBody", Link::TlsOnSocket, 300 * 1024 + 7},
                                           HttpCase{"TlsOverStreamLargeBody", Link::TlsOverStream, 300 * 1024 + 7}),
                         [](const auto& info) { return std::string(info.param.name); });

// A client that stops in the middle of a request body, with close-notify
// or by ending TCP alone; the server's context decides whether the second
// is a plain end.
struct CutCase {
  const char* name;
  bool closeNotify;
  bool eofWithoutCloseNotifyEnds;
  // With close-notify, or when a bare TCP end is accepted as an end, Beast sees the stream stop
  // inside the body and reports partial_message. Otherwise the TLS layer reports truncation first.
  error_code expected;
};

class BeastHttpCut : public Loopback, public ::testing::WithParamInterface<CutCase> {};

TEST_P(BeastHttpCut, ABodyCutShortIsAnError) {
  const CutCase& c = GetParam();
  crypto::TlsOptions opts;
  opts.eofWithoutCloseNotifyEnds = c.eofWithoutCloseNotifyEnds;
  // The null client context selects the default one, which trusts ca_, the issuer of cert_.
  connect(Link::TlsOnSocket, nullptr, serverContext(cert_, opts));
  auto served = spawn(echoHttp(server_));
  // The stream and the flag are parameters, not captures: parameters are copied into the
  // coroutine's frame, while captures would go away with the temporary lambda.
  auto cut = spawn([](std::shared_ptr<TlsStream> s, bool closeNotify) -> asio::awaitable<error_code> {
    // The header promises 100 bytes and only ten follow, so the server is still waiting for 90
    // when the end comes.
    std::string partial = "POST /x HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\nonly ten..";
    if (IoResult w = co_await writeAll(*s, asio::buffer(partial)); w.ec) co_return w.ec;
    if (closeNotify) co_return co_await s->closeWrite();
    // Going to the stream below TLS ends TCP without sending a close-notify.
    co_return co_await s->lower()->closeWrite();
  }(std::static_pointer_cast<TlsStream>(client_), c.closeNotify));
  ASSERT_EQ(cut.wait_for(30s), std::future_status::ready);
  // The client's own sending and closing must succeed; the failure belongs to the server alone.
  EXPECT_FALSE(cut.get());
  ASSERT_EQ(served.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(served.get(), "read: " + c.expected.message());
}

INSTANTIATE_TEST_SUITE_P(
    Ends, BeastHttpCut,
    ::testing::Values(CutCase{"CloseNotify", true, false, http::error::partial_message},
                      CutCase{"TcpEndCountedAsTruncation", false, false, asio::ssl::error::stream_truncated},
                      CutCase{"TcpEndCountedAsAnEnd", false, true, http::error::partial_message}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- WebSocket -----------------------------------------------------------------

using WebSocket = websocket::stream<AsioStream>;

// The two codes separate the stages: if ec is set, nothing after that step ran and end stays
// clear.
struct WsServerResult {
  error_code ec;          // of the handshake or the first read
  std::size_t echoed = 0;  // bytes of the message sent back
  error_code end;          // of the read after the echo
  websocket::close_reason reason;
};

// Accepts, echoes one message as it came (binary or text), then reads
// until the connection ends.
asio::awaitable<WsServerResult> echoWebSocket(StreamPtr s) {
  WebSocket ws(co_await asio::this_coro::executor, s);
  WsServerResult out;
  co_await ws.async_accept(redirect_error(use_awaitable, out.ec));
  if (out.ec) co_return out;
  beast::flat_buffer buf;
  co_await ws.async_read(buf, redirect_error(use_awaitable, out.ec));
  if (out.ec) co_return out;
  // The reply takes the kind of the message just read, which the client checks through its binary
  // flag.
  ws.binary(ws.got_binary());
  out.echoed = co_await ws.async_write(buf.data(), redirect_error(use_awaitable, out.ec));
  if (out.ec) co_return out;
  // Empties the buffer of the echoed message, since a further read would append to it.
  buf.consume(buf.size());
  // Beast answers the peer's close frame inside this read and then reports error::closed, so the
  // server needs no close call of its own.
  co_await ws.async_read(buf, redirect_error(use_awaitable, out.end));
  out.reason = ws.reason();
  co_return out;
}

struct WsClientResult {
  error_code ec;
  std::string echo;
  bool binary = false;
};

asio::awaitable<WsClientResult> sendAndClose(StreamPtr s, std::string message) {
  WebSocket ws(co_await asio::this_coro::executor, s);
  WsClientResult out;
  co_await ws.async_handshake("localhost", "/echo", redirect_error(use_awaitable, out.ec));
  if (out.ec) co_return out;
  ws.binary(true);
  co_await ws.async_write(asio::buffer(message), redirect_error(use_awaitable, out.ec));
  if (out.ec) co_return out;
  beast::flat_buffer buf;
  co_await ws.async_read(buf, redirect_error(use_awaitable, out.ec));
  if (out.ec) co_return out;
  out.echo = beast::buffers_to_string(buf.data());
  out.binary = ws.got_binary();
  // Sends the close frame and waits for the server's, so a clear ec means that the whole closing
  // handshake went through.
  co_await ws.async_close(websocket::close_code::normal, redirect_error(use_awaitable, out.ec));
  co_return out;
}

struct WsCase {
  const char* name;
  Link link;
};

class BeastWebSocket : public Loopback, public ::testing::WithParamInterface<WsCase> {};

TEST_P(BeastWebSocket, BinaryEchoThenCloseHandshake) {
  connect(GetParam().link);
  // 200 * 1024 + 3 = 204803 bytes, too many for one TLS record, so both directions have to put the
  // message together from several reads.
  const std::string message = patternBytes(200 * 1024 + 3);
  auto served = spawn(echoWebSocket(server_));
  auto sent = spawn(sendAndClose(client_, message));
  ASSERT_EQ(sent.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(served.wait_for(30s), std::future_status::ready);
  WsClientResult c = sent.get();
  WsServerResult s = served.get();
  ASSERT_FALSE(c.ec) << c.ec.message();
  ASSERT_FALSE(s.ec) << s.ec.message();
  EXPECT_TRUE(c.binary);
  EXPECT_EQ(s.echoed, message.size());
  EXPECT_TRUE(c.echo == message) << "the echo differs";
  // Here an error code is the good result: closed stands for a completed close handshake, where a
  // connection that just ended would give another code.
  EXPECT_EQ(s.end, websocket::error::closed) << s.end.message();
  EXPECT_EQ(s.reason.code, websocket::close_code::normal);
}

// The client sends the start of a frame that announces more, then ends
// its side: the server gets an error, never a message.
TEST_P(BeastWebSocket, PeerEndingInTheMiddleOfAMessage) {
  connect(GetParam().link);
  auto served = spawn(echoWebSocket(server_));
  auto cut = spawn([](StreamPtr s) -> asio::awaitable<error_code> {
    WebSocket ws(co_await asio::this_coro::executor, s);
    error_code ec;
    co_await ws.async_handshake("localhost", "/echo", redirect_error(use_awaitable, ec));
    if (ec) co_return ec;
    // FIN + binary, masked, 16-bit length 1000, mask key, then 10 bytes.
    std::string frame = {'\x82', '\xFE', '\x03', '\xE8', '\x01', '\x02', '\x03', '\x04'};
    frame += "0123456789";
    // Written to the stream beneath ws, since ws itself would send only whole frames; the
    // handshake before it has already finished.
    if (IoResult w = co_await writeAll(*s, asio::buffer(frame)); w.ec) co_return w.ec;
    co_return co_await s->closeWrite();
  }(client_));
  ASSERT_EQ(cut.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(cut.get());
  ASSERT_EQ(served.wait_for(30s), std::future_status::ready);
  WsServerResult s = served.get();
  // The handshake succeeded and the first read failed, so the error is in ec and nothing was
  // echoed.
  EXPECT_EQ(s.ec, asio::error::eof) << s.ec.message();
  EXPECT_EQ(s.echoed, 0u);
}

INSTANTIATE_TEST_SUITE_P(Links, BeastWebSocket,
                         ::testing::Values(WsCase{"Tcp", Link::Tcp}, WsCase{"TlsOnSocket", Link::TlsOnSocket},
                                           WsCase{"TlsOverStream", Link::TlsOverStream}),
                         [](const auto& info) { return std::string(info.param.name); });

// A server certificate the client must refuse: neither side gets a
// WebSocket session, and the client says why.
struct BadCertCase {
  const char* name;
  bool fromStranger;  // signed by a CA the client does not trust
  long notAfter;      // seconds from now
  // A part of OpenSSL's verification text; the test searches for it inside the client's error
  // message.
  const char* reason;
};

class BeastBadCertificate : public Loopback, public ::testing::WithParamInterface<BadCertCase> {};

TEST_P(BeastBadCertificate, FailsBothHandshakes) {
  const BadCertCase& c = GetParam();
  ts::Pem stranger = ts::makeCertificate("Stranger CA", -60, 3600, nullptr, true);
  // The start lies two hours back, so an end one second ago still gives a proper period that has
  // run out. The expired certificate is signed by the trusted CA, which leaves its date as the
  // only reason to refuse it.
  ts::Pem bad = ts::makeCertificate("localhost", -7200, c.notAfter, c.fromStranger ? &stranger : &ca_);
  connect(Link::TlsOnSocket, nullptr, serverContext(bad));
  auto served = spawn(echoWebSocket(server_));
  // The message is not sent, because the TLS handshake fails beneath the WebSocket one.
  auto sent = spawn(sendAndClose(client_, "never sent"));
  ASSERT_EQ(sent.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(served.wait_for(30s), std::future_status::ready);
  error_code clientEc = sent.get().ec;
  // The category shows that the refusal came from TLS and not from the WebSocket upgrade.
  EXPECT_EQ(clientEc.category(), tlsCategory()) << clientEc.message();
  EXPECT_NE(clientEc.message().find(c.reason), std::string::npos) << clientEc.message();
  // Which error the server sees is left open; it must only not end up with a session.
  EXPECT_TRUE(served.get().ec);
  EXPECT_FALSE(std::static_pointer_cast<TlsStream>(client_)->handshakeComplete());
}

INSTANTIATE_TEST_SUITE_P(Certificates, BeastBadCertificate,
                         ::testing::Values(BadCertCase{"UnknownIssuer", true, 3600, "unable to get local issuer"},
                                           BadCertCase{"Expired", false, -1, "certificate has expired"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace net

/*
 * Exercises the stream layer and the HTTP helpers on top of it, first with scripted in-memory
 * streams and then with TLS over loopback TCP. The scripted part fixes where reads break, to check
 * buffering, heads, bodies and plain copies. The TLS part makes certificates signed by a test CA,
 * connects two sockets within the process and runs client and server as coroutines on one strand,
 * so that they take turns. Tests wait on futures with a time limit, so a stalled exchange shows up
 * as a failure. Most of the effort goes into how a TLS connection ends: by close-notify, by a
 * close after the peer has everything, or by a reset.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <thread>

#include "net/http_head.h"
#include "net/stream.h"
#include "net/tls.h"
#include "support/forwarding_stream.h"
#include "support/proxytool_async.h"
#include "support/proxytool_peers.h"
#include "support/proxytool_tls.h"

namespace net {
namespace {

namespace ts = testsupport;
using namespace std::chrono_literals;
using crypto::certificateValidity;
using crypto::KeyPair;
using crypto::makeClientContext;
using crypto::makeServerContextDynamic;
using crypto::parseFirstPemCertificate;
using crypto::parseKeyPair;
using crypto::TlsContextPtr;

// A stream that hands out a script of reads, one piece per call.
class ScriptStream : public Stream {
 public:
  explicit ScriptStream(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  StreamKind kind() const override { return StreamKind::Other; }
  // Serves bytes from the current piece only and never joins two pieces, so a test decides where
  // reads break. A piece larger than the buffer is handed out over several calls: the part taken
  // is erased and the rest waits at the front. Once the script is used up the answer is eof, which
  // does not count in `reads`.
  asio::awaitable<IoResult> readSome(asio::mutable_buffer buf) override {
    if (next_ >= pieces_.size()) co_return IoResult{0, asio::error::eof};
    std::string& p = pieces_[next_];
    size_t n = std::min(buf.size(), p.size());
    std::memcpy(buf.data(), p.data(), n);
    p.erase(0, n);
    if (p.empty()) ++next_;
    ++reads;
    co_return IoResult{n, {}};
  }
  // Takes the whole buffer at once, so short writes never occur here.
  asio::awaitable<IoResult> writeSome(asio::const_buffer buf) override {
    written.append(static_cast<const char*>(buf.data()), buf.size());
    co_return IoResult{buf.size(), {}};
  }
  error_code close() override { return {}; }
  std::string written;
  // Counts the reads that were served, so a test can show that a wrapper left its inner stream
  // alone.
  int reads = 0;

 private:
  std::vector<std::string> pieces_;
  size_t next_ = 0;
};

// Makes exactly one read and returns what it brought. The error is dropped, so the end of the
// stream shows as an empty string.
asio::awaitable<std::string> readOnce(Stream& s, size_t max) {
  std::string b(max, '\0');
  auto r = co_await s.readSome(asio::buffer(b));
  b.resize(r.n);
  co_return b;
}

TEST(BufferedStreams, PendingBytesFirstNeverMixedWithTheInnerStream) {
  ts::AsyncRunner run;
  auto inner = std::make_shared<ScriptStream>(std::vector<std::string>{"inner"});
  BufferedStream s(inner, "pending");
  EXPECT_EQ(run.run(readOnce(s, 3)), "pen");
  EXPECT_EQ(run.run(readOnce(s, 100)), "ding");  // not "ding" + "inner"
  EXPECT_EQ(inner->reads, 0);
  EXPECT_EQ(run.run(readOnce(s, 100)), "inner");
  // The wrapper offers no closing of a single direction; the transfer test below uses it for that
  // to stand in for a CONNECT backend.
  EXPECT_FALSE(s.canCloseRead());
  EXPECT_FALSE(s.canCloseWrite());
}

TEST(HttpHeads, ResponseHeadLeavesTheFollowingBytes) {
  ts::AsyncRunner run;
  // The line break and the blank line that end the head fall into different pieces, so the end has
  // to be found across two reads. "more" stays in the stream because the head is complete before
  // it.
  ScriptStream s({"HTTP/1.1 200 Connection established\r\nX-A: 1\r\n", "\r\nbanner", "more"});
  std::string buf;
  auto head = run.run(readResponseHead(s, buf));
  ASSERT_TRUE(head) << head.error().text();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get("x-a"), "1");
  EXPECT_EQ(buf, "banner");
}

TEST(HttpHeads, RequestHeadAndErrors) {
  ts::AsyncRunner run;
  ScriptStream s({"CONNECT db1:5432 HTTP/1.1\r\nHost: db1:5432\r\nUser-Agent: curl\r\n\r\nEARLY"});
  std::string buf;
  auto head = run.run(readRequestHead(s, buf));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->method, "CONNECT");
  EXPECT_EQ(head->target, "db1:5432");
  EXPECT_EQ(buf, "EARLY");
  // The status line is whole but the blank line never comes, so the end of the stream cuts the
  // head.
  ScriptStream cut({"HTTP/1.1 200 OK\r\n"});
  std::string b2;
  auto r = run.run(readResponseHead(cut, b2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "unexpected EOF");
  // The blank line is there, so it is the first line that makes this fail, not a missing end.
  ScriptStream junk({"garbage\r\n\r\n"});
  std::string b3;
  EXPECT_FALSE(run.run(readResponseHead(junk, b3)));
}

TEST(HttpHeads, ResponseBodiesByLengthChunksAndEnd) {
  ts::AsyncRunner run;
  struct Case {
    std::vector<std::string> pieces;
    std::string body;
  };
  // The three ways a body can end: after the 6 announced bytes, at the chunk of size 0, or, with
  // neither header given, at the end of the stream. In the first and the last the body starts in
  // the same piece as the head, so `buf` must be used up before the stream is read again.
  for (const Case& c : {Case{{"HTTP/1.1 403 F\r\nContent-Length: 6\r\n\r\nden", "ied"}, "denied"},
                        Case{{"HTTP/1.1 403 F\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nden\r\n3\r\nied\r\n0\r\n\r\n"},
                             "denied"},
                        Case{{"HTTP/1.1 403 F\r\n\r\nuntil", " the end"}, "until the end"}}) {
    ScriptStream s(c.pieces);
    std::string buf;
    auto head = run.run(readResponseHead(s, buf));
    ASSERT_TRUE(head);
    auto body = run.run(readResponseBody(s, *head, buf));
    ASSERT_TRUE(body) << body.error().text();
    EXPECT_EQ(*body, c.body);
  }
}

TEST(HttpTexts, EscapingAndAnswers) {
  EXPECT_EQ(queryEscape("https://h:1/?a=b&c=d e"), "https%3A%2F%2Fh%3A1%2F%3Fa%3Db%26c%3Dd+e");
  // The body gains a newline, so the length is 11 + 1 = 12.
  EXPECT_EQ(plainErrorResponse(405, "not allowed"),
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\nContent-Length: 12\r\n\r\nnot allowed\n");
  // A host with colons needs brackets, or its last group could not be told from the port.
  EXPECT_EQ(joinHostPort("fd00::1", "22"), "[fd00::1]:22");
  EXPECT_EQ(joinHostPort("h", "22"), "h:22");
}

TEST(CopyStreams, CopiesUntilTheEnd) {
  ts::AsyncRunner run;
  // 1 + 2 + 40000 = 40003 bytes, with pieces of very different sizes.
  ScriptStream src({"a", "bc", std::string(40000, 'x')});
  ScriptStream dst({});
  std::vector<char> buf(kCopyBufferSize);
  auto r = run.run(copyStream(dst, src, buf));
  EXPECT_FALSE(r.ec);
  EXPECT_EQ(r.bytes, 40003);
  EXPECT_EQ(dst.written, "abc" + std::string(40000, 'x'));
}

// TLS between two streams of this process over loopback TCP.
class Tls : public ::testing::Test {
 protected:
  // Prepares both ends up to, but not including, the handshake. The client trusts only the test
  // CA, and the server certificate is signed by it for "localhost". The numbers given to
  // makeCertificate are the start and end of validity relative to now, so -60 leaves room for a
  // small difference in time.
  void SetUp() override {
    ca_ = ts::makeCertificate("CA", -60, 3600, nullptr, true);
    server_ = ts::makeCertificate("localhost", -60, 3600, &ca_);
    auto caCert = parseFirstPemCertificate(ca_.cert, "none");
    ASSERT_TRUE(caCert);
    auto cctx = makeClientContext({*caCert}, nullptr);
    ASSERT_TRUE(cctx);
    clientCtx_ = *cctx;
    auto pair = parseKeyPair(server_.cert, server_.key);
    ASSERT_TRUE(pair);
    // The context asks this callback for its key pair; the pair is copied into the closure, which
    // outlives the local `pair`.
    auto sctx = makeServerContextDynamic({}, [p = *pair] { return base::Result<KeyPair>(p); });
    ASSERT_TRUE(sctx);
    serverCtx_ = *sctx;
    auto& ioc = run_.context();
    asio::ip::tcp::acceptor acc(ioc, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::ip::tcp::socket c(ioc), s(ioc);
    // A blocking connect before the accept works on one thread because the listening socket
    // completes connections from its backlog.
    c.connect(acc.local_endpoint());
    acc.accept(s);
    // Both TLS ends use the same strand, so their coroutines interleave but never run at the same
    // time.
    auto strand = asio::make_strand(ioc);
    ex_ = strand;
    client_ = std::make_shared<TlsStream>(ex_, std::make_shared<TcpStream>(std::move(c)), clientCtx_,
                                          TlsStream::Role::Client, name_);
    server_stream_ = std::make_shared<TlsStream>(ex_, std::make_shared<TcpStream>(std::move(s)), serverCtx_,
                                                 TlsStream::Role::Server, "");
  }
  // Declared first and so destroyed last: the streams and the strand below use its context.
  ts::AsyncRunner run_;
  ts::Pem ca_, server_;
  TlsContextPtr clientCtx_, serverCtx_;
  asio::any_io_executor ex_;
  // Has to match the name in the server certificate, or the client's handshake fails.
  std::string name_ = "localhost";
  std::shared_ptr<TlsStream> client_, server_stream_;
};

TEST_F(Tls, CloseNotifyEndsOneDirectionOnly) {
  auto fut = asio::co_spawn(
      ex_,
      [](std::shared_ptr<TlsStream> c, std::shared_ptr<TlsStream> s) -> asio::awaitable<std::string> {
        std::string log;
        // The server side runs concurrently: read everything, then answer.
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [](std::shared_ptr<TlsStream> s) -> asio::awaitable<void> {
              std::vector<char> buf(100);
              std::string got;
              for (;;) {
                // No handshake() is called on this side; the first read has to bring it about. The
                // loop ends with the client's close-notify, and only then is the answer written.
                auto r = co_await s->readSome(asio::buffer(buf));
                got.append(buf.data(), r.n);
                if (r.ec) break;
              }
              std::string answer = "server saw: " + got;
              co_await writeAll(*s, asio::buffer(answer));
              co_await s->closeWrite();
            }(s),
            asio::detached);
        EXPECT_EQ(co_await c->handshake(), error_code{});
        co_await writeAll(*c, asio::buffer(std::string("hello")));
        // Ends the client's sending direction alone. The answer is written after the server has
        // seen this end, so receiving it shows that the other direction stayed open.
        co_await c->closeWrite();
        std::vector<char> buf(100);
        for (;;) {
          auto r = co_await c->readSome(asio::buffer(buf));
          log.append(buf.data(), r.n);
          if (r.ec) {
            // A clean end adds "|eof" and any other error its own text, so a connection that
            // breaks off without close-notify is told apart.
            log += r.ec == asio::error::eof ? "|eof" : "|" + r.ec.message();
            break;
          }
        }
        co_return log;
      }(client_, server_stream_),
      asio::use_future);
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(fut.get(), "server saw: hello|eof");
}

TEST_F(Tls, WrongServerNameFailsTheHandshake) {
  // Replaces the client before any byte was exchanged and keeps its TCP stream; only the expected
  // name differs from the certificate.
  client_ = std::make_shared<TlsStream>(ex_, client_->lower(), clientCtx_, TlsStream::Role::Client, "other.example");
  // The server must take part for its certificate to reach the client. Its own result does not
  // matter here.
  asio::co_spawn(ex_, [](std::shared_ptr<TlsStream> s) -> asio::awaitable<void> { co_await s->handshake(); }(server_stream_),
                 asio::detached);
  auto fut = asio::co_spawn(
      ex_, [](std::shared_ptr<TlsStream> c) -> asio::awaitable<error_code> { co_return co_await c->handshake(); }(client_),
      asio::use_future);
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  error_code ec = fut.get();
  EXPECT_TRUE(ec);
  // The message must speak of the certificate, so that a broken connection does not pass for a
  // refused name.
  EXPECT_NE(ec.message().find("certificate"), std::string::npos) << ec.message();
  EXPECT_FALSE(client_->handshakeComplete());
}

// Letters in steps of 7 modulo 26, shifted by one more every 251 bytes. Index 250 gives 'i' and
// index 251 gives 'q', where the plain step would give 'p'. The pattern repeats only after 26 *
// 251 = 6526 bytes, so blocks of common buffer sizes that are swapped or dropped do not look
// alike.
std::string patternBytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// A copy into TLS from a TCP source fed by the test, to a TLS server that
// reads slowly (so the sending socket fills and writes end with queued
// tails), then the end of the copy: close-notify, or, for a stream that
// cannot half-close (a CONNECT backend), nothing until the peer has it all.
struct TransferCase {
  const char* name;
  bool overOtherStream;  // TLS through its BIO instead of on the socket
  bool endByClose;       // the TLS stream is wrapped as a CONNECT backend and closed
};

class TlsTransfer : public ::testing::TestWithParam<TransferCase> {};

TEST_P(TlsTransfer, EveryByteArrivesInOrderBeforeTheEnd) {
  const TransferCase& c = GetParam();
  auto ca = ts::makeCertificate("CA", -60, 3600, nullptr, true);
  auto srv = ts::makeCertificate("localhost", -60, 3600, &ca);
  auto caCert = parseFirstPemCertificate(ca.cert, "none");
  ASSERT_TRUE(caCert);
  auto cctx = makeClientContext({*caCert}, nullptr);
  auto pair = parseKeyPair(srv.cert, srv.key);
  ASSERT_TRUE(cctx && pair);
  auto sctx = makeServerContextDynamic({}, [p = *pair] { return base::Result<KeyPair>(p); });
  ASSERT_TRUE(sctx);

  ts::AsyncRunner run;
  auto& ioc = run.context();
  auto strand = asio::make_strand(ioc);
  // Serves two connections, the TLS link and the plain source. Each is accepted before the next is
  // opened, so the ends cannot be paired wrongly.
  asio::ip::tcp::acceptor acc(ioc, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // TLS link.
  asio::ip::tcp::socket tc(strand), ts_(strand);
  tc.connect(acc.local_endpoint());
  acc.accept(ts_);
  // Small socket buffers, so that the slow reader makes writes wait.
  tc.set_option(asio::socket_base::send_buffer_size(16 * 1024));
  ts_.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
  // Plain source: the test writes into `feed`.
  int feed = ts::connectLoopback(acc.local_endpoint().port());
  asio::ip::tcp::socket src(strand);
  acc.accept(src);

  StreamPtr lower = std::make_shared<TcpStream>(std::move(tc));
  // The extra layer hides the TCP socket from TlsStream, which must then work through its BIO; the
  // check on onSocket() confirms that the intended path is under test.
  if (c.overOtherStream) lower = std::make_shared<ts::ForwardingStream>(lower);
  auto client = std::make_shared<TlsStream>(strand, lower, *cctx, TlsStream::Role::Client, "localhost");
  EXPECT_EQ(client->onSocket(), !c.overOtherStream);
  auto server = std::make_shared<TlsStream>(strand, std::make_shared<TcpStream>(std::move(ts_)), *sctx,
                                            TlsStream::Role::Server, "");
  auto source = std::make_shared<TcpStream>(std::move(src));
  // Wrapped with no pending bytes: the wrapper is there only to take away the half-close.
  StreamPtr dst = c.endByClose ? StreamPtr(std::make_shared<BufferedStream>(client, "")) : StreamPtr(client);

  // 3145851 bytes, far more than the small socket buffers hold and no multiple of the 4096-byte
  // read buffer, so the tail is a partial block.
  const std::string data = patternBytes(3 * 1024 * 1024 + 123);
  // The server reads in small steps with pauses until the end; a server
  // behind a CONNECT backend cannot see an end and answers once it has it
  // all, as a destination would.
  auto received = asio::co_spawn(
      strand,
      [](std::shared_ptr<TlsStream> s, std::size_t expect, bool endByClose) -> asio::awaitable<std::string> {
        std::string got;
        std::vector<char> buf(4096);
        asio::steady_timer pause(co_await asio::this_coro::executor);
        // With endByClose the byte count ends the loop, since the client sends no end until it has
        // seen the server's. Otherwise only eof or an error does.
        for (int i = 0; !(endByClose && got.size() >= expect); ++i) {
          auto r = co_await s->readSome(asio::buffer(buf));
          got.append(buf.data(), r.n);
          if (r.ec) {
            // The error text becomes part of the result, so a broken connection fails the size
            // check.
            if (r.ec != asio::error::eof) got += "|" + r.ec.message();
            break;
          }
          // Pauses after the first read and after every 64th from there, so at most 256 KiB pass
          // between two pauses and the sender runs into full buffers.
          if (i % 64 == 0) {
            pause.expires_after(2ms);
            co_await pause.async_wait(asio::use_awaitable);
          }
        }
        // Ends the client's draining loop, which waits for this before it closes the backend.
        if (endByClose) co_await s->closeWrite();
        co_return got;
      }(server, data.size(), c.endByClose),
      asio::use_future);
  auto copied = asio::co_spawn(
      strand,
      [](StreamPtr dst, std::shared_ptr<TcpStream> src, std::shared_ptr<TlsStream> client,
         bool endByClose) -> asio::awaitable<CopyResult> {
        // The copy may be over while the last bytes are still queued on the sending side, so the
        // steps after it have to let them out.
        CopyResult r = co_await copyStream(*dst, *src);
        if (endByClose) {
          // As the pump of a CONNECT backend: the other direction ends, then
          // the backend is closed.
          std::vector<char> buf(1024);
          // The server ends its direction only once it has all the data, so leaving this loop
          // means that nothing is left for the close to cut off.
          while (!(co_await dst->readSome(asio::buffer(buf))).ec) {
          }
          dst->close();
        } else {
          // The queued tail has to go out ahead of the close-notify, or the server would see the
          // end too soon.
          co_await client->closeWrite();
        }
        co_return r;
      }(dst, source, client, c.endByClose),
      asio::use_future);

  // Sending blocks while the source socket is full, so it gets a thread of its own and the test
  // thread can keep the time limits. Shutting down the sending side gives the copy its end of
  // input.
  std::thread feeder([&] {
    ts::sendAll(feed, data);
    ::shutdown(feed, SHUT_WR);
  });
  ASSERT_EQ(copied.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(received.wait_for(30s), std::future_status::ready);
  // The descriptor may be closed only when the feeder no longer uses it.
  feeder.join();
  ::close(feed);
  CopyResult r = copied.get();
  EXPECT_FALSE(r.ec) << r.ec.message();
  EXPECT_EQ(r.bytes, static_cast<std::int64_t>(data.size()));
  std::string got = received.get();
  EXPECT_EQ(got.size(), data.size());
  // Compared as a bool, so that a mismatch prints a position and not megabytes of text.
  EXPECT_TRUE(got == data) << "first difference at " << std::mismatch(got.begin(), got.end(), data.begin()).first - got.begin();
}

INSTANTIATE_TEST_SUITE_P(Modes, TlsTransfer,
                         ::testing::Values(TransferCase{"OnTheSocketThenCloseNotify", false, false},
                                           TransferCase{"OverAnotherStreamThenCloseNotify", true, false},
                                           TransferCase{"OnTheSocketAsConnectBackendThenClose", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Tls, WritingToAResetPeerFailsWithoutASignal) {
  // The process's default: a write to a reset socket raises SIGPIPE.
  auto old = ::signal(SIGPIPE, SIG_DFL);
  auto fut = asio::co_spawn(
      ex_,
      [](std::shared_ptr<TlsStream> c, std::shared_ptr<TlsStream> s) -> asio::awaitable<error_code> {
        asio::co_spawn(co_await asio::this_coro::executor,
                       [](std::shared_ptr<TlsStream> s) -> asio::awaitable<void> { co_await s->handshake(); }(s),
                       asio::detached);
        if (error_code ec = co_await c->handshake()) co_return ec;
        // The server goes away with a reset.
        auto& sock = static_cast<TcpStream&>(*s->lower()).socket();
        // Linger with a time of zero makes the close send a reset in place of the normal end of
        // the connection.
        sock.set_option(asio::socket_base::linger(true, 0));
        s->close();
        std::string chunk(64 * 1024, 'z');
        // The first writes may still succeed, as the socket takes them before the reset is
        // noticed. 200 chunks of 64 KiB are 12.5 MiB; if none of them fails, the empty error code
        // returned below fails the test.
        for (int i = 0; i < 200; ++i) {
          IoResult w = co_await writeAll(*c, asio::buffer(chunk));
          if (w.ec) co_return w.ec;
        }
        co_return error_code{};
      }(client_, server_stream_),
      asio::use_future);
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  error_code ec = fut.get();
  ::signal(SIGPIPE, old);
  // Getting here is half of the check: with the default handling restored, a SIGPIPE would have
  // ended the whole process.
  EXPECT_TRUE(ec);
}

TEST(TlsFiles, ValidityWindow) {
  // Validity runs from the first number to the second, relative to now: one window already over,
  // one not yet begun, one around the present.
  auto expired = ts::makeCertificate("e", -7200, -1);
  auto future = ts::makeCertificate("f", 3600, 7200);
  auto ok = ts::makeCertificate("o", -60, 60);
  auto e = parseFirstPemCertificate(expired.cert, "x");
  auto f = parseFirstPemCertificate(future.cert, "x");
  auto o = parseFirstPemCertificate(ok.cert, "x");
  EXPECT_TRUE(certificateValidity(e->get()).expired);
  EXPECT_TRUE(certificateValidity(f->get()).notYetValid);
  EXPECT_FALSE(certificateValidity(o->get()).expired);
  EXPECT_FALSE(certificateValidity(o->get()).notYetValid);
  // The caller's text comes back as the error when the input holds no PEM certificate.
  EXPECT_EQ(parseFirstPemCertificate("nothing", "failed to decode PEM").error().text(), "failed to decode PEM");
}

}  // namespace
}  // namespace net

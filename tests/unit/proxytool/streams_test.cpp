/*
 * Runs the relay between two connections over real loopback sockets, then the stream helpers
 * beside it. Coroutines run on the runner's context while the test thread plays the far ends with
 * blocking calls, so each test starts the relay before it waits for bytes. Reading a peer to its
 * end doubles as the check that a half-close was passed on. The rest covers half-close
 * descriptions, a stream over pipes, domain patterns and the splitting of host and port.
 */
#include "proxytool/modes/streams.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include "proxytool/modes/connect_proxy.h"
#include "support/proxytool_async.h"
#include "support/proxytool_peers.h"

namespace proxytool {
namespace {

namespace ts = testsupport;
using namespace std::chrono_literals;

// A TcpStream on the runner's context whose other end is a blocking socket
// of the test.
struct Pair {
  std::shared_ptr<net::TcpStream> stream;
  // A plain descriptor that Pair does not close; whoever made the pair must do so, as TearDown
  // does.
  int peer = -1;
};

Pair tcpPair(asio::io_context& ioc) {
  asio::ip::tcp::acceptor acc(ioc, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Connecting before accept does not block: the acceptor is already listening, so the system
  // completes the connection and queues it. One thread can thus do both ends. Port 0 above lets
  // the system pick a free port.
  int fd = ts::connectLoopback(acc.local_endpoint().port());
  asio::ip::tcp::socket s(ioc);
  acc.accept(s);
  return Pair{std::make_shared<net::TcpStream>(std::move(s)), fd};
}

class Fuse : public ::testing::Test {
 protected:
  void SetUp() override {
    front_ = tcpPair(runner_.context());
    back_ = tcpPair(runner_.context());
  }
  void TearDown() override {
    ::close(front_.peer);
    ::close(back_.peer);
  }
  // Runs fuse on a strand of its own and turns its end into a future. Changes to ctx_ must be made
  // before this call, because fuse may read it from another thread afterwards.
  std::future<void> start() {
    return asio::co_spawn(asio::make_strand(runner_.context()), fuse(ctx_, front_.stream, back_.stream),
                          asio::use_future);
  }
  ToolContext ctx_;
  ts::AsyncRunner runner_;
  // Declared after runner_, so the streams are destroyed before the context they use.
  Pair front_, back_;
};

TEST_F(Fuse, ClientEndingFirstStillGetsTheBackendsRest) {
  auto done = start();
  ts::sendAll(front_.peer, "request");
  ::shutdown(front_.peer, SHUT_WR);
  // The backend sees the request and then the end of it.
  EXPECT_EQ(ts::recvAll(back_.peer), "request");
  // It can still answer; the client gets it and then the end.
  ts::sendAll(back_.peer, "answer after half-close");
  ::shutdown(back_.peer, SHUT_WR);
  // Returns only once the client's side sees the end, so a relay that forgot to pass the
  // half-close on would hang here.
  EXPECT_EQ(ts::recvAll(front_.peer), "answer after half-close");
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
}

TEST_F(Fuse, BackendEndingFirstClosesTheClientsReadingSideOnly) {
  auto done = start();
  ts::sendAll(back_.peer, "banner");
  ::shutdown(back_.peer, SHUT_WR);
  EXPECT_EQ(ts::recvAll(front_.peer), "banner");
  // The client may still send until it ends too.
  ts::sendAll(front_.peer, "late bytes");
  ::shutdown(front_.peer, SHUT_WR);
  EXPECT_EQ(ts::recvAll(back_.peer), "late bytes");
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
}

TEST_F(Fuse, SecondDirectionIsCutAfterTheLimit) {
  // Short against the 10s wait below, so that the future can only become ready in time through
  // this limit.
  ctx_.settings.secondDoneTimeout = 200ms;
  auto done = start();
  ::shutdown(back_.peer, SHUT_WR);
  // Empty means that the end came with no bytes before it. It shows that the first direction is
  // done and the limit is running for the second.
  EXPECT_EQ(ts::recvAll(front_.peer), "");
  // The client never ends; fuse gives up and closes both.
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  // The front peer never ended its side, so this end comes from fuse closing the stream.
  EXPECT_EQ(ts::recvAll(back_.peer), "");
}

TEST_F(Fuse, LargeTransferBothWaysAtOnce) {
  auto done = start();
  // One MiB each way is meant to be more than a single read or write carries. Each sender and each
  // reader needs its own thread, as a blocking send stalls when the buffers are full and nobody
  // reads; the test thread is the second reader.
  std::string up(1 << 20, 'u'), down(1 << 20, 'd');
  std::string gotUp, gotDown;
  std::thread t1([&] {
    ts::sendAll(front_.peer, up);
    ::shutdown(front_.peer, SHUT_WR);
  });
  std::thread t2([&] {
    ts::sendAll(back_.peer, down);
    ::shutdown(back_.peer, SHUT_WR);
  });
  std::thread r1([&] { gotUp = ts::recvAll(back_.peer); });
  gotDown = ts::recvAll(front_.peer);
  t1.join();
  t2.join();
  r1.join();
  // Compared inside EXPECT_TRUE, so a mismatch does not print both megabyte strings.
  EXPECT_TRUE(gotUp == up);
  EXPECT_TRUE(gotDown == down);
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
}

TEST(HalfClose, DescriptionsByKind) {
  ts::AsyncRunner runner;
  Pair p = tcpPair(runner.context());
  std::string local = p.stream->localAddress(), remote = p.stream->remoteAddress();
  EXPECT_EQ(tcpCloseRead(p.stream.get()), "TCP: Local: " + local + " Remote: " + remote);
  EXPECT_EQ(runner.run(tcpCloseWrite(p.stream.get())), "CloseWrite TCP connection: Local: " + local + " Remote: " + remote);
  // The peer sees the end of our sending side.
  EXPECT_EQ(ts::recvAll(p.peer), "");
  auto buffered = std::make_shared<net::BufferedStream>(p.stream, "x");
  // A buffered stream is not half-closed: the write side gives an empty text and the read side a
  // Noop with the addresses of the stream beneath. A null stream is accepted too, with blank
  // addresses.
  EXPECT_EQ(runner.run(tcpCloseWrite(buffered.get())), "");
  EXPECT_EQ(tcpCloseRead(buffered.get()), "Noop (TLS?): Local: " + local + " Remote: " + remote);
  EXPECT_EQ(runner.run(tcpCloseWrite(nullptr)), "nil conn");
  EXPECT_EQ(tcpCloseRead(nullptr), "Noop (TLS?): Local:  Remote: ");
  ::close(p.peer);
}

TEST(StdioStreams, ReadsWritesAndHalfCloses) {
  ts::AsyncRunner runner;
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  // The stream reads from in[0] and writes to out[1]. The test keeps the opposite ends and closes
  // only those.
  auto s = std::make_shared<StdioStream>(runner.context().get_executor(), in[0], out[1]);
  EXPECT_EQ(s->localAddress(), "");
  ASSERT_EQ(::write(in[1], "abc", 3), 3);
  // The stream is passed as a parameter and not captured, so the coroutine's frame holds its own
  // reference.
  auto got = runner.run([](std::shared_ptr<StdioStream> s) -> asio::awaitable<std::string> {
    char b[16];
    auto r = co_await s->readSome(asio::buffer(b));
    co_await net::writeAll(*s, asio::buffer("xyz", 3));
    co_return std::string(b, r.n);
  }(s));
  EXPECT_EQ(got, "abc");
  EXPECT_EQ(runner.run(tcpCloseWrite(s.get())), "CloseWrite stream connection");
  // The reader of our output sees its end.
  char b[16];
  EXPECT_EQ(::read(out[0], b, sizeof b), 3);
  // A read of 0 means that the write end is closed; were it still open, this call would block.
  EXPECT_EQ(::read(out[0], b, sizeof b), 0);
  EXPECT_EQ(tcpCloseRead(s.get()), "stream conn closed read side");
  // Both sides are gone now.
  auto err = runner.run([](std::shared_ptr<StdioStream> s) -> asio::awaitable<net::error_code> {
    char b2[4];
    co_return (co_await s->readSome(asio::buffer(b2))).ec;
  }(s));
  // A read after the half-close must fail at once instead of waiting for input.
  EXPECT_EQ(err, asio::error::invalid_argument);
  ::close(in[1]);
  ::close(out[0]);
}

TEST(DomainPatterns, AreUnanchoredAndTriedInOrder) {
  auto list = compileDomainPatterns({"corp", "intranet"});
  ASSERT_TRUE(list);
  EXPECT_TRUE(checkIncludeDomainNameList(&*list, "wiki.corp.lan"));
  // The pattern corp matches anywhere, even inside another word. A null list, further down, lets
  // every name through.
  EXPECT_TRUE(checkIncludeDomainNameList(&*list, "notcorp.example"));
  EXPECT_TRUE(checkIncludeDomainNameList(&*list, "hr.intranet"));
  EXPECT_FALSE(checkIncludeDomainNameList(&*list, "public.example"));
  EXPECT_TRUE(checkIncludeDomainNameList(nullptr, "anything"));
  auto anchored = compileDomainPatterns({"^corp\\.lan$"});
  ASSERT_TRUE(anchored);
  EXPECT_TRUE(checkIncludeDomainNameList(&*anchored, "corp.lan"));
  EXPECT_FALSE(checkIncludeDomainNameList(&*anchored, "wiki.corp.lan"));
  // Two of the patterns are invalid, and the error names the first of them in list order.
  auto bad = compileDomainPatterns({"ok", "(", "also("});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("invalid domain regexp: (, error: ")) << bad.error().text();
}

TEST(ConnectTargets, SplitHostPort) {
  std::string h, p;
  splitHostPort("db1:5432", h, p);
  EXPECT_EQ(h + "|" + p, "db1|5432");
  splitHostPort("[fd00::1]:22", h, p);
  EXPECT_EQ(h + "|" + p, "fd00::1|22");
  // h and p still hold the values of the call before, so this also shows that a failed split
  // clears both.
  splitHostPort("noport", h, p);
  EXPECT_EQ(h + "|" + p, "|");
}

}  // namespace
}  // namespace proxytool

/*
 * Drives relay() over real loopback sockets and checks how its two copy directions end: by a
 * half-close, by the half-open limit, or by the caller's own half-close callback. Pairs connects
 * the sockets, and startRelay spawns the relay with the client as side A and the far stream as
 * side B. The relay fills the shared Ends list from its own thread; the tests read that list and
 * the result only after the future is ready, which is what orders the accesses.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>

#include "net/relay.h"
#include "support/proxytool_async.h"

namespace net {
namespace {

namespace ts = testsupport;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// Two loopback connections: the test holds the outer ends as blocking
// sockets, the relay the inner ends as streams.
struct Pairs {
  asio::io_context blocking;  // never run: the peers' calls block
  tcp::socket clientPeer{blocking}, farPeer{blocking};
  std::shared_ptr<TcpStream> client, far;

  explicit Pairs(asio::io_context& relayIo) {
    tcp::acceptor acc(relayIo, {asio::ip::make_address("127.0.0.1"), 0});
    for (auto* peer : {&clientPeer, &farPeer}) {
      // The listening socket's backlog completes the connect before accept is called, so one
      // thread can do both. Connecting one peer at a time makes the next accepted socket that
      // peer's other half.
      peer->connect(acc.local_endpoint());
      tcp::socket inner(asio::make_strand(relayIo));
      acc.accept(inner);
      (peer == &clientPeer ? client : far) = std::make_shared<TcpStream>(std::move(inner));
    }
  }
};

// Everything `peer` receives until its far end closes or fails.
std::string readToEnd(tcp::socket& peer) {
  std::string got;
  char buf[4096];
  error_code ec;
  for (;;) {
    // End of stream arrives as an error with n equal to 0, so the append adds nothing then. A
    // reset ends the loop just as an orderly close does.
    std::size_t n = peer.read_some(asio::buffer(buf), ec);
    got.append(buf, n);
    if (ec) return got;
  }
}

void send(tcp::socket& peer, std::string_view text) { asio::write(peer, asio::buffer(text.data(), text.size())); }

struct Ends {
  std::vector<std::pair<RelaySide, std::int64_t>> copies;  // in the order they ended
};

// Sets onCopyEnd itself, replacing one the caller put in `o`. The callback shares ownership of
// `ends`, so the list outlives a test that returns early. An exception in the relay comes out of
// the future's get().
std::future<RelayResult> startRelay(Pairs& p, RelayOptions o, std::shared_ptr<Ends> ends) {
  o.onCopyEnd = [ends](RelaySide from, const CopyResult& r) { ends->copies.emplace_back(from, r.bytes); };
  return asio::co_spawn(p.client->socket().get_executor(), relay(p.client, p.far, std::move(o)), asio::use_future);
}

TEST(Relay, AHalfCloseReachesTheOtherPeerWhileTheOtherDirectionFlows) {
  struct Case {
    const char* name;
    std::optional<std::chrono::steady_clock::duration> limit;
  };
  // Ten minutes is far beyond the 30 s wait below, so in the second case the peers' own endings
  // must finish the relay, not the limit.
  const Case cases[] = {{"no half-open limit", std::nullopt}, {"a limit the peer keeps", 10min}};
  for (const auto& c : cases) {
    ts::AsyncRunner run;
    Pairs p(run.context());
    auto ends = std::make_shared<Ends>();
    RelayOptions o;
    o.halfOpenLimit = c.limit;
    auto done = startRelay(p, std::move(o), ends);

    send(p.clientPeer, "request");
    p.clientPeer.shutdown(tcp::socket::shutdown_send);
    // The far peer sees the client's end of input...
    EXPECT_EQ(readToEnd(p.farPeer), "request") << c.name;
    // ...and still answers through the open direction.
    send(p.farPeer, "answer, after the client finished sending");
    p.farPeer.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(readToEnd(p.clientPeer), "answer, after the client finished sending") << c.name;

    ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << c.name;
    const RelayResult r = done.get();
    EXPECT_FALSE(r.halfOpenExpired) << c.name;
    ASSERT_TRUE(r.aToB && r.bToA) << c.name;
    EXPECT_EQ(r.aToB->bytes, 7);
    EXPECT_EQ(r.bToA->bytes, 41);
    EXPECT_FALSE(r.aToB->ec) << r.aToB->ec.message();
    // The far peer ends its side only after reading the client's end, so A is expected before B.
    EXPECT_EQ(ends->copies, (std::vector<std::pair<RelaySide, std::int64_t>>{{RelaySide::A, 7}, {RelaySide::B, 41}}))
        << c.name;
    EXPECT_FALSE(p.client->isOpen());
    EXPECT_FALSE(p.far->isOpen());
  }
}

TEST(Relay, AfterTheHalfOpenLimitBothStreamsCloseAndTheLateDirectionIsNotCounted) {
  ts::AsyncRunner run;
  Pairs p(run.context());
  auto ends = std::make_shared<Ends>();
  RelayOptions o;
  o.halfOpenLimit = 1ms;
  auto done = startRelay(p, std::move(o), ends);

  p.clientPeer.shutdown(tcp::socket::shutdown_send);
  // The far peer never ends its side; the relay closes it.
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  const RelayResult r = done.get();
  EXPECT_TRUE(r.halfOpenExpired);
  ASSERT_TRUE(r.aToB);
  EXPECT_EQ(r.aToB->bytes, 0);
  // The direction cut off by the limit has no result at all, unlike A's, which ended by itself
  // with 0 bytes.
  EXPECT_FALSE(r.bToA);
  EXPECT_EQ(readToEnd(p.farPeer), "");
  EXPECT_EQ(readToEnd(p.clientPeer), "");
}

TEST(Relay, BytesReadAheadGoFirstAndTheCallersHalfCloseReplacesTheDefault) {
  ts::AsyncRunner run;
  Pairs p(run.context());
  auto ends = std::make_shared<Ends>();
  auto firstHalfClose = std::make_shared<std::atomic<int>>(-1);
  RelayOptions o;
  o.aReader = std::make_shared<BufferedStream>(p.client, "read ahead|");
  StreamPtr client = p.client, far = p.far;
  // Ends both directions at the first end: the far peer, which never ends
  // its side, cannot hold the relay open.
  o.halfClose = [firstHalfClose, client, far](RelaySide from) -> asio::awaitable<void> {
    int none = -1;
    // Succeeds only while the value is still -1, so a later call for the other side cannot
    // overwrite the first.
    firstHalfClose->compare_exchange_strong(none, static_cast<int>(from));
    client->close();
    far->close();
    co_return;
  };
  auto done = startRelay(p, std::move(o), ends);

  send(p.clientPeer, "from the socket");
  p.clientPeer.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(readToEnd(p.farPeer), "read ahead|from the socket");
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  const RelayResult r = done.get();
  EXPECT_EQ(firstHalfClose->load(), static_cast<int>(RelaySide::A));
  ASSERT_TRUE(r.aToB);
  // 11 bytes held ahead in aReader plus 15 from the socket.
  EXPECT_EQ(r.aToB->bytes, 26);
  EXPECT_FALSE(r.halfOpenExpired);
  EXPECT_EQ(readToEnd(p.clientPeer), "");
}

}  // namespace
}  // namespace net

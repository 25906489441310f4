/*
 * Runs the accept loop over a loopback listener and checks when it pauses, goes on or ends.
 * Clients connect before the loop starts, so their connections already wait in the listener's
 * queue. The callbacks change the test's own state, such as the acceptor, the counters and the
 * descriptor shortage, and need no lock because the test thread itself drives the io_context.
 */
#include <gtest/gtest.h>

#include "net/accept.h"
#include "support/no_descriptors.h"

namespace net {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// Runs the loop on `io` (this thread) to its end.
error_code runLoop(asio::io_context& io, tcp::acceptor& acc, AcceptBackoff& backoff,
                   std::function<void(tcp::socket)> onConnection, AcceptLoopOptions o) {
  // Empty means that the loop never completed, which is different from completing with no error.
  std::optional<error_code> ended;
  asio::co_spawn(io, acceptLoop(acc, backoff, std::move(onConnection), std::move(o)),
                 [&](std::exception_ptr e, error_code ec) {
                   // Thrown from the completion handler, the exception leaves through io.run() and
                   // reaches the test.
                   if (e) std::rethrow_exception(e);
                   ended = ec;
                 });
  io.run();
  EXPECT_TRUE(ended.has_value());
  return ended.value_or(asio::error::fault);
}

TEST(AcceptLoop, OutOfDescriptorsItPausesAndRetriesThenASuccessResetsTheBackoff) {
  asio::io_context io;
  tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket client(io);
  // Connected while descriptors are still to be had; the client needs one of its own.
  client.connect(acc.local_endpoint());

  // One step is used up before the loop, so without a reset the next pause would be 2 ms. Getting
  // 1 ms at the end proves that the success reset it.
  AcceptBackoff backoff(1ms, 2ms);
  (void)backoff.next();  // a run of failures before this loop
  std::vector<error_code> failures;
  std::vector<tcp::endpoint> accepted;
  auto none = std::make_unique<testsupport::NoDescriptors>();
  ASSERT_TRUE(none->ok());
  AcceptLoopOptions o;
  o.onError = [&](const error_code& ec) -> std::optional<std::chrono::milliseconds> {
    failures.push_back(ec);
    // The third failure ends the shortage from inside the callback, so the retry after this pause
    // can succeed.
    if (failures.size() == 3) none.reset();  // descriptors come back
    // Returning no pause tells the loop to give up and end with this error.
    if (!isTemporaryAcceptError(ec)) return std::nullopt;
    return backoff.next();
  };
  const error_code ended = runLoop(
      io, acc, backoff,
      [&](tcp::socket s) {
        accepted.push_back(s.remote_endpoint());
        // The next accept fails for good.
        acc.close();
      },
      std::move(o));
  none.reset();

  // Three failures for want of descriptors, then one from the acceptor that the connection handler
  // closed.
  ASSERT_EQ(failures.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(isTemporaryAcceptError(failures[i])) << failures[i].message();
  EXPECT_EQ(ended, failures.back());
  EXPECT_FALSE(isTemporaryAcceptError(ended)) << ended.message();
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0], client.local_endpoint());
  // The success started the back-off over.
  EXPECT_EQ(backoff.next(), 1ms);
}

TEST(AcceptLoop, EndsWithTheErrorByDefaultOrWhenStoppedWithNone) {
  struct Case {
    const char* name;
    bool stopAfterFirst;
    bool closeFirst;
    error_code ends;
    std::size_t connections;
  };
  const Case cases[] = {
      {"a closed listener ends it with the error", false, true, asio::error::bad_descriptor, 0},
      {"stopped after a connection: no error, nothing more", true, false, error_code{}, 1},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
    // Two clients wait, so the stopped case can show that the second is left alone.
    tcp::socket a(io), b(io);
    a.connect(acc.local_endpoint());
    b.connect(acc.local_endpoint());
    if (c.closeFirst) acc.close();
    AcceptBackoff backoff;
    std::size_t connections = 0, beforeAccept = 0;
    AcceptLoopOptions o;
    o.beforeAccept = [&]() -> asio::awaitable<void> {
      ++beforeAccept;
      co_return;
    };
    o.stopped = [&] { return c.stopAfterFirst && connections > 0; };
    const error_code ended = runLoop(
        io, acc, backoff, [&](tcp::socket) { ++connections; }, std::move(o));
    EXPECT_EQ(ended, c.ends) << c.name << ": " << ended.message();
    EXPECT_EQ(connections, c.connections) << c.name;
    // The hook runs once more than there are connections: 0 + 1 for the closed listener, 1 + 1 for
    // the stopped loop. So it also runs in the round in which the loop ends.
    EXPECT_EQ(beforeAccept, c.connections + 1) << c.name;
  }
}

}  // namespace
}  // namespace net

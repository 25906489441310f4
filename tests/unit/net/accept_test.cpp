/*
 * Checks the pauses and log limiting of AcceptBackoff, and which accept errors count as temporary.
 * The first two tests need no sockets or sleeping, since next() only returns a pause and
 * shouldLog() is given its time. The last provokes a real descriptor shortage on a loopback
 * listener.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "net/accept.h"
#include "support/no_descriptors.h"

namespace {

using namespace std::chrono_literals;

TEST(AcceptBackoff, DoublesFromTheMinimumUpToTheMaximumAndStartsOverAfterASuccess) {
  net::AcceptBackoff b(5ms, 1s);
  std::vector<std::chrono::milliseconds> got;
  for (int i = 0; i < 10; ++i) got.push_back(b.next());
  EXPECT_EQ(got, (std::vector<std::chrono::milliseconds>{5ms, 10ms, 20ms, 40ms, 80ms, 160ms, 320ms, 640ms, 1s, 1s}));
  b.reset();
  EXPECT_EQ(b.next(), 5ms);
}

TEST(AcceptBackoff, ReportsTheFirstFailureThenAtMostOncePerPeriodWithTheCountInBetween) {
  net::AcceptBackoff b;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  // A value that must be overwritten, so that the 0 below is known to come from shouldLog.
  std::uint64_t more = 99;
  (void)b.next();
  ASSERT_TRUE(b.shouldLog(t0, more));
  EXPECT_EQ(more, 0u);
  for (int i = 1; i <= 500; ++i) {
    (void)b.next();
    // The times reach 500 * 10 ms = 5 s, still inside the period, so these 500 failures are
    // counted but not reported.
    EXPECT_FALSE(b.shouldLog(t0 + i * 10ms, more)) << i;
  }
  (void)b.next();
  ASSERT_TRUE(b.shouldLog(t0 + 10s, more));
  // The count leaves out the failure being reported now: 500, not 501.
  EXPECT_EQ(more, 500u);
}

// The failures these loops meet when the process is out of descriptors are
// the temporary kind; a closed listener is not.
TEST(AcceptBackoff, OutOfDescriptorsIsTemporary) {
  net::asio::io_context io;
  net::asio::ip::tcp::acceptor acc(io, {net::asio::ip::make_address("127.0.0.1"), 0});
  net::asio::ip::tcp::socket client(io);
  client.connect(acc.local_endpoint());
  net::error_code ec;
  {
    testsupport::NoDescriptors none;
    ASSERT_TRUE(none.ok());
    // A socket object that is not open holds no descriptor, so it can be made during the shortage;
    // accept is the call that needs one.
    net::asio::ip::tcp::socket accepted(io);
    acc.accept(accepted, ec);
  }
  ASSERT_TRUE(ec);
  EXPECT_TRUE(net::isTemporaryAcceptError(ec)) << ec.message();
  EXPECT_FALSE(net::isTemporaryAcceptError(net::asio::error::bad_descriptor));
  EXPECT_FALSE(net::isTemporaryAcceptError(net::asio::error::operation_aborted));
}

}  // namespace

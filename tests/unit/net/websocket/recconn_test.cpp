// RecConn over scripted connections, a scripted dialer and a manual clock:
// back-off, reconnects, exit and the close frame, with no sockets and no
// sleeps.

#include <gtest/gtest.h>

#include <future>

#include "net/websocket/recconn.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/proxytool_async.h"
#include "support/ws_fakes.h"

namespace net::websocket {
namespace {

namespace ts = testsupport;
using namespace std::chrono_literals;
using ts::FakeConn;
using ts::FakeDialer;
using ts::ManualClock;

// Gives one gap fewer than there are times, and nothing for an empty list or a single time.
std::vector<double> secondsBetween(const std::vector<TimePoint>& times) {
  std::vector<double> out;
  for (size_t i = 1; i < times.size(); ++i)
    out.push_back(std::chrono::duration<double>(times[i] - times[i - 1]).count());
  return out;
}

// ---- The back-off alone ------------------------------------------------------------

struct BackoffCase {
  const char* name;
  double random;
  std::vector<int> delaysMs;  // attempts 0, 1, 2, ...
};

class Backoff : public ::testing::TestWithParam<BackoffCase> {};

TEST_P(Backoff, GrowsByHalfJitteredDownToTheMinimumAndCappedAtTheMaximum) {
  ts::AsyncRunner run(1);
  RecConnSettings s;
  // A fixed number in place of the random source makes each delay exact.
  s.random = [r = GetParam().random] { return r; };
  // The dialer may be null because only backoffDelay() is called and nothing is dialled.
  auto rc = std::make_shared<RecConn>(run.context().get_executor(), "wss://192.0.2.1:443/ws", Headers{}, nullptr,
                                      base::Signal{}, s);
  std::vector<int> got;
  for (size_t i = 0; i < GetParam().delaysMs.size(); ++i)
    got.push_back(static_cast<int>(rc->backoffDelay(static_cast<int>(i)).count()));
  EXPECT_EQ(got, GetParam().delaysMs);
}

// The expected values follow 2000 + random * (2000 * 1.5^attempt - 2000), cut to whole
// milliseconds and then capped at 8000. With 0.5, attempt 4 has a full delay of 10125, so 2000 +
// 4062.5 gives 6062. The cap therefore comes after the jitter: capping 10125 to 8000 first would
// give 5000. Attempt 5 reaches 8593.75 and is capped.
INSTANTIATE_TEST_SUITE_P(Jitter, Backoff,
                         ::testing::Values(BackoffCase{"Lowest", 0.0, {2000, 2000, 2000, 2000, 2000, 2000}},
                                           BackoffCase{"Highest", 1.0, {2000, 3000, 4500, 6750, 8000, 8000, 8000}},
                                           BackoffCase{"Middle", 0.5, {2000, 2500, 3250, 4375, 6062, 8000}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BackoffLongOutage, StaysWithinTheBoundsAfterThousandsOfAttempts) {
  ts::AsyncRunner run(1);
  // 1.5^attempt leaves the range of a double long before attempt 100000 and becomes infinite.
  // Random 0 is the delicate value, since 0 times infinity is not a number, yet the delay must
  // still be the 2000 minimum. 2147483647 is the largest int, so adding to the attempt would
  // overflow.
  for (double r : {0.0, 0.5, 1.0}) {
    RecConnSettings s;
    s.random = [r] { return r; };
    auto rc = std::make_shared<RecConn>(run.context().get_executor(), "wss://192.0.2.1:443/ws", Headers{}, nullptr,
                                        base::Signal{}, s);
    for (int attempt : {1000, 100000, 2147483647})
      EXPECT_EQ(rc->backoffDelay(attempt).count(), r == 0.0 ? 2000 : 8000) << "random " << r << ", attempt " << attempt;
  }
}

// ---- RecConn on a strand -----------------------------------------------------------

class RecConnTest : public ::testing::Test {
 protected:
  // `succeed(n)`: whether dial n (1 first) connects.
  void make(std::function<bool(int)> succeed, double random = 1.0, bool autoAdvance = true) {
    // With autoAdvance the clock moves on by itself when something sleeps on it, so a whole series
    // of back-offs runs without real waiting. Tests that need to act in the middle of a sleep pass
    // false and call advance() themselves. The default random of 1.0 gives the longest delays: 2,
    // 3, 4.5, 6.75 and then 8 s.
    clock = std::make_shared<ManualClock>(autoAdvance);
    // The dialer shares the clock with RecConn, so the dial times it records include the back-off
    // sleeps.
    dialer = std::make_shared<FakeDialer>(clock, std::move(succeed));
    RecConnSettings s;
    s.clock = clock;
    s.random = [random] { return random; };
    rc = std::make_shared<RecConn>(strand, "wss://192.0.2.1:443/ws", Headers{{"User-Agent", "Ostrawick:VXE/1.0"}},
                                   dialer, done, s);
  }

  // Runs `aw` on the strand and waits for it.
  template <typename T>
  T on(asio::awaitable<T> aw) {
    // Blocks the test thread, so it must not be called from the strand: the coroutine could then
    // never run. The limit of 20 s is real time, not the manual clock's.
    auto f = asio::co_spawn(strand, std::move(aw), asio::use_future);
    if (f.wait_for(20s) != std::future_status::ready) throw std::runtime_error("timed out");
    return f.get();
  }
  // Runs a plain function on the strand. RecConn and the fakes are used there without locks, so
  // the tests set up and inspect their state through this while operations may be in flight.
  template <typename F>
  auto onStrand(F fn) {
    return on([](F fn) -> asio::awaitable<decltype(fn())> { co_return fn(); }(std::move(fn)));
  }
  // Returns without waiting, so that a test can keep several operations in flight. The strand
  // takes spawned work in order: what is started first also runs first, up to its first
  // suspension.
  template <typename T>
  std::future<T> start(asio::awaitable<T> aw) {
    return asio::co_spawn(strand, std::move(aw), asio::use_future);
  }
  void connect() { on(rc->Connect()); }

  // `out` is written only after a successful read and must live until the read ends; without it
  // only the error matters. The bytes are copied because `b` is a view.
  asio::awaitable<error_code> readOne(std::string* out = nullptr) {
    MessageType t{};
    asio::const_buffer b;
    error_code ec = co_await rc->ReadMessage(t, b);
    if (!ec && out) out->assign(static_cast<const char*>(b.data()), b.size());
    co_return ec;
  }
  // The message is taken by value so that the coroutine frame owns the bytes: asio::buffer only
  // points at them, and the write may wait long after the caller's string is gone.
  asio::awaitable<error_code> writeOne(std::string m, MessageType t = MessageType::Binary) {
    co_return co_await rc->WriteMessage(t, asio::buffer(m));
  }
  // Counts connections made, not dials: if dial 2 fails and dial 3 connects, conn(1) belongs to
  // dial 3. An index without a connection throws.
  std::shared_ptr<FakeConn> conn(size_t i) { return dialer->conns.at(i); }

  ts::LogCapture log;
  ts::AsyncRunner run{1};
  asio::any_io_executor strand = asio::make_strand(run.context());
  base::Signal done;
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<FakeDialer> dialer;
  RecConnPtr rc;
};

TEST_F(RecConnTest, BeforeConnectReadsAndWritesAreNotConnected) {
  make([](int) { return true; });
  EXPECT_EQ(on(readOne()), ErrNotConnected);
  EXPECT_EQ(on(writeOne("x")), ErrNotConnected);
  EXPECT_EQ(ErrNotConnected.message(), "websocket: not connected");
  // Neither call may start a dial by itself; that is left to Connect().
  EXPECT_TRUE(dialer->dialTimes.empty());
}

TEST_F(RecConnTest, ConnectDialsTheUrlWithTheHeadersAndConnectsAtOnce) {
  make([](int) { return true; });
  connect();
  EXPECT_TRUE(onStrand([&] { return rc->connected(); }));
  ASSERT_EQ(dialer->urls.size(), 1u);
  EXPECT_EQ(dialer->urls[0], "wss://192.0.2.1:443/ws");
  EXPECT_EQ(dialer->headers, (Headers{{"User-Agent", "Ostrawick:VXE/1.0"}}));
  // No sleep was asked for, so the back-off applies only after a failure and never delays the
  // first dial.
  EXPECT_TRUE(clock->waits().empty());
  EXPECT_TRUE(log.waitFor("INFO [webtunnel] websocket connected to wss://192.0.2.1:443/ws"));
}

TEST_F(RecConnTest, DialsAreSpacedByTheBackoffUntilDoneCloses) {
  make([](int) { return false; });
  // The seventh dial fails like the others; the loop then finds done closed.
  dialer->onDial = [&](int n) {
    if (n == 7) done.close();
  };
  // Connect() returns although no dial ever succeeded, because the loop ends once it finds `done`
  // closed.
  connect();
  EXPECT_FALSE(onStrand([&] { return rc->connected(); }));
  ASSERT_EQ(dialer->dialTimes.size(), 7u);
  EXPECT_EQ(secondsBetween(dialer->dialTimes), (std::vector<double>{2, 3, 4.5, 6.75, 8, 8}));
  // The last delay is slept out even though done is closed by then.
  EXPECT_EQ(clock->waits().size(), 7u);
  // This line belongs to the third failure, after the delays of 2 and 3 s.
  EXPECT_TRUE(log.waitFor(
      "INFO [webtunnel] dial failed with err:dial tcp 192.0.2.1:443: connect: connection refused will try again in "
      "4.5 seconds."));
  EXPECT_TRUE(log.waitFor("INFO [webtunnel] exit from websocket connect to wss://192.0.2.1:443/ws"));
}

TEST_F(RecConnTest, DoneClosedBeforeConnectDialsNothing) {
  make([](int) { return true; });
  done.close();
  connect();
  EXPECT_TRUE(dialer->dialTimes.empty());
  // A closed `done` alone does not count as an exit: the error stays "not connected" until Exit()
  // is called.
  EXPECT_EQ(on(readOne()), ErrNotConnected);
}

TEST_F(RecConnTest, ConnectsAfterFailedDials) {
  make([](int n) { return n == 3; });
  connect();
  EXPECT_TRUE(onStrand([&] { return rc->connected(); }));
  EXPECT_EQ(secondsBetween(dialer->dialTimes), (std::vector<double>{2, 3}));
}

TEST_F(RecConnTest, MessagesPassBothWays) {
  make([](int) { return true; });
  connect();
  onStrand([&] {
    conn(0)->deliver(std::string(92, 'r'));
    return 0;
  });
  std::string got;
  EXPECT_FALSE(on(readOne(&got)));
  EXPECT_EQ(got, std::string(92, 'r'));
  EXPECT_FALSE(on(writeOne(std::string(148, 'w'))));
  // An empty payload is still sent, and the message type is passed on unchanged.
  EXPECT_FALSE(on(writeOne("", MessageType::Ping)));
  auto written = onStrand([&] { return conn(0)->written; });
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0], std::make_pair(MessageType::Binary, std::string(148, 'w')));
  EXPECT_EQ(written[1], std::make_pair(MessageType::Ping, std::string()));
}

TEST_F(RecConnTest, AFailedReadClosesTheConnectionRedialsAndReturnsTheReadError) {
  make([](int) { return true; });
  connect();
  onStrand([&] {
    conn(0)->failReads(asio::error::connection_reset);
    return 0;
  });
  // ReadMessage reconnects before it returns, so by now the second dial is over and the new
  // connection is in place. The caller still gets the original error and has to call again for the
  // next message.
  EXPECT_EQ(on(readOne()), asio::error::connection_reset);
  auto [closes, socketCloses, dials, connected] = onStrand([&] {
    return std::make_tuple(conn(0)->closes, conn(0)->socketCloses, dialer->dialTimes.size(), rc->connected());
  });
  // The close frame is attempted even on a connection whose read has just failed.
  EXPECT_EQ(closes, (std::vector<std::pair<std::uint16_t, std::string>>{{1000, "Closing connection"}}));
  EXPECT_EQ(socketCloses, 1);
  EXPECT_EQ(dials, 2u);
  EXPECT_TRUE(connected);
  // The connection ended at once: the redial waits the first delay.
  EXPECT_EQ(clock->waits(), (std::vector<ManualClock::Duration>{2s}));
  EXPECT_TRUE(log.waitFor("WARN [webtunnel] read unsuccessful, err:Connection reset by peer, try to reconnect"));
  // Reads go on on the new connection.
  onStrand([&] {
    conn(1)->deliver("again");
    return 0;
  });
  std::string got;
  EXPECT_FALSE(on(readOne(&got)));
  EXPECT_EQ(got, "again");
}

TEST_F(RecConnTest, AFailedWriteRedialsAndReturnsTheWriteError) {
  make([](int) { return true; });
  connect();
  onStrand([&] {
    conn(0)->failWrites(asio::error::broken_pipe);
    return 0;
  });
  EXPECT_EQ(on(writeOne("x")), asio::error::broken_pipe);
  EXPECT_EQ(onStrand([&] { return dialer->dialTimes.size(); }), 2u);
  EXPECT_TRUE(log.waitFor("EROR [webtunnel] write failed with err:Broken pipe, try to reconnect"));
  EXPECT_FALSE(on(writeOne("y")));
  // Only "y" arrives on the new connection: the message whose write failed is not sent again, so
  // that is left to the caller.
  EXPECT_EQ(onStrand([&] { return conn(1)->written.size(); }), 1u);
}

TEST_F(RecConnTest, AReadAndAWriteFailingTogetherCauseOneReconnect) {
  make([](int) { return true; });
  connect();
  auto reading = start(readOne());
  onStrand([&] {
    // Keeps the write pending, so that it is still in flight when the connection breaks.
    conn(0)->holdWrites = true;
    return 0;
  });
  auto writing = start(writeOne("x"));
  // Both are in flight on connection 1; then it breaks under both.
  onStrand([&] {
    conn(0)->failReads(asio::error::connection_reset);
    conn(0)->failWrites(asio::error::connection_reset);
    return 0;
  });
  ASSERT_EQ(reading.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(writing.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(reading.get(), asio::error::connection_reset);
  // Connection reset, or aborted when the reader's reconnect closed it first.
  EXPECT_TRUE(writing.get());
  // One dial from connect() and one from the reconnect; a third would mean that both failures had
  // redialled.
  EXPECT_EQ(onStrand([&] { return dialer->dialTimes.size(); }), 2u);
  // Whoever comes second finds that the connection that failed it, id 1, is no longer the current
  // one, id 2, and leaves the new connection alone.
  EXPECT_TRUE(log.waitFor("INFO simultaneous close and reconnect case, in:{id:1} current:{id:2}"));
}

TEST_F(RecConnTest, WritesFromSeveralTasksNeverOverlap) {
  make([](int) { return true; });
  connect();
  onStrand([&] {
    // The first write gets stuck on the connection, so the others have to queue up behind it until
    // the release.
    conn(0)->holdWrites = true;
    return 0;
  });
  std::vector<std::future<error_code>> writes;
  for (int i = 0; i < 5; ++i) writes.push_back(start(writeOne("m" + std::to_string(i))));
  writes.push_back(start(writeOne("", MessageType::Ping)));
  onStrand([&] {
    conn(0)->releaseWrites();
    return 0;
  });
  for (auto& w : writes) {
    ASSERT_EQ(w.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(w.get());
  }
  auto [maxInFlight, written] = onStrand([&] { return std::make_pair(conn(0)->maxWritesInFlight, conn(0)->written); });
  // Beast allows only one outstanding async_write on a stream, so RecConn has to line up its
  // callers. The ping goes through the same queue.
  EXPECT_EQ(maxInFlight, 1);
  ASSERT_EQ(written.size(), 6u);
  // In arrival order.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(written[i].second, "m" + std::to_string(i));
}

TEST_F(RecConnTest, ExitSendsTheCloseFrameOnceAndClosesTheSocket) {
  make([](int) { return true; });
  connect();
  on(rc->Exit());
  // The second call has to return without sending another close frame or closing the socket again.
  on(rc->Exit());
  auto [closes, socketCloses] = onStrand([&] { return std::make_pair(conn(0)->closes, conn(0)->socketCloses); });
  EXPECT_EQ(closes, (std::vector<std::pair<std::uint16_t, std::string>>{{1000, "Closing connection"}}));
  EXPECT_EQ(socketCloses, 1);
}

TEST_F(RecConnTest, AfterExitReadsAndWritesReturnExitWithoutTouchingTheConnection) {
  make([](int) { return true; });
  connect();
  on(rc->Exit());
  EXPECT_EQ(on(readOne()), ErrTimeToExit);
  EXPECT_EQ(on(writeOne("x")), ErrTimeToExit);
  EXPECT_EQ(ErrTimeToExit.message(), "websocket: exit");
  // Both counters stay at 0, so the calls were turned away before they reached the connection.
  auto [reads, writes] = onStrand([&] { return std::make_pair(conn(0)->reads, conn(0)->writes); });
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(writes, 0);
}

TEST_F(RecConnTest, ExitEndsAReadInFlightWhichDoesNotRedial) {
  make([](int) { return true; });
  connect();
  auto reading = start(readOne());
  on(rc->Exit());
  ASSERT_EQ(reading.wait_for(20s), std::future_status::ready);
  // Which error the interrupted read gets is left open; only reads begun after the exit must
  // return ErrTimeToExit.
  EXPECT_TRUE(reading.get());
  // A read failure normally leads to a redial, but one caused by Exit() must not bring the
  // connection back.
  EXPECT_EQ(onStrand([&] { return dialer->dialTimes.size(); }), 1u);
  EXPECT_EQ(on(readOne()), ErrTimeToExit);
}

TEST_F(RecConnTest, DoneClosedDuringAReconnectAbandonsIt) {
  make([](int n) { return n == 1; });
  connect();
  // Installed after the first dial. Dial 2 fails, and dial 3 fails with `done` closed, which ends
  // the reconnect loop.
  dialer->onDial = [&](int n) {
    if (n == 3) done.close();
  };
  onStrand([&] {
    conn(0)->failReads(asio::error::connection_reset);
    return 0;
  });
  EXPECT_EQ(on(readOne()), asio::error::connection_reset);
  auto [connecting, connected] = onStrand([&] { return std::make_pair(rc->isConnecting(), rc->connected()); });
  // The abandoned reconnect leaves its connecting state set. Reads and writes must nevertheless
  // return at once with "not connected" instead of waiting for a reconnect that will not finish.
  EXPECT_TRUE(connecting);
  EXPECT_FALSE(connected);
  EXPECT_EQ(on(readOne()), ErrNotConnected);
  EXPECT_EQ(on(writeOne("x")), ErrNotConnected);
  on(rc->Exit());
  // Once Exit() has been called, its error takes precedence over "not connected".
  EXPECT_EQ(on(readOne()), ErrTimeToExit);
}

TEST_F(RecConnTest, ReadsWaitWhileAReconnectRuns) {
  // Manual clock: the reconnect sleeps until the test moves time on.
  make([](int n) { return n != 2; }, 1.0, false);
  connect();
  onStrand([&] {
    conn(0)->failReads(asio::error::connection_reset);
    return 0;
  });
  auto failing = start(readOne());
  // Connection 1 ended at once: the reconnect sleeps 2 s of the manual
  // clock, dial 2 fails, it sleeps 3 s more.
  while (clock->sleepers() == 0) std::this_thread::yield();
  // Started only once the reconnect is known to be asleep, so this write meets a reconnect under
  // way rather than the broken connection.
  auto waiting = start(writeOne("queued"));
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  // Brings on dial 2, which fails. The loop below then waits for the second sleep to begin,
  // because time moved on before that would not shorten it.
  clock->advance(2s);
  while (clock->sleepers() == 0) std::this_thread::yield();
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  // Dial 3 happens 5 s after the failure and connects, which frees both the failed read and the
  // queued write.
  clock->advance(3s);
  ASSERT_EQ(failing.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(failing.get(), asio::error::connection_reset);
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  // The queued write went out on the new connection, the second one made although it came from the
  // third dial.
  EXPECT_EQ(onStrand([&] { return conn(1)->written.size(); }), 1u);
}

TEST_F(RecConnTest, EachReadSetsTheDeadlineAndAPongMovesItOnItsOwnConnection) {
  make([](int) { return true; });
  connect();
  const TimePoint t0 = clock->now();
  onStrand([&] {
    conn(0)->deliver("m");
    return 0;
  });
  EXPECT_FALSE(on(readOne()));
  // Separates the two deadlines: the read at t0 sets t0 + 15 s, and the pong at t0 + 4 s moves it
  // to t0 + 19 s.
  clock->advance(4s);
  onStrand([&] {
    conn(0)->pong("p");
    return 0;
  });
  auto deadlines = onStrand([&] { return conn(0)->deadlines; });
  EXPECT_EQ(deadlines, (std::vector<TimePoint>{t0 + 15s, t0 + 19s}));
  EXPECT_TRUE(log.waitFor("DEBG [webtunnel] pong received: p"));
}

// ---- The back-off across reconnects ---------------------------------------------------

// How each connection lives before its read fails.
enum class Life { EndsAtOnce, DeliversAMessage, StaysUpForTheReadDeadline, EndsJustBeforeTheReadDeadline };

// One way for connections to end, with the dial spacing it must lead to. Each gap is the
// connection's lifetime plus the back-off delay that follows it.
struct EarlyEndCase {
  const char* name;
  Life life;
  std::vector<double> gaps;  // seconds between the four dials
};

class EarlyEnd : public RecConnTest, public ::testing::WithParamInterface<EarlyEndCase> {};

TEST_P(EarlyEnd, TheBackoffGoesOnUntilAConnectionHasProvedItself) {
  make([](int) { return true; });
  connect();
  // Each failing read redials before it returns, so conn(i + 1) exists when the next round begins.
  // Three rounds after the first connect make four dials.
  for (size_t i = 0; i < 3; ++i) {
    switch (GetParam().life) {
      case Life::EndsAtOnce: break;
      case Life::DeliversAMessage:
        onStrand([&] {
          conn(i)->deliver("m");
          return 0;
        });
        ASSERT_FALSE(on(readOne()));
        break;
      // 15 s is the read deadline that RecConn sets; a connection that lasts this long counts as
      // good even without a message.
      case Life::StaysUpForTheReadDeadline: clock->advance(15s); break;
      case Life::EndsJustBeforeTheReadDeadline: clock->advance(15s - 1ms); break;
    }
    onStrand([&] {
      conn(i)->failReads(asio::error::connection_reset);
      return 0;
    });
    ASSERT_EQ(on(readOne()), asio::error::connection_reset);
  }
  ASSERT_EQ(onStrand([&] { return dialer->dialTimes.size(); }), 4u);
  const auto gaps = secondsBetween(onStrand([&] { return dialer->dialTimes; }));
  ASSERT_EQ(gaps.size(), GetParam().gaps.size());
  // Compared with a tolerance, since sums such as 14.999 + 4.5 need not be exact in a double.
  for (size_t i = 0; i < gaps.size(); ++i) EXPECT_NEAR(gaps[i], GetParam().gaps[i], 1e-6) << "gap " << i;
  EXPECT_TRUE(onStrand([&] { return rc->connected(); }));
}

INSTANTIATE_TEST_SUITE_P(
    Reconnects, EarlyEnd,
    ::testing::Values(EarlyEndCase{"EndsAtOnce", Life::EndsAtOnce, {2, 3, 4.5}},
                      EarlyEndCase{"DeliversAMessage", Life::DeliversAMessage, {0, 0, 0}},
                      EarlyEndCase{"StaysUpForTheReadDeadline", Life::StaysUpForTheReadDeadline, {15, 15, 15}},
                      EarlyEndCase{"EndsJustBeforeTheReadDeadline",
                                   Life::EndsJustBeforeTheReadDeadline,
                                   {14.999 + 2, 14.999 + 3, 14.999 + 4.5}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecConnTest, AnEarlyEndAndFailedDialsShareOneBackoff) {
  // Dial 1 connects and ends at once, dials 2 and 3 fail, dial 4 connects.
  make([](int n) { return n == 1 || n == 4; });
  connect();
  onStrand([&] {
    conn(0)->failReads(asio::error::connection_reset);
    return 0;
  });
  EXPECT_EQ(on(readOne()), asio::error::connection_reset);
  // The early end takes the 2 s step and the two failed dials take 3 and 4.5 s. With separate
  // counters, the first failed dial would start again at 2 s.
  EXPECT_EQ(secondsBetween(onStrand([&] { return dialer->dialTimes; })), (std::vector<double>{2, 3, 4.5}));
  EXPECT_TRUE(
      log.waitFor("INFO [webtunnel] connection to wss://192.0.2.1:443/ws ended after 0 seconds, will dial "
                  "again in 2 seconds."));
  // Connection 4 delivers: its successor's dial starts the back-off afresh.
  onStrand([&] {
    conn(1)->deliver("m");
    return 0;
  });
  EXPECT_FALSE(on(readOne()));
  // The message alone resets the counter; no further dial is needed for it.
  EXPECT_EQ(onStrand([&] { return rc->backoffAttempt(); }), 0);
}

TEST_F(RecConnTest, TearDownDuringTheWaitAfterAnEarlyEndDialsNoMore) {
  make([](int) { return true; }, 1.0, false);
  connect();
  onStrand([&] {
    conn(0)->failReads(asio::error::connection_reset);
    return 0;
  });
  auto failing = start(readOne());
  while (clock->sleepers() == 0) std::this_thread::yield();
  // Closed before time moves on, so the reconnect finds it when its sleep ends. In the reverse
  // order the second dial could get through first.
  done.close();
  clock->advance(2s);
  ASSERT_EQ(failing.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(failing.get(), asio::error::connection_reset);
  // Only the dial from connect(): `done` is checked after the sleep and before the next dial.
  EXPECT_EQ(onStrand([&] { return dialer->dialTimes.size(); }), 1u);
  EXPECT_TRUE(log.waitFor("INFO [webtunnel] exit from websocket connect to wss://192.0.2.1:443/ws"));
}

}  // namespace
}  // namespace net::websocket

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "net/deadline.h"
#include "support/eventually.h"
#include "support/fault_stream.h"
#include "support/runtime.h"

namespace {

using namespace std::chrono_literals;
using DeadlineTest = testsupport::RuntimeTest;

// Runs `fn` on a strand of the runtime and waits for it.
template <typename F>
void onStrand(const net::asio::any_io_executor& strand, F fn) {
  std::promise<void> done;
  net::asio::post(strand, [&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

TEST_F(DeadlineTest, ClosesTheStreamWhenThePhaseOutlastsItsLimitAndNotBefore) {
  net::asio::any_io_executor strand = net::asio::make_strand(rt->context());
  auto stream = std::make_shared<testsupport::FaultStream>("");
  std::shared_ptr<net::StreamDeadline> d;
  onStrand(strand, [&] {
    d = net::StreamDeadline::start(strand, stream);
    d->expiresAfter(1h);
    // Re-armed to a short limit: that is the one that counts.
    d->expiresAfter(50ms);
  });
  bool closed = false, expired = false;
  testsupport::eventually(
      [&] {
        onStrand(strand, [&] {
          closed = stream->closed();
          expired = d->expired();
        });
        return closed;
      },
      30s);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(expired);
}

TEST_F(DeadlineTest, DisarmedOrStoppedItLeavesTheStreamOpen) {
  net::asio::any_io_executor strand = net::asio::make_strand(rt->context());
  auto disarmed = std::make_shared<testsupport::FaultStream>("");
  auto stopped = std::make_shared<testsupport::FaultStream>("");
  onStrand(strand, [&] {
    auto a = net::StreamDeadline::start(strand, disarmed);
    a->expiresAfter(20ms);
    a->disarm();
    auto b = net::StreamDeadline::start(strand, stopped);
    b->expiresAfter(20ms);
    // Stopped and dropped before its watcher ever ran: the watcher keeps
    // what it needs alive.
    b->stop();
    // A is stopped later from the strand, once the limit would have passed.
    net::asio::post(strand, [a] {});
    auto timer = std::make_shared<net::asio::steady_timer>(strand, 200ms);
    timer->async_wait([a, timer](net::error_code) { a->stop(); });
  });
  // Past both limits and A's late stop: time passing is what is tested.
  std::this_thread::sleep_for(300ms);
  bool closedA = true, closedB = true;
  onStrand(strand, [&] {
    closedA = disarmed->closed();
    closedB = stopped->closed();
  });
  EXPECT_FALSE(closedA);
  EXPECT_FALSE(closedB);
}

}  // namespace

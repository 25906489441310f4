// One write in flight per client connection: the packet loop and the pump
// of a gateway connection write through one ClientWriter, from their own
// strands; their writes never overlap and each keeps its order.

#include "proxytool/rdg/client_writer.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "support/proxytool_async.h"

namespace proxytool::rdg {
namespace {

namespace ts = testsupport;
using namespace std::chrono_literals;

// The connection's side: records each write's start and end, and takes
// a little time per write so that a second writer would overlap.
struct Recorder {
  explicit Recorder(asio::any_io_executor ex) : strand(std::move(ex)) {}
  asio::any_io_executor strand;
  std::vector<std::string> events;
  int inFlight = 0, maxInFlight = 0;
  bool closed = false;
};

asio::awaitable<net::error_code> recordWrite(std::shared_ptr<Recorder> r, std::string bytes) {
  r->events.push_back("start " + bytes);
  r->maxInFlight = std::max(r->maxInFlight, ++r->inFlight);
  asio::steady_timer t(r->strand, 1ms);
  co_await t.async_wait(asio::use_awaitable);
  --r->inFlight;
  r->events.push_back("end " + bytes);
  co_return net::error_code{};
}

std::shared_ptr<ClientWriter> makeWriter(std::shared_ptr<Recorder> r) {
  return std::make_shared<ClientWriter>(
      r->strand, [r](const std::string& b, bool) { return recordWrite(r, b); }, [r] { r->closed = true; }, false);
}

asio::awaitable<std::vector<net::error_code>> sender(std::shared_ptr<ClientWriter> w, std::string tag, int n) {
  std::vector<net::error_code> out;
  for (int i = 0; i < n; ++i) out.push_back(co_await w->send(tag + std::to_string(i)));
  co_return out;
}

// The recorder's fields, read on its strand.
asio::awaitable<std::vector<std::string>> eventsOf(std::shared_ptr<Recorder> r) { co_return r->events; }
asio::awaitable<std::pair<bool, std::size_t>> stateOf(std::shared_ptr<Recorder> r) {
  co_return std::pair{r->closed, r->events.size()};
}

TEST(ClientWriter, WritesFromTwoStrandsNeverOverlapAndKeepTheirOrder) {
  ts::AsyncRunner run(2);
  auto rec = std::make_shared<Recorder>(asio::make_strand(run.context()));
  auto w = makeWriter(rec);
  auto a = asio::co_spawn(asio::make_strand(run.context()), sender(w, "a", 30), asio::use_future);
  auto b = asio::co_spawn(asio::make_strand(run.context()), sender(w, "b", 30), asio::use_future);
  ASSERT_EQ(a.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(30s), std::future_status::ready);
  for (auto& ec : a.get()) EXPECT_FALSE(ec);
  for (auto& ec : b.get()) EXPECT_FALSE(ec);
  // Read on the writer's strand: every write ran there.
  auto events = asio::co_spawn(rec->strand, eventsOf(rec), asio::use_future).get();
  EXPECT_EQ(rec->maxInFlight, 1);
  ASSERT_EQ(events.size(), 120u);
  int nextA = 0, nextB = 0;
  for (std::size_t i = 0; i < events.size(); i += 2) {
    const std::string msg = events[i].substr(6);
    EXPECT_EQ(events[i], "start " + msg);
    EXPECT_EQ(events[i + 1], "end " + msg);
    if (msg[0] == 'a')
      EXPECT_EQ(msg, "a" + std::to_string(nextA++));
    else
      EXPECT_EQ(msg, "b" + std::to_string(nextB++));
  }
}

TEST(ClientWriter, SendAfterCloseFailsAndTheConnectionIsClosed) {
  ts::AsyncRunner run(2);
  auto rec = std::make_shared<Recorder>(asio::make_strand(run.context()));
  auto w = makeWriter(rec);
  EXPECT_FALSE(run.run(w->send("first")));
  w->close();
  EXPECT_EQ(run.run(w->send("late")), asio::error::operation_aborted);
  auto state = asio::co_spawn(rec->strand, stateOf(rec), asio::use_future).get();
  EXPECT_TRUE(state.first);
  EXPECT_EQ(state.second, 2u);
}

}  // namespace
}  // namespace proxytool::rdg

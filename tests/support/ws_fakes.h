/*
 * Lets a test play the peer and the network. A dial asks the test's predicate for its outcome and,
 * when it connects, keeps the new FakeConn in a list where the test can reach it. Calls such as
 * deliver() or failWrites() change plain fields and then notify an event, which wakes a parked
 * read or write to look at those fields again. What the code under test does is recorded in public
 * counters and vectors.
 */
#pragma once
// Scripted WebSocket connections and a scripted dialer for RecConn's tests:
// no sockets. Everything here lives on the test's strand and is touched
// only from coroutines on it.

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/stream.h"
#include "net/websocket/conn.h"
#include "support/manual_clock.h"

namespace testsupport {

namespace ws = net::websocket;

// Closing wins over a scripted failure, and a failure wins over queued messages: after deliver()
// and then failReads(), a read returns the error and the message stays in the inbox. Nothing in
// the class clears either state, so later reads fail too.
class FakeConn : public ws::Conn {
 public:
  FakeConn(const net::asio::any_io_executor& ex, int id) : id(id), readEv_(ex), writeEv_(ex) {}

  // Script.
  void deliver(std::string m) {
    inbox.push_back(std::move(m));
    readEv_.notify();
  }
  void failReads(net::error_code ec) {
    readFailure = ec;
    readEv_.notify();
  }
  void failWrites(net::error_code ec) {
    writeFailure = ec;
    writeEv_.notify();
  }
  void releaseWrites() {
    holdWrites = false;
    writeEv_.notify();
  }
  void pong(std::string_view payload) {
    if (pongFn) pongFn(*this, payload);
  }

  net::asio::awaitable<net::error_code> read(ws::MessageType& type, net::asio::const_buffer& data) override {
    ++reads;
    ++readsInFlight;
    while (inbox.empty() && !readFailure && !closed) co_await readEv_.wait();
    --readsInFlight;
    if (closed) co_return net::asio::error::operation_aborted;
    if (readFailure) co_return readFailure;
    // The caller's buffer points into current, so the bytes stay valid until the next read that
    // yields a message.
    current = std::move(inbox.front());
    inbox.pop_front();
    type = ws::MessageType::Binary;
    data = net::asio::buffer(current);
    co_return net::error_code{};
  }
  net::asio::awaitable<net::error_code> write(ws::MessageType type, net::asio::const_buffer data) override {
    ++writes;
    // Counted before any waiting, so two overlapping writes, one held and one new, leave the
    // maximum at 2 even after both finish.
    maxWritesInFlight = std::max(maxWritesInFlight, ++writesInFlight);
    while (holdWrites && !closed && !writeFailure) co_await writeEv_.wait();
    // A write takes a turn of the executor, as a real one does.
    co_await net::asio::post(co_await net::asio::this_coro::executor, net::asio::use_awaitable);
    --writesInFlight;
    // Checked after the turn, so a close or failure during it leaves nothing in written.
    if (closed) co_return net::asio::error::operation_aborted;
    if (writeFailure) co_return writeFailure;
    written.emplace_back(type, std::string(static_cast<const char*>(data.data()), data.size()));
    co_return net::error_code{};
  }
  net::asio::awaitable<net::error_code> sendClose(std::uint16_t code, std::string_view reason) override {
    closes.emplace_back(code, std::string(reason));
    co_return closed ? net::error_code(net::asio::error::not_connected) : net::error_code{};
  }
  void closeSocket() override {
    ++socketCloses;
    closed = true;
    readEv_.notify();
    writeEv_.notify();
  }
  // Just recorded: no read times out by itself, so a test ends one with failReads().
  void setReadDeadline(ws::TimePoint t) override { deadlines.push_back(t); }
  void onPong(std::function<void(ws::Conn&, std::string_view)> fn) override { pongFn = std::move(fn); }
  std::string describe() const override { return "{id:" + std::to_string(id) + "}"; }

  int id;
  std::deque<std::string> inbox;
  std::string current;
  net::error_code readFailure, writeFailure;
  bool holdWrites = false;
  bool closed = false;
  int reads = 0, writes = 0, readsInFlight = 0, writesInFlight = 0, maxWritesInFlight = 0, socketCloses = 0;
  std::vector<std::pair<ws::MessageType, std::string>> written;
  std::vector<std::pair<std::uint16_t, std::string>> closes;
  std::vector<ws::TimePoint> deadlines;
  std::function<void(ws::Conn&, std::string_view)> pongFn;

 private:
  net::AsyncEvent readEv_, writeEv_;
};

// Answers each dial as `script` says: a connection (made here) or an error.
class FakeDialer : public ws::Dialer {
 public:
  // `succeed(n)`: whether dial number n (1 first) connects.
  FakeDialer(std::shared_ptr<ManualClock> clock, std::function<bool(int)> succeed)
      : clock_(std::move(clock)), succeed_(std::move(succeed)) {}

  net::asio::awaitable<base::Result<ws::ConnPtr>> dial(const std::string& url, const ws::Headers& header) override {
    auto ex = co_await net::asio::this_coro::executor;
    dialTimes.push_back(clock_->now());
    urls.push_back(url);
    headers = header;
    int n = static_cast<int>(dialTimes.size());
    // Runs before succeed_ is asked, so the hook can still affect this dial's outcome.
    if (onDial) onDial(n);
    co_await net::asio::post(ex, net::asio::use_awaitable);
    if (!succeed_(n)) co_return base::fail("dial tcp 192.0.2.1:443: connect: connection refused");
    // Failed dials add nothing here, so the index is not the dial number: if dial 1 fails and dial
    // 2 connects, conns[0] has id 2.
    conns.push_back(std::make_shared<FakeConn>(ex, n));
    co_return ws::ConnPtr(conns.back());
  }

  std::vector<ws::TimePoint> dialTimes;
  std::vector<std::string> urls;
  ws::Headers headers;
  std::vector<std::shared_ptr<FakeConn>> conns;
  std::function<void(int)> onDial;

 private:
  std::shared_ptr<ManualClock> clock_;
  std::function<bool(int)> succeed_;
};

}  // namespace testsupport

/*
 * Relays bytes both ways with one coroutine per direction. The directions and the waiting relay
 * share a RelayState: a direction stores its result there and notifies, and the relay counts the
 * stored results after each wake-up. Setting `ended` before the streams are closed makes a
 * direction that finishes later skip its half-close.
 */
#include "net/relay.h"

#include "net/spawn.h"

namespace net {

namespace {

// Shared by pointer, because a direction cut off by the limit may still finish after relay() has
// returned.
struct RelayState {
  explicit RelayState(const asio::any_io_executor& ex) : wake(ex) {}
  AsyncEvent wake;
  RelayResult result;
  bool ended = false;

  int directionsEnded() const { return int(result.aToB.has_value()) + int(result.bToA.has_value()); }
};

asio::awaitable<void> defaultHalfClose(Stream& from, Stream& to) {
  if (to.canCloseWrite())
    co_await to.closeWrite();
  else
    to.close();
  if (from.canCloseRead()) from.closeRead();
}

// Bytes come from `reader`, but the half-close acts on `from`: a BufferedStream passed as reader
// cannot close one side.
asio::awaitable<void> direction(std::shared_ptr<RelayState> st, std::shared_ptr<const RelayOptions> o, RelaySide side,
                                StreamPtr from, StreamPtr reader, StreamPtr to) {
  const CopyResult r = co_await copyStream(*to, *reader);
  if (o->onCopyEnd) o->onCopyEnd(side, r);
  if (!st->ended) {
    if (o->halfClose)
      co_await o->halfClose(side);
    else
      co_await defaultHalfClose(*from, *to);
  }
  // Counted only now, so that the relay does not close both streams under
  // a half-close still writing (a TLS close-notify).
  (side == RelaySide::A ? st->result.aToB : st->result.bToA) = r;
  st->wake.notify();
}

}  // namespace

asio::awaitable<RelayResult> relay(StreamPtr a, StreamPtr b, RelayOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<RelayState>(ex);
  StreamPtr aReader = options.aReader ? options.aReader : a;
  StreamPtr bReader = options.bReader ? options.bReader : b;
  auto o = std::make_shared<const RelayOptions>(std::move(options));
  spawnGuarded(ex, direction(st, o, RelaySide::A, a, aReader, b));
  spawnGuarded(ex, direction(st, o, RelaySide::B, b, bReader, a));
  while (st->directionsEnded() == 0) co_await st->wake.wait();
  if (o->halfOpenLimit) {
    // One fixed deadline, so early wake-ups do not stretch the limit: with 30 s and a wake-up
    // after 10 s, the next wait gets 20 s.
    const auto deadline = std::chrono::steady_clock::now() + *o->halfOpenLimit;
    while (st->directionsEnded() < 2) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        st->result.halfOpenExpired = true;
        break;
      }
      co_await st->wake.wait(nullptr, left);
    }
  } else {
    while (st->directionsEnded() < 2) co_await st->wake.wait();
  }
  st->ended = true;
  a->close();
  b->close();
  co_return st->result;
}

}  // namespace net

/*
 * Keeps one usable connection behind concurrent reads and writes. Each call takes the current
 * connection under mu_, releases the lock and does its I/O on its own reference. On failure it
 * hands that reference to closeAndReconnect, which replaces the connection only if it is still the
 * current one. The dialling loop runs with mu_ held, so other calls wait until it connects or
 * done_ is found closed.
 */
#include "net/websocket/recconn.h"

#include <algorithm>

#include "base/backoff.h"
#include "base/log.h"
#include "base/random.h"

namespace net::websocket {

RecConn::RecConn(asio::any_io_executor strand, std::string url, Headers reqHeader, DialerPtr dialer, base::Signal done,
                 RecConnSettings settings)
    : ex_(std::move(strand)),
      url_(std::move(url)),
      reqHeader_(std::move(reqHeader)),
      dialer_(std::move(dialer)),
      done_(std::move(done)),
      settings_(std::move(settings)),
      clock_(settings_.clock ? settings_.clock : steadyClock()),
      random_(base::orSystem(settings_.random)),
      mu_(ex_),
      wrMutex_(ex_) {}

// Jitter comes before the cap. With the default settings, a nominal 4500 ms and a draw of 0.5 give
// 2000 + 0.5 * 2500 = 3250 ms, while a nominal 10125 ms and a draw of 0.9 give 9312 ms, cut to
// 8000.
std::chrono::milliseconds RecConn::backoffDelay(int attempt) {
  const double lo = static_cast<double>(settings_.minDelay.count());
  const double hi = static_cast<double>(settings_.maxDelay.count());
  double d = base::Backoff(settings_.minDelay, settings_.factor).nominal(attempt);
  d = lo + random_() * (d - lo);
  d = std::clamp(d, lo, std::max(lo, hi));
  return std::chrono::milliseconds(static_cast<std::int64_t>(d));
}

asio::awaitable<void> RecConn::Connect() {
  co_await mu_.lock();
  AsyncMutex::Guard g(mu_);
  co_await lockedConnect();
}

asio::awaitable<void> RecConn::lockedConnect() {
  auto timer = clock_->makeTimer(ex_);
  while (!done_.closed()) {
    // Drawn before the dial because it serves either outcome: the wait after a failure, or the
    // wait if the new connection ends early.
    const auto delay = backoffDelay(attempt_++);
    auto c = co_await dialer_->dial(url_, reqHeader_);
    if (c) {
      conn_ = std::move(*c);
      isConnecting_ = false;
      connectedAt_ = clock_->now();
      earlyEndDelay_ = delay;
      LOG_INFO("[webtunnel] websocket connected to {}", url_);
      // The handler moves only its own connection's deadline.
      conn_->onPong([clock = clock_, limit = settings_.readDeadline](Conn& self, std::string_view payload) {
        LOG_DEBUG("[webtunnel] pong received: {}", payload);
        self.setReadDeadline(clock->now() + limit);
      });
      co_return;
    }
    LOG_INFO("[webtunnel] dial failed with err:{} will try again in {:g} seconds.", c.error(),
             std::chrono::duration<double>(delay).count());
    // Not cut short by `done`.
    co_await timer->waitUntil(clock_->now() + delay);
  }
  LOG_INFO("[webtunnel] exit from websocket connect to {}", url_);
}

asio::awaitable<error_code> RecConn::current(ConnPtr& out) {
  co_await mu_.lock();
  AsyncMutex::Guard g(mu_);
  if (exit_) co_return ErrTimeToExit;
  if (!conn_) co_return ErrNotConnected;
  // The shared reference keeps the connection alive for the caller's I/O after mu_ is released,
  // even if a reconnect drops conn_ meanwhile.
  out = conn_;
  co_return error_code{};
}

asio::awaitable<error_code> RecConn::ReadMessage(MessageType& type, asio::const_buffer& data) {
  ConnPtr c;
  const error_code state = co_await current(c);
  if (state) co_return state;

  c->setReadDeadline(clock_->now() + settings_.readDeadline);
  error_code ec = co_await c->read(type, data);
  if (!ec) {
    // The peer works: the next reconnect starts the back-off afresh.
    if (c == conn_) attempt_ = 0;
    co_return ec;
  }
  LOG_WARN("[webtunnel] read unsuccessful, err:{}, try to reconnect", ec.message());
  co_await closeAndReconnect(c);
  co_return ec;
}

asio::awaitable<error_code> RecConn::WriteMessage(MessageType type, asio::const_buffer data) {
  // Held through a reconnect too, so queued writers wait and then pick up the new connection.
  co_await wrMutex_.lock();
  AsyncMutex::Guard wg(wrMutex_);
  ConnPtr c;
  const error_code state = co_await current(c);
  if (state) co_return state;

  error_code ec = co_await c->write(type, data);
  if (ec) {
    LOG_ERROR("[webtunnel] write failed with err:{}, try to reconnect", ec.message());
    co_await closeAndReconnect(c);
  }
  co_return ec;
}

asio::awaitable<void> RecConn::closeAndReconnect(ConnPtr failed) {
  co_await mu_.lock();
  AsyncMutex::Guard g(mu_);
  // isConnecting_ is still true here only if an earlier dialling loop ended on done_ without a
  // connection; no new one is started then.
  if (exit_ || isConnecting_) co_return;
  // When a read and a write fail on the same connection, the second gets mu_ after the first has
  // reconnected and must leave the new connection alone.
  if (failed != conn_) {
    LOG_INFO("simultaneous close and reconnect case, in:{} current:{}", failed ? failed->describe() : "<nil>",
             conn_ ? conn_->describe() : "<nil>");
    co_return;
  }
  co_await lockedClose();
  isConnecting_ = true;
  const auto lasted = clock_->now() - connectedAt_;
  // A message read or a long enough life clears the count and the dial follows at once. Otherwise
  // attempt_ is at least 1, because the successful dial counted itself.
  if (lasted >= settings_.readDeadline) attempt_ = 0;
  if (attempt_ > 0) {
    // Ended early: as if its dial had failed. Not cut short by `done`.
    LOG_INFO("[webtunnel] connection to {} ended after {:g} seconds, will dial again in {:g} seconds.", url_,
             std::chrono::duration<double>(lasted).count(), std::chrono::duration<double>(earlyEndDelay_).count());
    auto timer = clock_->makeTimer(ex_);
    co_await timer->waitUntil(clock_->now() + earlyEndDelay_);
  }
  co_await lockedConnect();
}

asio::awaitable<void> RecConn::lockedClose() {
  if (!conn_) co_return;
  // conn_ is emptied before the close frame suspends, so a read finishing meanwhile no longer
  // matches it and cannot reset attempt_.
  ConnPtr c = std::move(conn_);
  conn_.reset();
  const error_code ec = co_await c->sendClose(kCloseNormal, kCloseReason);
  if (ec) LOG_WARN("failed to send close message: {}", ec.message());
  c->closeSocket();
}

asio::awaitable<void> RecConn::Exit() {
  co_await mu_.lock();
  AsyncMutex::Guard g(mu_);
  if (exit_) co_return;
  // Reads and writes that fail because of this close find the flag set and do not dial again.
  exit_ = true;
  co_await lockedClose();
}

}  // namespace net::websocket

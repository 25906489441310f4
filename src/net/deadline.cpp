#include "net/deadline.h"

namespace net {

std::shared_ptr<StreamDeadline> StreamDeadline::start(const asio::any_io_executor& ex, StreamPtr stream) {
  auto d = std::make_shared<StreamDeadline>(ex, std::move(stream));
  d->timer_.expires_at(Clock::time_point::max());
  // The watcher holds the deadline from its first step: it may start only
  // after the connection has already ended and let go of it.
  asio::co_spawn(ex, watch(d), asio::detached);
  return d;
}

void StreamDeadline::expiresAfter(Clock::duration limit) {
  if (stopped_ || expired_) return;
  // Re-arming cancels the watcher's wait; it then waits for the new time.
  timer_.expires_after(limit);
}

void StreamDeadline::disarm() {
  if (stopped_ || expired_) return;
  timer_.expires_at(Clock::time_point::max());
}

void StreamDeadline::stop() {
  stopped_ = true;
  timer_.cancel();
}

asio::awaitable<void> StreamDeadline::watch(std::shared_ptr<StreamDeadline> self) {
  while (!self->stopped_) {
    error_code ec;
    co_await self->timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (self->stopped_) break;
    if (!ec && self->timer_.expiry() <= Clock::now()) {
      self->expired_ = true;
      self->stream_->close();
      break;
    }
  }
  self->stream_.reset();
}

}  // namespace net

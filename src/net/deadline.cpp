#include "net/deadline.h"

namespace net {

std::shared_ptr<StreamDeadline> StreamDeadline::start(const asio::any_io_executor& ex, StreamPtr stream) {
  auto d = std::make_shared<StreamDeadline>(ex, std::move(stream));
  d->timer_.expires_at(Clock::time_point::max());
  asio::co_spawn(ex, d->watch(), asio::detached);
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

asio::awaitable<void> StreamDeadline::watch() {
  auto self = shared_from_this();
  while (!stopped_) {
    error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (stopped_) break;
    if (!ec && timer_.expiry() <= Clock::now()) {
      expired_ = true;
      stream_->close();
      break;
    }
  }
  stream_.reset();
}

}  // namespace net

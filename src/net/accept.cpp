/*
 * Accepts TCP connections in a coroutine that rides out temporary failures instead of ending on
 * them. Each failed accept is turned into a pause, by the owner's hook or by the back-off, or else
 * ends the loop; a success resets the delay. The rate limit for logging is separate and is left to
 * the owner to call.
 */
#include "net/accept.h"

#include <cerrno>

namespace net {

bool isTemporaryAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::connection_aborted ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == error_code(ENFILE, boost::system::system_category()) || ec == asio::error::try_again ||
         ec == asio::error::interrupted;
}

bool AcceptBackoff::shouldLog(std::chrono::steady_clock::time_point now, std::uint64_t& suppressed,
                              std::chrono::steady_clock::duration every) {
  if (logged_ && now - lastLog_ < every) return false;
  // failures_ counts this one too.
  suppressed = logged_ ? failures_ - loggedAt_ - 1 : 0;
  logged_ = true;
  lastLog_ = now;
  // If failure 1 was logged and failure 9 is the next one due, 9 - 1 - 1 = 7 went unlogged.
  loggedAt_ = failures_;
  return true;
}

asio::awaitable<error_code> acceptLoop(asio::ip::tcp::acceptor& acceptor, AcceptBackoff& backoff,
                                       std::function<void(asio::ip::tcp::socket)> onConnection,
                                       AcceptLoopOptions options) {
  std::optional<asio::steady_timer> ownTimer;
  if (!options.pauseTimer) ownTimer.emplace(acceptor.get_executor());
  asio::steady_timer& pause = options.pauseTimer ? *options.pauseTimer : *ownTimer;
  auto stopped = [&] { return options.stopped && options.stopped(); };
  for (;;) {
    if (options.beforeAccept) co_await options.beforeAccept();
    asio::ip::tcp::socket sock(options.connectionExecutor
                                   ? options.connectionExecutor()
                                   : asio::any_io_executor(asio::make_strand(acceptor.get_executor())));
    error_code ec;
    co_await acceptor.async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
    // Tested before the error, so an accept aborted by a shutdown ends the loop without one.
    if (stopped()) co_return error_code{};
    if (ec) {
      std::optional<std::chrono::milliseconds> wait;
      if (options.onError)
        wait = options.onError(ec);
      else if (isTemporaryAcceptError(ec))
        wait = backoff.next();
      if (!wait) co_return ec;
      pause.expires_after(*wait);
      // A cancelled wait is not an error here: unless stopped() says so, the loop simply accepts
      // again early.
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (stopped()) co_return error_code{};
      continue;
    }
    backoff.reset();
    onConnection(std::move(sock));
  }
}

}  // namespace net

#pragma once
// `RecConn`: a WebSocket client connection that repairs itself. A failed
// read or write closes the connection and dials again with a growing,
// jittered delay while callers keep reading and writing; a read deadline
// renewed by pongs notices a silent peer; `Exit` stops it for good.
//
// Thread rules: every coroutine of RecConn runs on the strand given at
// construction and is awaited from a coroutine on that strand. Any number
// of coroutines may read and write at once, but the owner keeps a single
// reader (one read in flight per connection); writes are serialised by
// `wrMutex`, one at a time, in arrival order. While a reconnect runs, it
// holds `mu` and every read, write and `Exit` waits for it. Lock order:
// `wrMutex` before `mu`.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/signal.h"
#include "net/websocket/async_mutex.h"
#include "net/websocket/conn.h"
#include "net/websocket/recconn_settings.h"

namespace net::websocket {

// Close frame of Exit and of a reconnect.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::string_view kCloseReason = "Closing connection";

class RecConn : public std::enable_shared_from_this<RecConn> {
 public:
  // `done`: closed by the owner at tear-down; ends any dialling loop.
  RecConn(asio::any_io_executor strand, std::string url, Headers reqHeader, DialerPtr dialer, base::Signal done,
          RecConnSettings settings = {});
  RecConn(const RecConn&) = delete;
  RecConn& operator=(const RecConn&) = delete;

  // Dials until connected or until `done` is found closed.
  asio::awaitable<void> Connect();
  // One data message; `data` views the connection's buffer until the next
  // read. A failure starts (at most) one reconnect, then is returned.
  asio::awaitable<error_code> ReadMessage(MessageType& type, asio::const_buffer& data);
  // One message (Text, Binary, or a Ping/Pong control message). A failure
  // starts (at most) one reconnect, then is returned.
  asio::awaitable<error_code> WriteMessage(MessageType type, asio::const_buffer data);
  // Stops for good: sends the close frame and closes the connection.
  asio::awaitable<void> Exit();

  // The back-off delay of dial attempt `attempt` (0 first), as the dialling
  // loop computes it (one random draw).
  std::chrono::milliseconds backoffDelay(int attempt);
  // Dial attempts since the back-off was last reset (on the strand).
  int backoffAttempt() const { return attempt_; }

  const std::string& url() const { return url_; }
  const asio::any_io_executor& executor() const { return ex_; }
  // State for tests (on the strand).
  bool connected() const { return conn_ != nullptr; }
  bool isConnecting() const { return isConnecting_; }
  bool exited() const { return exit_; }

 private:
  // The current connection, or why there is none to use.
  asio::awaitable<error_code> current(ConnPtr& out);
  asio::awaitable<void> lockedConnect();
  asio::awaitable<void> lockedClose();
  asio::awaitable<void> closeAndReconnect(ConnPtr failed);

  asio::any_io_executor ex_;
  std::string url_;
  Headers reqHeader_;
  DialerPtr dialer_;
  base::Signal done_;
  RecConnSettings settings_;
  WallClockPtr clock_;
  std::function<double()> random_;

  AsyncMutex mu_;
  bool isConnecting_ = false;
  bool exit_ = false;
  ConnPtr conn_;
  // The back-off: attempts since the last reset, when the current
  // connection was made, and the delay drawn for the dial that made it
  // (waited out if that connection ends early).
  int attempt_ = 0;
  TimePoint connectedAt_{};
  std::chrono::milliseconds earlyEndDelay_{0};
  AsyncMutex wrMutex_;
};
using RecConnPtr = std::shared_ptr<RecConn>;

}  // namespace net::websocket

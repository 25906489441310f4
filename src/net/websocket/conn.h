#pragma once
// What the reconnecting WebSocket (recconn.h) asks of one WebSocket
// connection and of the dialer that makes them, and the clock it reads.
// Beast stays in beast_conn.cpp; tests put scripted connections and a
// manual clock behind these interfaces.
//
// Thread rules: a connection and everything it calls back belong to the
// strand it was dialled on; its coroutines are awaited there. At most one
// read and one write (data, ping or close) are in flight at a time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/asio_io.h"

namespace net::websocket {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// The message types of the WebSocket protocol, numbered by their opcodes.
enum class MessageType : std::uint8_t { Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// Errors RecConn returns instead of touching a connection.
enum class RecConnError { TimeToExit = 1, NotConnected = 2 };
const boost::system::error_category& recConnCategory();
inline error_code make_error_code(RecConnError e) { return {static_cast<int>(e), recConnCategory()}; }
// "websocket: exit" and "websocket: not connected".
inline const error_code ErrTimeToExit = make_error_code(RecConnError::TimeToExit);
inline const error_code ErrNotConnected = make_error_code(RecConnError::NotConnected);

// ---- Time ------------------------------------------------------------------------

// A one-shot wait on a WallClock, used from one strand.
class ClockTimer {
 public:
  virtual ~ClockTimer() = default;
  // Resumes once the clock reaches `t` (true) or cancel() is called (false).
  virtual asio::awaitable<bool> waitUntil(TimePoint t) = 0;
  // Ends a wait in progress; safe from the timer's strand only.
  virtual void cancel() = 0;
};

class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual TimePoint now() const = 0;
  virtual std::unique_ptr<ClockTimer> makeTimer(const asio::any_io_executor& ex) = 0;
};
using WallClockPtr = std::shared_ptr<WallClock>;

// The steady clock with Asio's timers.
WallClockPtr steadyClock();

// ---- Connections ---------------------------------------------------------------

class Conn {
 public:
  virtual ~Conn() = default;
  // Reads one whole data message; `data` views the connection's own buffer
  // and stays valid until the next read. Control frames are handled inside
  // (pings answered, pongs passed to the pong handler).
  virtual asio::awaitable<error_code> read(MessageType& type, asio::const_buffer& data) = 0;
  // Writes one message: Text or Binary as one data message, Ping and Pong as
  // control frames.
  virtual asio::awaitable<error_code> write(MessageType type, asio::const_buffer data) = 0;
  // Sends a close frame with `code` and `reason` and returns once it is
  // sent (or could not be); does not wait for the peer's close.
  virtual asio::awaitable<error_code> sendClose(std::uint16_t code, std::string_view reason) = 0;
  // Closes the network connection; reads and writes in flight end with an
  // error. Idempotent.
  virtual void closeSocket() = 0;
  // A read in flight (or the next one) fails once the clock reaches `t`.
  virtual void setReadDeadline(TimePoint t) = 0;
  // Called for each pong received, with the connection and the payload.
  virtual void onPong(std::function<void(Conn&, std::string_view)> fn) = 0;
  // For log lines: "{id:3 local:… remote:…}".
  virtual std::string describe() const = 0;
};
using ConnPtr = std::shared_ptr<Conn>;

using Headers = std::vector<std::pair<std::string, std::string>>;

class Dialer {
 public:
  virtual ~Dialer() = default;
  // Dials `url` (ws:// or wss://) with the request headers `header`, on the
  // calling coroutine's executor (which becomes the connection's).
  virtual asio::awaitable<base::Result<ConnPtr>> dial(const std::string& url, const Headers& header) = 0;
};
using DialerPtr = std::shared_ptr<Dialer>;

// A ws:// or wss:// URL taken apart. Hosts keep no square brackets.
struct Url {
  bool tls = false;
  std::string host;
  std::string port;    // explicit or the scheme's default
  std::string target;  // path and query, "/" when empty
  // "host:port" as the Host header carries it (brackets round IPv6).
  std::string hostHeader() const;
};
base::Result<Url> parseUrl(std::string_view text);

}  // namespace net::websocket

template <>
struct boost::system::is_error_code_enum<net::websocket::RecConnError> : std::true_type {};

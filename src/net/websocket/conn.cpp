/*
 * Supplies the error texts, the default clock and the URL parsing that the WebSocket client
 * shares. Timers made by the clock wait on the caller's executor and report through a bool whether
 * the time was reached or the wait was cut short. The parser splits a URL in one pass: scheme,
 * then authority and target, then host and port. It checks the port's range but leaves the host's
 * characters unchecked.
 */
#include "net/websocket/conn.h"

#include <charconv>

namespace net::websocket {
namespace {

class RecConnCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "websocket"; }
  std::string message(int ev) const override {
    switch (static_cast<RecConnError>(ev)) {
      case RecConnError::TimeToExit:
        return "websocket: exit";
      case RecConnError::NotConnected:
        return "websocket: not connected";
    }
    return "websocket: unknown error";
  }
};

class SteadyTimer : public ClockTimer {
 public:
  explicit SteadyTimer(const asio::any_io_executor& ex) : timer_(ex) {}
  asio::awaitable<bool> waitUntil(TimePoint t) override {
    timer_.expires_at(t);
    error_code ec;
    // Cancellation arrives in ec instead of as an exception, so a cancelled wait simply returns
    // false.
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }
  void cancel() override { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

class SteadyClock : public WallClock {
 public:
  TimePoint now() const override { return Clock::now(); }
  std::unique_ptr<ClockTimer> makeTimer(const asio::any_io_executor& ex) override {
    return std::make_unique<SteadyTimer>(ex);
  }
};

}  // namespace

const boost::system::error_category& recConnCategory() {
  static const RecConnCategory cat;
  return cat;
}

WallClockPtr steadyClock() {
  static const WallClockPtr clock = std::make_shared<SteadyClock>();
  return clock;
}

// A colon in the host can only mean IPv6 here, since the port is kept apart. The port is written
// even when it is the default.
std::string Url::hostHeader() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + port;
}

base::Result<Url> parseUrl(std::string_view text) {
  Url u;
  std::string_view rest;
  if (text.starts_with("wss://")) {
    u.tls = true;
    rest = text.substr(6);
  } else if (text.starts_with("ws://")) {
    rest = text.substr(5);
  } else {
    return base::fail(fmt::format("malformed ws or wss URL: {}", text));
  }
  auto slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  u.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (u.target.starts_with("?")) u.target = "/" + u.target;
  std::string_view port;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return base::fail(fmt::format("malformed ws or wss URL: {}", text));
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return base::fail(fmt::format("malformed ws or wss URL: {}", text));
      port = after.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (u.host.empty()) return base::fail(fmt::format("malformed ws or wss URL: {}", text));
  // Covers both no colon and a colon with nothing after it.
  if (port.empty()) {
    u.port = u.tls ? "443" : "80";
  } else {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    // Checking p rejects trailing characters: "80a" parses as 80 but stops before the end.
    if (ec != std::errc() || p != port.data() + port.size() || v == 0 || v > 65535)
      return base::fail(fmt::format("malformed ws or wss URL: {}", text));
    u.port = std::string(port);
  }
  return u;
}

}  // namespace net::websocket

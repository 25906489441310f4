#pragma once
// The WebSocket client on Beast over the code base's own streams
// (net::TcpStream, net::TlsStream through net::AsioStream): the dialer
// RecConn uses in the programs.

#include <chrono>
#include <string>

#include "crypto/tls_context.h"
#include "net/websocket/conn.h"

namespace net::websocket {

struct DialerSettings {
  // wss: the client context (roots, client certificate).
  crypto::TlsContextPtr tls;
  // wss: the name the server's certificate must carry, also sent as SNI;
  // empty: the URL's host.
  std::string serverName;
  // TCP connect, TLS and WebSocket handshakes together.
  std::chrono::milliseconds handshakeTimeout{5000};
  // Read deadlines of the connections (steadyClock() when null).
  WallClockPtr clock;
  // How long a close frame may wait behind a write in flight, and take to
  // be written.
  std::chrono::milliseconds closeWriteLimit{1000};
  // The largest message a read accepts (0: no limit). A longer one fails
  // the read, and the connection is closed with code 1009.
  std::size_t readMessageMax = 0;
};

// Dials with no subprotocol, no compression, no proxy and Beast's default
// buffer sizes. `header` replaces the
// request's default fields of the same names (User-Agent, say).
DialerPtr makeDialer(DialerSettings settings);

}  // namespace net::websocket

#pragma once
// corvelproxy's RDP gateway mode (mode 6): a Remote Desktop Gateway on the
// loopback address. The RDP client uses https://127.0.0.1:<port> as its
// gateway; the gateway answers [MS-TSGU] locally over either transport
// (the HTTP transport's RDG_OUT_DATA/RDG_IN_DATA pair, or one RDG_OUT_DATA
// upgraded to a WebSocket) and opens the channel's RDP stream through the
// access tier with a CONNECT request (`dialConnect`).
//
// Choices the behaviour leaves open (made here):
// - PacketLength above kMaxPacketLength (packets.h) or below 8: the
//   connection is closed at once; nothing is allocated for the announced
//   length.
// - RDG_IN_DATA whose connection id has no parked RDG_OUT_DATA: answered
//   400 "no RDG_OUT_DATA connection for this connection id" and closed; no
//   session is stored.
// - When the IN side of the HTTP transport ends, its OUT connection is
//   closed too and the session leaves the cache.
// - One channel per connection: a second channel create ends the
//   connection.
// - A data packet before the channel create ends the connection.
// - Writes to one client connection never interleave: the packet loop and
//   the pump write through one ClientWriter (client_writer.h).
// - A failed WebSocket upgrade ends the request after the WebSocket layer's
//   answer (no fall-back to the HTTP transport).
// - The IN request's body: when the taken-over request announces a chunked
//   body, the rest of the connection is that body; otherwise the client
//   sends the request head again (FreeRDP does) and that head, bounded to
//   32767 bytes, is discarded and its body read. Bytes behind the head are
//   kept (a client that sends the first chunk in the same segment loses
//   nothing). A chunk-size line (with its extensions) or a trailer section
//   over 4 KiB (body.h) ends the IN connection, and the session with it.
// - Hostile local clients: the TLS handshake and every request head (the
//   one repeated on the IN request too) must come within 10 s; at most 64
//   connections are in those phases, and accepting waits beyond. At most 32
//   RDG_OUT_DATA connections wait for their RDG_IN_DATA; another is
//   answered 503 and closed. A waiting OUT connection is closed when the
//   session's cache lifetime (300 s) passes or its client closes it.
// - Unknown packets are logged with their first 32 bytes, at a bounded
//   rate; the HTTP transport ends the connection at the third.
// - An unreachable RDP server over the HTTP transport: the channel
//   response with 23005 goes out on OUT, then both connections close.
// - Only the user running the gateway is served: a connection whose peer
//   socket belongs to another local user, or whose owner cannot be told,
//   is closed at once (the access tier sees this user's certificate).

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "crypto/tls_context.h"
#include "net/stream.h"
#include "proxytool/context.h"

namespace proxytool {

namespace asio = net::asio;

// The gateway: `proxyHost`/`proxyPort` is the access tier that CONNECT
// requests go to.
struct GatewayOptions {
  std::string proxyHost, proxyPort;
};

// `doRdpGateway`: builds the server TLS configuration (an error is returned
// at once), listens on 127.0.0.1:<listenPort>, prints the "Ready" line and
// serves until accepting fails for good. Every accepted connection runs on
// a strand of its own.
asio::awaitable<base::Status> doRdpGateway(ToolContextPtr ctx, std::uint16_t listenPort, std::string proxyHost,
                                           std::string proxyPort);

// The same on an acceptor the caller opened (tests: port 0).
asio::awaitable<base::Status> serveRdpGateway(ToolContextPtr ctx, asio::ip::tcp::acceptor acceptor,
                                              crypto::TlsContextPtr tls, GatewayOptions opts);

// `WriteAcceptSeed`: the HTTP transport's accept answer ("HTTP/1.1 200 OK",
// a Date header with the local time, "Content-Length: 0" without seed, and
// 10 random bytes behind the head with seed).
std::string acceptAnswer(bool withSeed);

}  // namespace proxytool

namespace proxytool::rdg {
// `ForwardDataPacket`: writes the data of a data packet's body (cbDataLen,
// then exactly that many bytes) to `conn`. A short body fails with the
// reader's end-of-data error, a write error is returned; both are logged
// (WARNING).
asio::awaitable<base::Status> ForwardDataPacket(net::Stream& conn, std::string_view body);
}  // namespace proxytool::rdg

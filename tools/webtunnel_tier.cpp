// The access tier's end of the web tunnel, for benchmarks where a Python
// relay would be the bottleneck: WebSocket over TLS demanding a client
// certificate from CA, each binary message relayed as one UDP datagram to
// WG and each datagram back as one binary message.
//   webtunnel_tier LISTEN_IP PORT CERT KEY CA WG(ip:port) READY_FILE
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <csignal>
#include <cstdio>
#include <fstream>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "crypto/tls_context.h"
#include "net/asio_stream.h"
#include "net/tls.h"

namespace {

namespace asio = net::asio;
namespace bws = boost::beast::websocket;
using asio::redirect_error;
using asio::use_awaitable;
using net::error_code;

// Serves one client: TLS handshake, WebSocket accept, then a UDP socket connected to wg. After
// that two loops run, a detached one for datagrams to the client and this one for messages to wg.
// They share the sockets through shared pointers, as either loop may end last.
asio::awaitable<void> relay(asio::ip::tcp::socket sock, crypto::TlsContextPtr ctx, asio::ip::udp::endpoint wg) {
  auto ex = co_await asio::this_coro::executor;
  auto tcp = std::make_shared<net::TcpStream>(std::move(sock));
  auto tls = std::make_shared<net::TlsStream>(ex, tcp, ctx, net::TlsStream::Role::Server, "");
  const error_code hs = co_await tls->handshake();
  if (hs) co_return;
  auto ws = std::make_shared<bws::stream<net::AsioStream>>(ex, tls);
  error_code ec;
  co_await ws->async_accept(redirect_error(use_awaitable, ec));
  if (ec) co_return;
  // Beast sends text messages by default, and with automatic fragmentation it may split a message
  // into several frames.
  ws->binary(true);
  ws->auto_fragment(false);
  auto udp = std::make_shared<asio::ip::udp::socket>(ex, asio::ip::udp::v4());
  udp->connect(wg, ec);
  if (ec) co_return;
  // Datagrams back, one message each.
  asio::co_spawn(
      ex,
      [](std::shared_ptr<asio::ip::udp::socket> udp, std::shared_ptr<bws::stream<net::AsioStream>> ws)
          -> asio::awaitable<void> {
        // Larger than any UDP payload, so no datagram is cut. It lives in the coroutine's frame,
        // not on the thread's stack.
        std::array<char, 65536> buf;
        for (;;) {
          error_code e;
          std::size_t n = co_await udp->async_receive(asio::buffer(buf), redirect_error(use_awaitable, e));
          if (e) co_return;
          co_await ws->async_write(asio::buffer(buf.data(), n), redirect_error(use_awaitable, e));
          if (e) co_return;
        }
      }(udp, ws),
      asio::detached);
  boost::beast::flat_buffer in;
  for (;;) {
    // async_read appends to the buffer, so without this each datagram would start with the
    // messages before it.
    in.consume(in.size());
    co_await ws->async_read(in, redirect_error(use_awaitable, ec));
    if (ec) break;
    // The next read overwrites ec, so a failed send loses one datagram and does not end the
    // tunnel.
    udp->send(in.cdata(), 0, ec);
  }
  // Ends the other loop's pending receive with an error, so that it returns and releases its
  // pointers.
  udp->close(ec);
  tls->close();
}

// The acceptor is taken by reference and must outlive this coroutine; main keeps it until run()
// has returned.
asio::awaitable<void> accept(asio::ip::tcp::acceptor& acc, crypto::TlsContextPtr ctx, asio::ip::udp::endpoint wg) {
  for (;;) {
    error_code ec;
    auto sock = co_await acc.async_accept(redirect_error(use_awaitable, ec));
    if (ec) co_return;
    // Both loops of a connection run on this strand, so their work on the shared stream never
    // overlaps.
    auto strand = asio::make_strand(acc.get_executor());
    asio::co_spawn(strand, relay(std::move(sock), ctx, wg), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s LISTEN_IP PORT CERT KEY CA WG READY_FILE\n", argv[0]);
    return 2;
  }
  auto pair = crypto::loadKeyPair(argv[3], argv[4]);
  auto ca = crypto::loadPemCertificates(argv[5]);
  if (!pair || !ca) {
    std::fprintf(stderr, "cannot load the certificates\n");
    return 1;
  }
  auto ctx = crypto::makeServerContext(*pair);
  if (!ctx) return 1;
  for (const auto& c : *ca) X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx->get()), c.get());
  // Both flags are needed: with SSL_VERIFY_PEER alone a server also accepts a client that sends no
  // certificate.
  SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);

  std::string wgText = argv[6];
  auto colon = wgText.rfind(':');
  asio::ip::udp::endpoint wg(asio::ip::make_address(wgText.substr(0, colon)),
                             static_cast<unsigned short>(std::stoi(wgText.substr(colon + 1))));
  asio::io_context ioc(1);
  asio::ip::tcp::acceptor acc(ioc, {asio::ip::make_address(argv[1]), static_cast<unsigned short>(std::stoi(argv[2]))});
  asio::co_spawn(ioc, accept(acc, *ctx, wg), asio::detached);
  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](error_code, int) { ioc.stop(); });
  // The acceptor's constructor has already bound and listened, so a client that sees this file can
  // connect even before run() starts; the connection waits in the backlog.
  std::ofstream(argv[7]) << "ready\n";
  ioc.run();
  return 0;
}

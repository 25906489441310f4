#pragma once
// Asio side of the DNS client; included only by the module's .cpp files.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "crypto/tls_context.h"
#include "dns/asio_detail.h"
#include "dns/client.h"
#include "net/stream.h"
#include "net/tls.h"

namespace dns {

namespace detail {

// Connected UDP sockets of exchanges that ended with their answer, kept for
// the next exchange with the same server: saves opening, connecting and
// registering a socket per query. A socket serves a bounded number of
// exchanges, so that source ports keep changing.
class UdpSocketPool {
 public:
  using SocketPtr = std::shared_ptr<asio::ip::udp::socket>;
  static constexpr size_t MaxIdlePerServer = 256;
  static constexpr int MaxUses = 100;

  struct Lease {
    SocketPtr sock;
    int uses = 0;
    Bytes buf;  // for answers; kept with the socket
  };
  // An idle socket connected to `server`, or none.
  std::optional<Lease> take(const asio::ip::udp::endpoint& server);
  // Puts back a socket with no operation pending (closes it when spent).
  void give(const asio::ip::udp::endpoint& server, Lease lease);

 private:
  std::mutex mu_;
  std::map<asio::ip::udp::endpoint, std::vector<Lease>> idle_;
};

}  // namespace detail

namespace detail {

// DNS-over-TLS connections whose last exchange ended with its answer, kept
// for the next exchange with the same server: a TLS handshake costs more
// than the query. Servers close idle connections when they like, so a
// connection idle for long is dropped and a failed reuse is retried fresh.
class TlsConnPool {
 public:
  static constexpr size_t MaxIdlePerServer = 32;
  static constexpr std::chrono::seconds MaxIdle{10};

  struct Conn {
    std::shared_ptr<net::TcpStream> tcp;
    std::shared_ptr<net::TlsStream> tls;
    std::chrono::steady_clock::time_point idleSince;
  };
  std::optional<Conn> take(const std::string& address);
  void give(const std::string& address, Conn conn);

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<Conn>> idle_;
};

}  // namespace detail

struct Client::Impl {
  ClientSettings settings;
  net::RuntimePtr runtime;
  crypto::TlsContextPtr tls;
  std::optional<base::Error> tlsError;  // roots could not be loaded
  detail::UdpSocketPool udpSockets;
  detail::TlsConnPool tlsConns;
};

namespace detail {

using Strand = asio::strand<asio::io_context::executor_type>;
using ExchangeDone = std::function<void(ExchangeReply)>;

// One UDP exchange with a server given by address, driven by completion
// handlers on a strand (the forwarding hot path: no coroutine frames, no
// type-erased executors). `done` runs once, on the strand.
class UdpExchange : public std::enable_shared_from_this<UdpExchange> {
 public:
  UdpExchange(std::shared_ptr<Client::Impl> client, std::shared_ptr<const Bytes> wire, uint16_t id,
              std::string address, asio::ip::udp::endpoint server, uint16_t requestUdpSize, Strand strand,
              ExchangeDone done);
  // Both on the strand. A cancelled exchange ends with "operation was
  // canceled".
  void start();
  void cancel();

 private:
  void startRead();
  void receive();
  void abortIo();
  void fail(const char* op, const error_code& ec, bool timedOut);
  void complete(ExchangeReply r);

  std::shared_ptr<Client::Impl> c_;
  std::shared_ptr<const Bytes> wire_;
  uint16_t id_;
  std::string address_;
  asio::ip::udp::endpoint server_;
  size_t bufSize_;
  Strand strand_;
  ExchangeDone done_;
  UdpSocketPool::Lease lease_;
  asio::steady_timer writeTimer_, readTimer_;
  std::chrono::steady_clock::time_point t0_;
  bool writeTimedOut_ = false, readTimedOut_ = false, cancelled_ = false, finished_ = false;
};

// Starts one exchange with `address` on `strand` (UDP to an address
// literal as an UdpExchange, anything else as an exchangeWire coroutine)
// and returns the operation that cancels it, to be called on the strand.
std::function<void()> startExchange(std::shared_ptr<Client::Impl> client, std::shared_ptr<const Bytes> wire,
                                    uint16_t id, const std::string& address, uint16_t requestUdpSize, Strand strand,
                                    ExchangeDone done);

// Runs one exchange on the calling coroutine's executor, which must be a
// strand (time-out handlers and I/O completions must not run at once).
asio::awaitable<ExchangeReply> exchangeWire(std::shared_ptr<Client::Impl> client,
                                            std::shared_ptr<const Bytes> wire, uint16_t id,
                                            std::string address, std::optional<base::Signal> cancel,
                                            uint16_t requestUdpSize = 0);

}  // namespace detail
}  // namespace dns

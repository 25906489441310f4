#pragma once
// Coroutine side of the DNS client; included only by the module's .cpp
// files.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "dns/asio_detail.h"
#include "dns/client.h"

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

struct Client::Impl {
  ClientSettings settings;
  IoRuntimePtr runtime;
  std::optional<asio::ssl::context> tls;
  std::optional<base::Error> tlsError;  // roots could not be loaded
  detail::UdpSocketPool udpSockets;
};

namespace detail {

// Runs one exchange on the calling coroutine's executor, which must be a
// strand (time-out handlers and I/O completions must not run at once).
asio::awaitable<ExchangeReply> exchangeWire(std::shared_ptr<Client::Impl> client,
                                            std::shared_ptr<const Bytes> wire, uint16_t id,
                                            std::string address, std::optional<base::Signal> cancel,
                                            uint16_t requestUdpSize = 0);

}  // namespace detail
}  // namespace dns

#pragma once
// DNS client exchanges over "udp", "tcp" and "tcp-tls" (DNS over TLS) with
// dial, read and write time-outs. A client is immutable once made and safe
// to share between threads.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/signal.h"
#include "dns/message.h"
#include "net/runtime.h"

namespace dns {

inline constexpr std::chrono::milliseconds DefaultExchangeTimeout{5000};

struct ClientSettings {
  std::string net = "udp";  // "udp", "tcp" or "tcp-tls"
  // Smallest buffer for UDP answers (512 when 0); a larger EDNS0 size in the
  // request wins.
  uint16_t udpSize = 0;
  std::chrono::milliseconds dialTimeout = DefaultExchangeTimeout;
  std::chrono::milliseconds readTimeout = DefaultExchangeTimeout;
  std::chrono::milliseconds writeTimeout = DefaultExchangeTimeout;
  // TLS: name checked against the server certificate and sent as SNI
  // (empty: the address's host part); roots are the system's unless a PEM
  // file is given.
  std::string tlsServerName;
  std::string tlsCaFile;
  // TLS: queries in flight at once on one connection, and connections per
  // server (0: the defaults).
  size_t tlsMaxInFlight = 0;
  size_t tlsMaxConnections = 0;
};

struct ExchangeReply {
  // Present when an answer arrived, also when it failed to decode (then
  // partly decoded, with `err` set).
  std::optional<Message> msg;
  std::chrono::nanoseconds rtt{0};
  std::optional<base::Error> err;
};
// Receives the result of an asynchronous exchange or query, once.
using ExchangeCallback = std::function<void(ExchangeReply)>;

class Client {
 public:
  // Exchanges run on `runtime` (required).
  Client(ClientSettings settings, net::RuntimePtr runtime);
  ~Client();

  const ClientSettings& settings() const;
  const std::string& Net() const { return settings().net; }

  // Sends `req` to `address` ("host:port") and waits for the answer with
  // the same id. Blocks the calling thread: never call it on an I/O thread.
  // A closed `cancel` stops the exchange early with an error.
  ExchangeReply Exchange(const Message& req, const std::string& address,
                         const base::Signal* cancel = nullptr) const;

  struct Impl;
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};
using ClientPtr = std::shared_ptr<const Client>;

}  // namespace dns

#pragma once
// DNS server over "udp" or "tcp". Binding (`Listen`) and serving (`Serve`)
// are separate steps so that a bind failure is known before serving starts.
// Each accepted query is handled on a worker thread; handlers may block.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>

#include "base/error.h"
#include "dns/message.h"
#include "dns/runtime.h"

namespace dns {

// Valid for the duration of one ServeDNS call, on that call's thread.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // "ip:port" of the peer; empty when not known.
  virtual std::string RemoteAddr() const = 0;
  virtual std::string LocalAddr() const = 0;
  virtual const std::string& Network() const = 0;  // "udp" or "tcp"
  // Packs (compressed when m.compress) and sends one message.
  virtual base::Status WriteMsg(const Message& m) = 0;
  // Sends an already encoded message.
  virtual base::Status Write(std::span<const uint8_t> wire) = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Called concurrently from many worker threads.
  virtual void ServeDNS(ResponseWriter& w, Message& request) = 0;
};
using HandlerPtr = std::shared_ptr<Handler>;

using HandlerFunc = std::function<void(ResponseWriter&, Message&)>;

// Routes a query to the handler of the longest matching zone ("." matches
// every name); no match gets SERVFAIL.
class ServeMux : public Handler {
 public:
  void HandleFunc(std::string pattern, HandlerFunc fn);
  void ServeDNS(ResponseWriter& w, Message& request) override;

 private:
  std::shared_mutex mu_;
  std::map<std::string, HandlerFunc> routes_;  // lower-case fqdn -> handler
};

inline constexpr std::chrono::milliseconds DefaultTcpReadTimeout{2000};
inline constexpr std::chrono::milliseconds DefaultTcpIdleTimeout{8000};
inline constexpr std::chrono::milliseconds DefaultServerWriteTimeout{2000};

struct ServerSettings {
  std::string addr;         // "host:port"; port 0 picks a free one
  std::string net = "udp";  // "udp" or "tcp"
  size_t udpSize = MinMsgSize;  // read buffer for UDP messages
  HandlerPtr handler;
  std::chrono::milliseconds tcpReadTimeout = DefaultTcpReadTimeout;   // first query on a connection
  std::chrono::milliseconds tcpIdleTimeout = DefaultTcpIdleTimeout;   // between queries
  std::chrono::milliseconds writeTimeout = DefaultServerWriteTimeout;
};

class Server {
 public:
  explicit Server(ServerSettings settings, IoRuntimePtr runtime = nullptr, WorkerPoolPtr workers = nullptr);
  ~Server();  // shuts down without waiting for handlers
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the socket. Once only.
  base::Status Listen();
  // Serves on the bound socket until Shutdown; blocks. An error means the
  // socket failed (or was never bound); it may be called again then.
  base::Status Serve();
  // Stops reading and closes the socket, then waits for running handlers
  // until `limit` passes (an error if they did not end in time).
  base::Status Shutdown(std::chrono::milliseconds limit);
  // The bound "host:port" (with the real port when 0 was asked).
  std::string Addr() const;
  const ServerSettings& settings() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};
using ServerPtr = std::shared_ptr<Server>;

}  // namespace dns

#pragma once
// DNS server over "udp" or "tcp". Binding (`Listen`) and serving (`Serve`)
// are separate steps so that a bind failure is known before serving starts.
// An AsyncHandler runs on the I/O thread that received the query; any
// other handler on a worker thread, where it may block.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "base/lock_guarded.h"
#include "dns/message.h"
#include "net/runtime.h"

namespace dns {

// Valid for the duration of one ServeDNS call (or until an asynchronous
// handler's `done`); may be used from any thread, never blocks.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // "ip:port" of the peer; empty when not known.
  virtual std::string RemoteAddr() const = 0;
  virtual std::string LocalAddr() const = 0;
  virtual const std::string& Network() const = 0;  // "udp" or "tcp"
  // Packs (compressed when m.compress) and sends one message through Write.
  virtual base::Status WriteMsg(const Message& m);
  // Sends an already encoded message.
  virtual base::Status Write(std::span<const uint8_t> wire) = 0;
};
using ResponseWriterPtr = std::shared_ptr<ResponseWriter>;

class Handler {
 public:
  virtual ~Handler() = default;
  // Called concurrently from many worker threads; may block.
  virtual void ServeDNS(ResponseWriter& w, Message& request) = 0;
};
using HandlerPtr = std::shared_ptr<Handler>;

// Ends an asynchronous query: call it once, when done with the writer.
using ServeDone = std::function<void()>;

// A handler that never blocks: the server calls ServeDNSAsync on its I/O
// thread and keeps the query counted until `done`.
class AsyncHandler : public Handler {
 public:
  virtual void ServeDNSAsync(ResponseWriterPtr w, Message request, ServeDone done) = 0;
  // Runs ServeDNSAsync and waits for its end; not on an I/O thread.
  void ServeDNS(ResponseWriter& w, Message& request) override;
};

using HandlerFunc = std::function<void(ResponseWriter&, Message&)>;
using AsyncHandlerFunc = std::function<void(ResponseWriterPtr, Message, ServeDone)>;

// Routes a query to the handler of the longest matching zone ("." matches
// every name); no match gets SERVFAIL. Blocking handlers (HandleFunc) run
// on the runtime's blocking pool when the mux is served asynchronously.
class ServeMux : public AsyncHandler {
 public:
  explicit ServeMux(net::RuntimePtr runtime);
  void HandleFunc(std::string pattern, HandlerFunc fn);
  void HandleAsyncFunc(std::string pattern, AsyncHandlerFunc fn);
  void ServeDNS(ResponseWriter& w, Message& request) override;
  void ServeDNSAsync(ResponseWriterPtr w, Message request, ServeDone done) override;

 private:
  struct Route {
    HandlerFunc sync;
    AsyncHandlerFunc async;
  };
  std::shared_ptr<const Route> match(const Message& request);

  net::RuntimePtr runtime_;
  // lower-case fqdn -> handler
  base::SharedLockGuarded<std::map<std::string, std::shared_ptr<const Route>>> routes_;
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
  // I/O on `runtime` (required); blocking handlers on its blocking pool.
  Server(ServerSettings settings, net::RuntimePtr runtime);
  ~Server();  // shuts down without waiting for handlers
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the socket. Once only.
  base::Status Listen();
  // Serves on the bound socket until Shutdown; blocks. An error means the
  // socket failed (or was never bound); it may be called again then.
  base::Status Serve();
  // Stops reading and closes the socket without waiting for running
  // handlers: when it returns (off the I/O threads) the address is free.
  void Close();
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

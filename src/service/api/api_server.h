#pragma once
// The control API server: HTTPS (HTTP/1.1 only) on 127.0.0.1 with a
// certificate made in memory at every start. Requests are served
// concurrently on the program's runtime; handlers that call the tunnel
// manager run on its blocking pool so that no I/O thread waits for the
// manager's lock.
//
// Lifetime: NewServer builds the server; serverStart binds and serves until
// stop() (the service never calls it: the listener lives as long as the
// process). serverStart may be called once. Connections still open at
// stop() end with the peer, their time limits, or when the runtime stops.
//
// Local processes are not trusted: a request's header is checked (route,
// signature) before its body is read, every phase of a connection has a
// time limit, and the numbers of connections still sending a header and of
// idle kept-alive connections are bounded. An idle connection holds no
// header slot.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/gate.h"
#include "net/runtime.h"
#include "platform/paths.h"
#include "service/api/api_endpoints.h"
#include "service/api/api_http.h"
#include "service/api/api_signature.h"
#include "service/tunnel/roles.h"

namespace service {

// How long an idle kept-alive connection stays open.
inline constexpr std::chrono::milliseconds kIdleTimeout = std::chrono::seconds(120);

struct ServerOptions {
  // Where the settings file is looked for; the environment's paths when null.
  std::shared_ptr<const platform::Paths> paths{};
  // The signing key given directly (tests); read from the settings when unset.
  std::optional<SigningKey> signingKey{};
  // Required: connections are served on it.
  net::RuntimePtr runtime{};
  // Admits configuring requests until the service stops (null: always).
  std::shared_ptr<base::Gate> configuring{};
  // Largest request body accepted; a larger one is answered with 413.
  std::size_t bodyLimit = 32 * 1024 * 1024;
  std::size_t headerLimit = 64 * 1024;
  // A client has this long for the TLS handshake and for each request
  // header from its first byte ...
  std::chrono::milliseconds headerTimeout = std::chrono::seconds(10);
  // ... and a kept-alive connection may wait this long for the next
  // request's first byte. Longer than clients keep idle pooled connections,
  // so that the client, not the server, ends an idle connection and never
  // sends a request on one being closed.
  std::chrono::milliseconds idleTimeout = kIdleTimeout;
  // Kept-alive connections waiting for a request; past this many, answers
  // close their connection ("Connection: close").
  std::size_t maxIdle = 64;
  // ... and for a body, this long plus its length at `minBodyRate`.
  std::chrono::milliseconds bodyTimeout = std::chrono::seconds(10);
  std::size_t minBodyRate = 256 * 1024;  // bytes per second
  // An answer must be taken within this long.
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(30);
  // After answering before a request's end, input is read and dropped this
  // long at most, so that the peer sees the answer rather than a reset.
  std::chrono::milliseconds lingerTimeout = std::chrono::seconds(2);
  // Connections still in the handshake or a header; the listener waits
  // while this many are.
  std::size_t maxHeaderPhase = 64;
};

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "127.0.0.1:<port>" as configured.
  const std::string& address() const;
  const std::string& version() const;
  // Registers one more endpoint (signature check and crash guard
  // included) bound to this server's tunnel manager; before serverStart.
  void addEndpoint(const Endpoint& ep);
  // The certificate the server presents (PEM).
  const std::string& certificatePem() const;
  // Blocks until serverStart has bound the listener (its port) or failed.
  base::Result<uint16_t> waitListening();
  // Closes the listener and ends serverStart; requests in flight are
  // abandoned.
  void stop();

 private:
  struct Impl;
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;  // also held by the accept loop and every connection
  friend base::Result<std::shared_ptr<Server>> NewServer(TunnelControlPtr, std::string, std::string, ServerOptions);
  friend base::Status serverStart(Server&);
};
using ServerPtr = std::shared_ptr<Server>;

// Makes the certificate, loads it, and registers the endpoints bound to
// `pr`. `port` is decimal text ("0": any free port).
base::Result<ServerPtr> NewServer(TunnelControlPtr pr, std::string port, std::string version, ServerOptions opts = {});

// Serves until stop(); returns an error when the listener cannot be bound
// or serving fails.
base::Status serverStart(Server& srv);

}  // namespace service

#pragma once
// The web tunnel bridge: where UDP cannot reach an access tier,
// WireGuard's datagrams travel to it as binary WebSocket messages over TLS
// on TCP port 443. WireGuard's peer endpoint is a reserved loopback UDP
// port; for each access tier a bridge reads WireGuard's datagrams there
// and sends each as one message, and sends each message that comes back
// as one datagram to WireGuard's listening port, from the reserved port.
//
// Threads: a bridge's tasks are coroutines on one strand of the runtime;
// nothing here blocks. DoWebTunnel may be called from any thread (the
// tunnel manager calls it under its lock) and returns at once; closing the
// stop signal ends the bridge without waiting for it.
//
// Memory: datagrams waiting for a slow or reconnecting WebSocket sit in a
// fixed ring of 1500-byte slots; when it is full further datagrams are
// dropped (as UDP would) and counted in a rate-limited log line. A message
// from the access tier may be at most kMaxMessage bytes (a longer one
// closes that connection, which is then redialled); one that WireGuard's
// socket will not take is dropped and counted, and the bridge goes on.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/signal.h"
#include "crypto/tls_context.h"
#include "net/runtime.h"
#include "net/websocket/recconn_settings.h"

namespace service::webtunnel {

// The service's key pair and CA certificate, as Windows paths.
inline constexpr const char* kLoginKeyPath = "/ProgramData/Corvel/login-key.pem";
inline constexpr const char* kLoginCertPath = "/ProgramData/Corvel/login-cert.pem";
inline constexpr const char* kLoginCACertPath = "/ProgramData/Corvel/login-cacert.pem";

inline constexpr const char* kUserAgent = "Ostrawick:VXE/1.0";
inline constexpr const char* kWebSocketPort = "443";
inline constexpr std::size_t kDatagramBuffer = 1500;
// The largest message read from the access tier.
inline constexpr std::size_t kMaxMessage = 65535;

// "webtunnel.<org>.vxe-internal"
std::string webTunnelServerName(const std::string& orgName);
// "wss://<accessTier>/ws"; `accessTier` is "ip:port" (IPv6 in brackets).
std::string webTunnelURL(const std::string& accessTier);

// The TLS client configuration of the WebSocket.
struct TLSConfig {
  crypto::TlsContextPtr ctx;  // system roots + the CA; the key pair as client certificate
  std::string serverName;
};
// Fails with a clear text (a missing or empty CA file, no PEM
// block in it, ...).
base::Result<TLSConfig> newTLSConfig(const std::string& keyFile, const std::string& certFile,
                                     const std::string& caFile, const std::string& serverName);

// A UDP socket on 127.0.0.1 with a port the system chose, owned until
// DoWebTunnel takes it (closed when dropped).
class ReservedUdpPort {
 public:
  ReservedUdpPort() = default;
  ReservedUdpPort(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  ReservedUdpPort(ReservedUdpPort&& o) noexcept : fd_(std::exchange(o.fd_, -1)), port_(o.port_) {}
  ReservedUdpPort& operator=(ReservedUdpPort&& o) noexcept;
  ~ReservedUdpPort();
  bool valid() const { return fd_ >= 0; }
  std::uint16_t port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string address() const;
  // Hands the descriptor over.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

base::Result<ReservedUdpPort> TunToWebReserveUdpPort();

// Timings and limits of the bridge; tests shorten them.
struct WebTunnelSettings {
  // The service's files (resolved paths).
  std::string keyFile, certFile, caFile;
  std::chrono::milliseconds handshakeTimeout{5000};
  std::chrono::milliseconds pingInterval{9000};
  // Datagrams that may wait for the WebSocket (1500 bytes each).
  std::size_t queueSlots = 512;
  // At most one drop report per period (and direction).
  std::chrono::milliseconds dropLogPeriod{10000};
  std::size_t maxMessage = kMaxMessage;
  net::websocket::RecConnSettings recConn;
};

// Counters of one bridge (readable from any thread).
struct BridgeStats {
  std::uint64_t udpIn = 0;    // datagrams received from WireGuard
  std::uint64_t wsOut = 0;    // messages written to the WebSocket
  std::uint64_t wsIn = 0;     // messages read from the WebSocket
  std::uint64_t udpOut = 0;   // datagrams sent to WireGuard
  std::uint64_t dropped = 0;  // datagrams dropped: queue full or too long
  // Messages from the WebSocket that WireGuard's socket did not take (too
  // long for a datagram, or refused).
  std::uint64_t undeliverable = 0;
};

class Bridge {
 public:
  virtual ~Bridge() = default;
  // Closed once the bridge and all its tasks have ended.
  virtual base::Signal ended() const = 0;
  virtual BridgeStats stats() const = 0;
  virtual std::uint16_t localPort() const = 0;
};
using BridgePtr = std::shared_ptr<Bridge>;

// Starts the bridge for one access tier: `accessTier` "ip:port" of its
// WebSocket, `udp` the port reserved for it, `wgAddress` "127.0.0.1:<port>"
// of WireGuard, `serverName` its TLS name, `stop` the set-up's stop
// signal. Returns at once; on error the reserved socket is closed.
base::Result<BridgePtr> DoWebTunnel(net::Runtime& runtime, const std::string& accessTier, ReservedUdpPort udp,
                                    const std::string& wgAddress, const std::string& serverName, base::Signal stop,
                                    const WebTunnelSettings& settings);

}  // namespace service::webtunnel

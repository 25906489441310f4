#pragma once
// The URL-filter proxy: a plain HTTP/1.1 proxy on the loopback address that
// browsers reach through the machine's PAC setting. Each CONNECT is relayed
// either straight to its target or through the web-filtering agent (TLS,
// with the device's bearer token), as the pre-handler decides; plain HTTP
// requests always go straight to their host. It never looks inside a
// relayed stream.
//
// Local clients are not trusted: the proxy never connects to the service's
// own listeners (itself included) and marks what it forwards with a Via
// token of its own, so no request can make it call itself; every phase of a
// connection has a time limit and the connections still sending a request
// head are bounded.
//
// Thread rules: Run and Stop are called by the tunnel manager (under its
// lock, on the blocking pool), never on an I/O thread. The pre-handler runs
// on the blocking pool, one call per CONNECT, without any lock of the proxy.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "crypto/tls_context.h"
#include "net/runtime.h"
#include "urlfilter/exclude_domains.h"

namespace urlfilter {

// "target": straight to the target; "chain": through the agent.
using Action = std::string;
inline constexpr char kActionTarget[] = "target";
inline constexpr char kActionChain[] = "chain";

class PreProxyHandler {
 public:
  virtual ~PreProxyHandler() = default;
  // May block (locks, name resolution).
  virtual Action CheckProxyToTarget(const std::string& host) = 0;
};
using PreProxyHandlerPtr = std::shared_ptr<PreProxyHandler>;

// What the tunnel manager sees of a running proxy.
class LocalProxy {
 public:
  virtual ~LocalProxy() = default;
  virtual bool MatchExcDomains(const std::string& name) = 0;
  // Starts serving; fails when the listener cannot be opened.
  virtual base::Status Run() = 0;
  // Returns once the listener and the connections still speaking HTTP are
  // closed; relays already under way end when their far sides close.
  virtual base::Status Stop() = 0;
  virtual void UpdateExcDomains(const URLFilterExcDomains& domains) = 0;
};
using LocalProxyPtr = std::shared_ptr<LocalProxy>;

// Connections served so far; the n-th CONNECT is "cid-n".
using Counter = std::atomic<uint32_t>;

// Limits and peers of the proxy; tests shorten the times and trust their
// own agent.
struct LocalProxySettings {
  // Roots the agent's certificate must chain to; none: the system's.
  std::optional<std::vector<crypto::X509Ptr>> agentRoots;
  // TCP keep-alive period of the dialled targets and of accepted clients
  // (a client that vanished without closing is found this way).
  std::chrono::seconds keepAlive{59};
  // A request head larger than this is refused (431).
  std::size_t maxHead = 64 * 1024;
  // Once one direction of a relay has ended, the other must end within
  // this, or both connections are closed (a half-open client).
  std::chrono::milliseconds halfOpenLimit = std::chrono::minutes(2);
  std::string userAgent = "corvelwgs";
  // A client has this long for each request head (an idle kept-alive
  // connection included) ...
  std::chrono::milliseconds headTimeout = std::chrono::seconds(10);
  // ... and for taking each answer.
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(30);
  // The agent has this long to accept the connection and finish the TLS
  // handshake, and then this long to answer the CONNECT.
  std::chrono::milliseconds agentDialTimeout = std::chrono::seconds(30);
  std::chrono::milliseconds agentAnswerTimeout = std::chrono::seconds(30);
  // Connections still sending a request head; the listener waits while
  // this many are.
  std::size_t maxHeaderPhase = 128;
  // The service's other loopback listeners ("ip:port": control API, DNS
  // proxy). Like the proxy's own address they are never a target.
  std::vector<std::string> serviceAddresses;
};

struct LocalProxyConfig {
  std::string listenAddress;    // host:port
  std::string fwdProxyAddress;  // host:port of the agent
  std::shared_ptr<Counter> counter;
  PreProxyHandlerPtr preHandler;  // null: always "target"
  std::string token;              // bearer token for the agent; never logged
  base::log::LoggerPtr lplog;     // null: the process log
  ExcludeDomainStorePtr excludeDomains;
  net::RuntimePtr runtime;
  LocalProxySettings settings;
};

// True for "ip:port" with a loopback address and a port of 1 to 65535: the
// only addresses the proxy may listen on.
base::Status validateListenAddress(const std::string& address);

// Splits a CONNECT target as a URL's host and port: "[v6]:443", "h:443",
// "h" (no port). A text with more than one colon and no brackets is all host.
void splitTarget(const std::string& target, std::string& host, std::string& port);

}  // namespace urlfilter

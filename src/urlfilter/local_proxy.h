#pragma once
// The URL-filter proxy: a plain HTTP/1.1 proxy on the loopback address that
// browsers reach through the machine's PAC setting. Each CONNECT is relayed
// either straight to its target or through the web-filtering agent (TLS,
// with the device's bearer token), as the pre-handler decides; plain HTTP
// requests always go straight to their host. It never looks inside a
// relayed stream.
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
  // Starts serving; a listener that cannot be opened is logged, not returned.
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

class localProxy : public LocalProxy, public std::enable_shared_from_this<localProxy> {
 public:
  explicit localProxy(LocalProxyConfig cfg);
  ~localProxy() override;
  bool MatchExcDomains(const std::string& name) override;
  base::Status Run() override;
  base::Status Stop() override;
  void UpdateExcDomains(const URLFilterExcDomains& domains) override;
  // The address the listener is bound to (port 0 resolved); empty when not
  // listening.
  std::string listeningAddress() const;

  // The running listener and its connections (local_proxy.cpp).
  struct Server;

 private:
  base::log::Logger& lplog() const;
  LocalProxyConfig cfg_;
  std::shared_ptr<Server> server_;
  std::string boundAddress_;
};

// Splits a CONNECT target as a URL's host and port: "[v6]:443", "h:443",
// "h" (no port). A text with more than one colon and no brackets is all host.
void splitTarget(const std::string& target, std::string& host, std::string& port);

}  // namespace urlfilter

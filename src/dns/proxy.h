#pragma once
// DnsProxy: a small forwarding DNS server (UDP and TCP on one address) whose
// every policy decision is delegated to the handlers of handlers.h.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "base/signal.h"
#include "base/task_group.h"
#include "dns/client.h"
#include "dns/handlers.h"
#include "dns/message.h"
#include "dns/server.h"
#include "dns/upstream.h"
#include "net/runtime.h"

namespace dns {

inline constexpr char DefaultListenAddress[] = "127.0.0.5:53";
inline constexpr uint16_t ProxyUdpSize = 1232;
inline constexpr int DefaultRetryCounter = 5;
inline constexpr std::chrono::milliseconds ListenRetryPause{1000};
inline constexpr std::chrono::milliseconds ServeRetryStep{1000};  // attempt n waits n steps
inline constexpr std::chrono::milliseconds ProxyShutdownTimeout{5000};
// SOA primary name server of no-data replies (a setting).
inline constexpr char DefaultNegativeCacheNameServer[] = "negative-cache.dnsproxy.invalid.";
inline constexpr uint32_t NoDataSoaTtl = 10;
inline constexpr uint32_t NoDataRetry = 600;

inline const base::Error ErrUDPBindFailed{"dns proxy: bind to listen address (udp) failed"};
inline const base::Error ErrTCPBindFailed{"dns proxy: bind to listen address (tcp) failed"};

// The clients the service gives the proxy: UDP with payload size 1232 and
// TCP, each with 5 s dial, read and write time-outs.
ClientPtr NewProxyUdpClient(net::RuntimePtr runtime);
ClientPtr NewProxyTcpClient(net::RuntimePtr runtime);

struct DnsProxyConfig {
  base::log::LoggerPtr dlog;  // null: the DNS activity log, else the process log
  ClientPtr client;           // for queries over UDP; null: NewProxyUdpClient()
  ClientPtr tcpClient;        // for queries over TCP; null: NewProxyTcpClient()
  base::Signal ctx;           // closing it stops the proxy (as Stop does)
  std::string listenAddress = DefaultListenAddress;
  std::optional<NameResolutionInfo> nameResolution;
  PrivateDnsResolverPtr privateDnsResolver;
  ConnectorServicePtr connectorService;
  DnsQueryLoggerPtr dnsQueryLogger;
  Ipv6ServicePtr ipv6Handler;  // required
  PostDnsHandlerPtr postDnsHandler;
  PreDnsHandlerPtr preDnsHandler;
  PreDnsFilterNameServerProviderPtr preDnsFilterNameServerProvider;
  int retryCounter = DefaultRetryCounter;
  bool tryOnce = false;

  // Settings (tests shorten the times).
  std::string negativeCacheNameServer = DefaultNegativeCacheNameServer;
  std::chrono::milliseconds listenRetryPause = ListenRetryPause;
  std::chrono::milliseconds serveRetryStep = ServeRetryStep;
  std::chrono::milliseconds shutdownTimeout = ProxyShutdownTimeout;
  UpstreamSettings upstream;
  // Required: I/O for servers and clients, and its blocking pool for the
  // handler calls that may block.
  net::RuntimePtr runtime;
};

// A NOERROR/NXDOMAIN-style reply without records but with one SOA in the
// authority section (TTL 10, the given retry) for negative caching.
Message GenEmptyMsg(const Message& request, int rcode, uint32_t retry,
                    std::string_view negativeCacheNameServer = DefaultNegativeCacheNameServer);

// Puts the A records of a CNAME chain under the asked name (dropping the
// CNAMEs, and AAAA records unless IPv6 is enabled). True when changed.
bool modifyDNSResponse(Message* answer, bool ipv6Enabled, base::log::Logger& log);

class DnsProxy : public std::enable_shared_from_this<DnsProxy> {
 public:
  explicit DnsProxy(DnsProxyConfig config);
  ~DnsProxy();  // Stop()
  DnsProxy(const DnsProxy&) = delete;
  DnsProxy& operator=(const DnsProxy&) = delete;

  // Binds UDP, then TCP, each up to retryCounter attempts one pause apart.
  // Once, before Start.
  base::Status Listen();
  // Starts serving on tasks of the proxy's own and returns. Once, after
  // Listen.
  base::Status Start();
  // Shuts both servers down (waiting for running queries up to
  // shutdownTimeout) and joins the proxy's tasks: returns once it has
  // stopped. Closing ctx starts the same shut-down. Idempotent; not from a
  // handler call.
  void Stop();
  // Begins that shut-down without waiting for running queries: when it
  // returns the proxy takes no more queries and its addresses are free.
  // Stop() still joins. Not from an I/O thread.
  void Close();

  // The two server entries; each takes over the request. These wait for
  // the query's end (never call them on an I/O thread)...
  void HandleUDP(ResponseWriter& w, Message& request);
  void HandleTCP(ResponseWriter& w, Message& request);
  // ...these return at once and call `done` when the query has been
  // answered (or dropped); the servers call them on their I/O threads.
  void HandleUDPAsync(ResponseWriterPtr w, Message request, ServeDone done);
  void HandleTCPAsync(ResponseWriterPtr w, Message request, ServeDone done);

  // Bound addresses (after Listen).
  std::string UdpAddr() const;
  std::string TcpAddr() const;
  const DnsProxyConfig& config() const { return cfg_; }

 private:
  struct Query;
  void serve(ResponseWriterPtr w, Message request, bool overUdp, ServeDone done);
  void serveAndWait(ResponseWriter& w, Message& request, bool overUdp);
  base::log::Logger& log() const { return *dlog_; }

  DnsProxyConfig cfg_;
  base::log::LoggerPtr dlog_;
  std::shared_ptr<ServeMux> mux_;
  HandlerPtr tcpHandler_;
  ServerPtr serverUDP_;
  ServerPtr serverTCP_;
  base::Signal stopRequested_;  // ctx closed or Stop called
  base::TaskGroup tasks_;       // serving, and the watcher that shuts down
};
using DnsProxyPtr = std::shared_ptr<DnsProxy>;

}  // namespace dns

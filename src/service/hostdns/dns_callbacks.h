#pragma once
// The service's side of the DNS proxy: the handler objects that decide, per
// name, which DNS servers answer it, whether IPv6 answers may be given and
// what the tunnel manager learns from each answer.
//
// The handlers run on the proxy's query tasks, many at once and while the
// tunnel manager is being reconfigured; all but the post handler run on the
// proxy's I/O threads. Each call reads one snapshot of the tunnel, base and
// primary DNS configuration (published by their owners) and never waits for
// a lock, except the post handler, which hands an answer that may change
// routes to an operation that takes the tunnel manager's lock (on a worker).

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "dns/handlers.h"
#include "service/records/config.h"

namespace service {

class dnsManager;

// What the DNS proxy's handlers read: copies published by their owners.
struct DnsView {
  std::shared_ptr<const EndUserServiceTunnelConfig> tunnel;  // null: no tunnel
  std::shared_ptr<const BaseConfig> base;
  std::shared_ptr<const dnsManager> hostDns;  // the host's primary DNS configuration
};

// The DNS proxy's view of the tunnel manager (its role for the proxy's
// callbacks). The tunnel manager implements it.
class DnsProxyCallbacks {
 public:
  virtual ~DnsProxyCallbacks() = default;
  // Never blocks: called on the proxy's I/O threads.
  virtual DnsView dnsView() const = 0;
  // Takes the tunnel manager's lock: called on a worker.
  virtual void ProcessNewFqdnIPList(const std::string& name, const std::vector<std::string>& ips) = 0;
  // Never blocks: does what ProcessNewFqdnIPList does up to where it needs
  // the tunnel manager's lock, and returns the rest for a worker (nothing
  // when the answer changes nothing), which calls `resume` once the
  // answer's addresses are in place. By default all of it is left.
  virtual dns::PostWork TryProcessNewFqdnIPList(const std::string& name, const std::vector<std::string>& ips) {
    return [this, name, ips](dns::Resume resume) {
      ProcessNewFqdnIPList(name, ips);
      resume();
    };
  }
  // No lock: they read the published copies.
  virtual bool IsDnsFilterEnabled() = 0;
  virtual bool IsDnsServerConfigured() = 0;
  // Shared lock, taken inside.
  virtual bool IsFQDNServedByCvlFeatures(const std::string& name) = 0;
};

// The proxy's address; the host's DNS is pointed at it.
inline constexpr char kDnsProxyAddress[] = "127.0.0.5";
inline constexpr char kDnsProxyPort[] = "53";

// The DNS activity log, or the process log before the manager opened it.
base::log::Logger& dlog();

// Suffix match: `name` (lower-cased) equals an entry or ends with "." plus
// it. Entries are lower-cased; trailing dots are kept on both sides.
bool isSubDomain(const std::vector<std::string>& domains, const std::string& name);

// The asked name (lower case, one trailing dot removed) and the IPv4
// addresses of an A or HTTPS answer, sorted as text.
std::pair<std::string, std::vector<std::string>> extractFQDNAndIP(const dns::Message* answer);

// Whether the tunnel lists name servers of its own.
bool hasNameServers(const EndUserServiceTunnelConfig* t);
// The access tier's public include domains (none when absent).
const std::vector<std::string>& includeDomains(const EnduserFacingAccessTierInfo& at);

// Each holds only a weak reference to the tunnel manager: a proxy shutting
// down after the manager is gone answers nothing instead of touching it.
class ipv6Handler : public dns::Ipv6Service {
 public:
  explicit ipv6Handler(std::weak_ptr<DnsProxyCallbacks> p) : p_(std::move(p)) {}
  bool IsEnabled(const std::string& domain) override;

 private:
  std::weak_ptr<DnsProxyCallbacks> p_;
};

class accessTierNameResolver : public dns::ConnectorService {
 public:
  explicit accessTierNameResolver(std::weak_ptr<DnsProxyCallbacks> p) : p_(std::move(p)) {}
  base::Result<dns::NameServerList> ConnectorAddresses(const std::string& clientAddr,
                                                       const std::string& domain) override;

 private:
  std::weak_ptr<DnsProxyCallbacks> p_;
};

class preDnsFilterNameServerHandler : public dns::PreDnsFilterNameServerProvider {
 public:
  explicit preDnsFilterNameServerHandler(std::weak_ptr<DnsProxyCallbacks> p) : p_(std::move(p)) {}
  base::Result<dns::NameServerList> GetLocalNameServers(const std::string& domain) override;
  base::Result<dns::NameServerList> GetNameServersToSkipDnsFilter(const std::string& domain) override;

 private:
  std::weak_ptr<DnsProxyCallbacks> p_;
};

}  // namespace service

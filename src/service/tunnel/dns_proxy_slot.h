#pragma once
// The service's DNS proxy: started with a tunnel or a filtering base
// configuration, stopped with it, and joined off the manager's lock.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/signal.h"
#include "net/runtime.h"
#include "service/records/config.h"

namespace dns {
class DnsProxy;
class PreDnsHandler;
class Ipv6Service;
class ConnectorService;
class PostDnsHandler;
class PreDnsFilterNameServerProvider;
struct NameResolutionInfo;
}  // namespace dns

namespace service {

// What the DNS filter is made from when the proxy starts filtering.
struct DnsFilterParams {
  base::log::LoggerPtr dlog;
  std::string deviceID;
  bool enabled = false;
  std::vector<std::string> nameServers;       // "ip:53"
  std::vector<std::string> localNameServers;  // "ip:53"
};
using DnsFilterFactory = std::function<base::Result<std::shared_ptr<dns::PreDnsHandler>>(const DnsFilterParams&)>;

struct DnsProxySettings {
  // The proxy's address; tests use port 0.
  std::string listenAddress;
  std::chrono::milliseconds listenRetryPause{1000};
};

class DnsProxySlot {
 public:
  // Its slice of the manager's state.
  struct Slice {
    std::shared_ptr<dns::DnsProxy> proxy;
    std::optional<base::CancelSource> cancel;
    // The filter of the last filtering start; kept after a stop.
    std::shared_ptr<dns::PreDnsHandler> filter;
  };

  DnsProxySlot(net::RuntimePtr runtime, base::log::LoggerPtr dnsActivity, DnsFilterFactory filters,
               DnsProxySettings settings);

  // Replaces a running proxy. With a base configuration whose filtering is
  // on, the proxy filters (the bypass provider applies, `localNameServers`
  // are the host's own); otherwise `fixed` are its last-resort servers.
  base::Status lockedStart(Slice& s, std::shared_ptr<dns::Ipv6Service> ipv6,
                           std::shared_ptr<dns::PreDnsFilterNameServerProvider> bypass,
                           std::shared_ptr<dns::ConnectorService> connector, std::shared_ptr<dns::PostDnsHandler> post,
                           const BaseConfig* baseCfg, const StringList& localNameServers,
                           const dns::NameResolutionInfo* fixed);
  // Closes the proxy (its address is free on return) and leaves the join to
  // a worker: its running queries may wait for the manager's lock.
  void lockedStop(Slice& s);
  // Joins every proxy closed so far, also those a worker is joining. Not
  // under the manager's lock.
  void joinStopped();

 private:
  // Proxies closed under the lock, joined outside it.
  struct Retired {
    // A plain pair: the condition variable waits on this very mutex.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::shared_ptr<dns::DnsProxy>> closed;
    int joining = 0;
    // Joins what is queued; with `all`, also waits for joins under way.
    void join(bool all);
  };

  net::RuntimePtr runtime_;
  base::log::LoggerPtr dnsActivity_;
  DnsFilterFactory filters_;
  DnsProxySettings settings_;
  std::shared_ptr<Retired> retired_ = std::make_shared<Retired>();
};

}  // namespace service

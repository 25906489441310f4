#pragma once
// The DNS manager: owns the host's primary DNS configuration (the primary
// interface's own servers and search domains) and, later, NRPT rules and the
// host DNS takeover. Its lock is always taken after the tunnel manager's.

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "service/records/config.h"

namespace service {

// The readers never wait: they run on the DNS proxy's I/O threads, so they
// read a copy of the primary configuration published with every change.
class dnsManager {
 public:
  dnsManager();

  DnsConfig GetPrimaryDnsConfig() const;
  // The same without a copy, for the query path.
  std::shared_ptr<const DnsConfig> primaryDnsSnapshot() const { return primarySnap_.load(); }
  // The primary servers ("ip:53") for names under a primary search domain.
  std::vector<std::string> GetLocalNameServerForFqdn(const std::string& name) const;
  bool MatchFQDNWithSearchDomains(const std::string& name) const;

  // Adopts a record saved while the takeover was in place: the proxy's own
  // address and 0.0.0.0 are dropped, and a record left without servers is
  // not adopted.
  void adoptPrimaryDnsConfig(const DnsConfig& saved);

  // Set when a DNS event could not be processed (no gateway), so that the
  // next gateway event runs the full processing even if the gateway did not
  // change.
  void SetDnsEventSkipped(bool skipped);
  bool GetDnsEventSkipped() const;

 private:
  // Held exclusively by the operations that change the primary
  // configuration; they publish it before they let go.
  void lockedPublish();

  mutable std::shared_mutex mu_;
  DnsConfig primaryDnsConfig_;
  bool dnsEventSkipped_ = false;
  std::atomic<std::shared_ptr<const DnsConfig>> primarySnap_;
};

// The primary servers, each as "ip:53".
std::vector<std::string> withDnsPort(const std::vector<std::string>& servers);

}  // namespace service

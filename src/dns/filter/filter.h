#pragma once
// The DNS filter: the proxy's pre handler that sends ordinary queries to the
// DNS-filtering service, tagged with the device's identity (EDNS0 option
// 65012), over the first transport that works. A probe task checks the
// transports in the background; while none works, or while a captive portal
// is in the way, queries go unfiltered to the host's own name servers.
//
// Thread rules: Handle and HandleAsync run on the proxy's query path from
// many threads at once; UpdateLocalNameServers and Stop come from the
// service (Stop once, when the proxy's Start ends). The probe task is the
// only writer of the transport in use and the connected flag.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/lock_guarded.h"
#include "base/log.h"
#include "base/task_group.h"
#include "base/uuid.h"
#include "dns/client.h"
#include "dns/handlers.h"
#include "dns/upstream.h"
#include "net/runtime.h"

namespace dns::filter {

inline constexpr uint16_t kDeviceOptionCode = 65012;
inline constexpr uint16_t kFilterUdpSize = 1232;
inline constexpr uint16_t kProbeId = 1001;
// The transports, in order of preference.
inline constexpr std::array<const char*, 3> DnsFilterProtocols = {"tcp-tls", "udp", "tcp"};

using DeviceBytes = base::UuidBytes;

struct FilterSettings {
  // The name the probe asks for (fully qualified) and the IPv4 address the
  // filtering service answers it with.
  std::string healthName = "health.dnsfilter.corvel.io.";
  std::string probeAnswer = "127.0.0.2";
  // DNS over TLS: the name the servers' certificate must carry, their port,
  // and the roots (PEM file; empty: the system's).
  std::string tlsServerName = "dnsfilter.corvel.io";
  std::string caFile;
  int dotPort = 853;
  // Plain HTTP; answers 2xx on an open network, a redirect behind a portal.
  std::string connectivityCheckURL;
  std::chrono::milliseconds portalTimeout{2000};
  std::chrono::milliseconds exchangeTimeout{5000};
  std::chrono::milliseconds firstProbe{6000}, connectedReprobe{60000}, failedReprobe{6000}, afterSignal{1000};
  // Retries and back-off of queries through the filtering servers.
  UpstreamSettings upstream = DefaultUpstreamSettings();
  // The service's main log (null: the process-wide one).
  base::log::Logger* mainLog = nullptr;
};

// The device identifier's bytes.
using base::UUIDv4StringToByteArray;

// The probe query: id 1001, no flags, one A question for `healthName`, and
// two OPT records (size 1232 without options, then size 0 with the device
// option).
Message PingDnsMessage(const DeviceBytes& device, const std::string& healthName);
// The same probe with the device option in a single OPT record (size 1232),
// for servers that refuse two.
Message pingDnsMessageOneOpt(const DeviceBytes& device, const std::string& healthName);

// A transport's servers and its client.
struct dnsFilterProtocolInfo {
  std::vector<std::string> nameServers;
  std::shared_ptr<const Client> dnsClient;
};

class dnsFilterHandler : public PreDnsHandler {
 public:
  ~dnsFilterHandler() override;

  ExchangeReply Handle(Message& request, const Client& client) override;
  bool HandleAsync(Message& request, const Client& client, ExchangeCallback done) override;
  bool IsEnabled() override { return dnsFilterEnabled_; }
  void Stop() override;
  base::Status UpdateLocalNameServers(const NameServerList& servers) override;
  // The filtering servers are fixed for a filter's life; a change makes a
  // new filter.
  base::Status UpdateNameServers(const NameServerList& servers) override;

  // What the probe task last found (for status and tests).
  struct Snapshot {
    bool connected = false;
    std::string protocol;
    bool probeCPortal = false;
    std::vector<std::string> localNameServers;
  };
  Snapshot snapshot() const;

  // One pass over the transports; the working one, or empty.
  std::string checkProtocolConnection(const base::Signal& stop);
  // One connectivity check: true when it succeeded, `portal` tells whether
  // a portal was found.
  bool checkForCPortal(const base::Signal& stop, bool& portal);

 private:
  friend base::Result<std::shared_ptr<dnsFilterHandler>> NewDNSFilterHandler(
      base::log::LoggerPtr, std::string, bool, std::vector<std::string>, std::vector<std::string>, net::RuntimePtr,
      FilterSettings);
  dnsFilterHandler() = default;

  // How a query is to be handled, read under the shared lock.
  struct Route {
    enum Kind { Refused, Filtered, Local, Unresolvable } kind = Refused;
    base::Error err;
    const dnsFilterProtocolInfo* info = nullptr;
    std::vector<std::string> servers;
  };
  Route route(Message& request, const Client& client);
  void pingDnsServers(base::Signal stop);
  // One probe to a transport's servers; nothing when stopped first.
  std::optional<ExchangeReply> probeOnce(const Message& probe, const dnsFilterProtocolInfo& info,
                                         const base::Signal& stop);
  base::log::Logger& dlog() const { return *dlog_; }
  base::log::Logger& mainLog() const;

  base::log::LoggerPtr dlog_;
  // Fixed once the filter is made.
  std::map<std::string, dnsFilterProtocolInfo> dnsFilterProtocolInfo_;
  bool dnsFilterEnabled_ = false;
  std::string deviceUUID_;
  DeviceBytes deviceUUIDBytes_{};
  // What the probe task found, read on the query path.
  struct ProbeState {
    bool dnsFilterConnected = false;
    std::vector<std::string> localNameServers;
    std::string protocol = "udp";
    bool probeCPortal = false;
  };
  base::SharedLockGuarded<ProbeState> probe_;

  // The signal queue to the probe task: room for one signal. A plain mutex:
  // the task waits on `qcv_` for signals and deadlines.
  std::mutex qmu_;
  std::condition_variable qcv_;
  bool signalPending_ = false;
  bool closed_ = false;
  base::Signal stopped_;

  net::RuntimePtr runtime_;
  FilterSettings settings_;
  base::TaskGroup probeTask_;
};

// Builds the filter and starts its probe task. `filterNameServers` and
// `localNameServers` are "ip:53" entries.
base::Result<std::shared_ptr<dnsFilterHandler>> NewDNSFilterHandler(base::log::LoggerPtr dlog, std::string deviceUUID,
                                                                    bool enabled,
                                                                    std::vector<std::string> filterNameServers,
                                                                    std::vector<std::string> localNameServers,
                                                                    net::RuntimePtr runtime, FilterSettings settings);

}  // namespace dns::filter

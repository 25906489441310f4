#pragma once
// The DNS proxy's pluggable handlers. The proxy owns no policy: where a
// name is resolved, whether IPv6 answers are allowed, whether the DNS filter
// takes the query and what is done with the answer are decided here.
//
// Every handler is called from many queries at once and must be safe for
// that. The proxy runs its query path on its I/O threads and moves only the
// calls that may block to worker threads:
//
//   on a worker (may block)                 on an I/O thread (must not block, fast)
//   PrivateDnsResolver::Resolve             Ipv6Service::IsEnabled
//   PreDnsHandler::Handle                   ConnectorService::ConnectorAddresses
//   PostDnsHandler::PostDnsResolveHandler   PreDnsFilterNameServerProvider::*
//   DnsQueryLogger::Log                     PreDnsHandler::IsEnabled, HandleAsync
//                                           PostDnsHandler::TryPostDnsResolveHandler
//
// The non-blocking calls should read an immutable snapshot of their
// configuration (see ConfigSnapshot) and never wait for a lock that
// configuring code holds, nor do I/O; logging is fine (it is queued).

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "dns/client.h"
#include "dns/message.h"

namespace dns {

using NameServerList = std::vector<std::string>;  // "host:port" entries

// Fixed fallback name servers ("host:port" each).
struct NameResolutionInfo {
  std::vector<std::string> NameServers;
  std::vector<std::string> DnsSearchDomains;
};

// Per-domain name servers (the access tiers' and the host's).
class ConnectorService {
 public:
  virtual ~ConnectorService() = default;
  virtual base::Result<NameServerList> ConnectorAddresses(const std::string& clientAddr,
                                                          const std::string& domain) = 0;
};

// Receives each answer sent, on a task of its own; its error is ignored.
class DnsQueryLogger {
 public:
  virtual ~DnsQueryLogger() = default;
  virtual base::Status Log(const Message& answer, const std::string& clientAddr) = 0;
};

// IPv6 answer policy; asked for every query that reaches the policy step.
class Ipv6Service {
 public:
  virtual ~Ipv6Service() = default;
  virtual bool IsEnabled(const std::string& domain) = 0;
};

// Sees every forwarded answer except those of the local name servers,
// before the client gets it.
// Lets a held answer go.
using Resume = std::function<void()>;

// What is left of an answer's post handling: `run` calls its `resume`
// exactly once, from any thread, when the answer may go. Unless `blocks`
// is false (it only arranges for `resume` to be called later and returns at
// once), it runs on a worker.
struct PostWork {
  PostWork() = default;
  template <typename F>
    requires(!std::is_same_v<std::decay_t<F>, PostWork> && std::is_constructible_v<std::function<void(Resume)>, F>)
  PostWork(F fn, bool mayBlock = true) : run(std::move(fn)), blocks(mayBlock) {}  // NOLINT: a function is work
  std::function<void(Resume)> run;
  bool blocks = true;
  explicit operator bool() const { return static_cast<bool>(run); }
  void operator()(Resume resume) const { run(std::move(resume)); }
};

class PostDnsHandler {
 public:
  virtual ~PostDnsHandler() = default;
  virtual void PostDnsResolveHandler(const Message& answer) = 0;
  // Tried first, on the I/O thread: does what needs no blocking call and
  // returns what is left for a worker (nothing: most answers change
  // nothing, and the answer goes at once). The work calls `resume` exactly
  // once, from any thread, when the answer may go: the client must not see
  // an address before what it needs is in place. `answer` outlives the
  // work. By default everything is left to PostDnsResolveHandler.
  virtual PostWork TryPostDnsResolveHandler(const Message& answer) {
    return [this, &answer](Resume resume) {
      PostDnsResolveHandler(answer);
      resume();
    };
  }
};

// Name servers that bypass the DNS filter: local names, tunnel names.
class PreDnsFilterNameServerProvider {
 public:
  virtual ~PreDnsFilterNameServerProvider() = default;
  virtual base::Result<NameServerList> GetLocalNameServers(const std::string& domain) = 0;
  virtual base::Result<NameServerList> GetNameServersToSkipDnsFilter(const std::string& domain) = 0;
};

// The DNS filter. `Handle` owns `request` for the call and may add EDNS0
// options to it (it must then reset request.wire). An answer or an error
// ends the query; neither gives the empty reply. `Stop` is called once when
// the proxy's Start ends.
class PreDnsHandler {
 public:
  virtual ~PreDnsHandler() = default;
  virtual ExchangeReply Handle(Message& request, const Client& client) = 0;
  // The non-blocking form of Handle, which the proxy tries first: it must
  // not block, and calls `done` once (from any thread); `request` stays
  // valid until then. Returns false when not offered (the default): the
  // proxy then runs Handle on a worker thread.
  virtual bool HandleAsync(Message& request, const Client& client, ExchangeCallback done) {
    (void)request, (void)client, (void)done;
    return false;
  }
  virtual bool IsEnabled() = 0;
  virtual void Stop() = 0;
  virtual base::Status UpdateLocalNameServers(const NameServerList& servers) = 0;
  virtual base::Status UpdateNameServers(const NameServerList& servers) = 0;
};

// In-process resolver: an answer with records ends the query; an answer
// without records is kept only until a later step answers.
class PrivateDnsResolver {
 public:
  virtual ~PrivateDnsResolver() = default;
  virtual base::Result<std::optional<Message>> Resolve(const Message& request) = 0;
};

using ConnectorServicePtr = std::shared_ptr<ConnectorService>;
using DnsQueryLoggerPtr = std::shared_ptr<DnsQueryLogger>;
using Ipv6ServicePtr = std::shared_ptr<Ipv6Service>;
using PostDnsHandlerPtr = std::shared_ptr<PostDnsHandler>;
using PreDnsFilterNameServerProviderPtr = std::shared_ptr<PreDnsFilterNameServerProvider>;
using PreDnsHandlerPtr = std::shared_ptr<PreDnsHandler>;
using PrivateDnsResolverPtr = std::shared_ptr<PrivateDnsResolver>;

// An immutable configuration value replaced as a whole: readers on the
// query path take a snapshot without locking out writers or each other.
template <typename T>
class ConfigSnapshot {
 public:
  ConfigSnapshot() : v_(std::make_shared<const T>()) {}
  explicit ConfigSnapshot(T v) : v_(std::make_shared<const T>(std::move(v))) {}
  std::shared_ptr<const T> get() const { return v_.load(std::memory_order_acquire); }
  void set(T v) { v_.store(std::make_shared<const T>(std::move(v)), std::memory_order_release); }

 private:
  std::atomic<std::shared_ptr<const T>> v_;
};

}  // namespace dns

/*
 * Sends each DNS query either to the filtering servers or to the local ones, according to what a
 * background probe last found. NewDNSFilterHandler fills the transport table and then spawns
 * pingDnsServers, whose loop runs checkForCPortal and checkProtocolConnection and stores the
 * outcome in `probe_`. On the query path, route reads `probe_` under its shared lock, and Handle
 * and HandleAsync carry out the route it returns. UpdateLocalNameServers stores a new list and
 * then raises a signal that makes the loop start over. `qmu_` guards only that signal and the
 * closed flag; it is not held together with the lock of `probe_`.
 */
#include "dns/filter/filter.h"

#include <fmt/format.h>

#include <algorithm>

#include "dns/asio_detail.h"
#include "dns/client_detail.h"
#include "net/asio_io.h"
#include "net/http_head.h"
#include "net/portal_probe.h"
#include "net/spawn.h"

namespace dns::filter {

namespace lg = base::log;

namespace {

// Waits for an asynchronous result or the stop signal, whichever is first.
template <typename T>
struct Pending {
  // A plain mutex: wait() sleeps on `cv` until put() or the stop signal.
  std::mutex mu;
  std::condition_variable cv;
  // Empty until put(). wait() moves the result out, so a Pending serves one result and one wait.
  std::optional<T> value;

  // May run after the waiter has given up on a stop. The value then stays here unread, which is
  // why users share the Pending with their callback.
  void put(T v) {
    std::lock_guard lk(mu);
    value = std::move(v);
    cv.notify_all();
  }
  // Returns the result, or nothing when the stop signal came first. If both are there at wake-up,
  // the result wins.
  std::optional<T> wait(const base::Signal& stop) {
    auto sub = stop.subscribe([this] {
      // The lock closes a gap: without it the notification could fall between the waiter's check
      // of the predicate and its sleep, and be lost.
      std::lock_guard lk(mu);
      cv.notify_all();
    });
    // Declared after `sub`, so on return the mutex is released before the subscription ends, and a
    // stop callback blocked on `mu` can still finish.
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return value.has_value() || stop.closed(); });
    return std::move(value);
  }
};

}  // namespace

Message PingDnsMessage(const DeviceBytes& device, const std::string& healthName) {
  Message m;
  m.hdr.id = kProbeId;
  m.hdr.recursionDesired = false;
  m.question.push_back(Question{healthName, TypeA, ClassINET});
  m.extra.push_back(makeOPT(kFilterUdpSize));
  m.extra.push_back(makeOPT(0, {EdnsOption{kDeviceOptionCode, Bytes(device.begin(), device.end())}}));
  return m;
}

Message pingDnsMessageOneOpt(const DeviceBytes& device, const std::string& healthName) {
  Message m = PingDnsMessage(device, healthName);
  // Assigning replaces both OPT records of the two-record probe; the id, the flags and the
  // question stay the same.
  m.extra = {makeOPT(kFilterUdpSize, {EdnsOption{kDeviceOptionCode, Bytes(device.begin(), device.end())}})};
  return m;
}

// Fails on a bad device id, an enabled filter without servers, a missing runtime or a task that
// cannot start. A transport table that cannot be built is only logged: the caller still gets a
// filter, and route refuses its queries.
base::Result<std::shared_ptr<dnsFilterHandler>> NewDNSFilterHandler(lg::LoggerPtr dlog, std::string deviceUUID,
                                                                    bool enabled,
                                                                    std::vector<std::string> filterNameServers,
                                                                    std::vector<std::string> localNameServers,
                                                                    net::RuntimePtr runtime, FilterSettings settings) {
  if (deviceUUID.empty() || deviceUUID.size() > 36) return base::fail(fmt::format("invalid deviceUUID: {}", deviceUUID));
  if (enabled && filterNameServers.empty())
    return base::fail(fmt::format("invalid dnsFilterNameServers, number of dns filter name servers: {}", 0));
  auto bytes = UUIDv4StringToByteArray(deviceUUID);
  if (!bytes) return std::unexpected(bytes.error());
  if (!runtime) return base::fail("dns filter: no runtime");
  // The fallback logger belongs to the process, so the pointer gets a deleter that does nothing.
  if (!dlog) dlog = lg::LoggerPtr(&lg::Global(), [](lg::Logger*) {});

  // The constructor is private, which rules out std::make_shared.
  std::shared_ptr<dnsFilterHandler> h(new dnsFilterHandler());
  // The members are filled before the probe task is spawned, because the task reads the table, the
  // settings and the runtime without a lock.
  h->dlog_ = dlog;
  h->dnsFilterEnabled_ = enabled;
  h->deviceUUID_ = std::move(deviceUUID);
  h->deviceUUIDBytes_ = *bytes;
  h->probe_.lock()->localNameServers = std::move(localNameServers);
  h->runtime_ = runtime;
  h->settings_ = std::move(settings);

  // Reads `h->settings_`, so it may be called only after the settings have been moved in. The TLS
  // name and roots go to the DNS over TLS client alone.
  auto client = [&](const char* net) {
    ClientSettings cs;
    cs.net = net;
    cs.udpSize = kFilterUdpSize;
    cs.dialTimeout = cs.readTimeout = cs.writeTimeout = h->settings_.exchangeTimeout;
    if (cs.net == "tcp-tls") {
      cs.tlsServerName = h->settings_.tlsServerName;
      cs.tlsCaFile = h->settings_.caFile;
    }
    return std::make_shared<const Client>(std::move(cs), runtime);
  };
  // DNS over TLS first: when its entry cannot be built the table stays empty
  // and every filtered query fails.
  bool built = true;
  {
    // The same hosts with their port replaced: with the default settings, "host:53" becomes
    // "host:853".
    std::vector<std::string> dot;
    for (const auto& ns : filterNameServers) {
      auto hp = detail::splitHostPort(ns);
      if (!hp) {
        CLOG_AT(h->mainLog(), lg::Level::Warning, "error while converting dns filter name servers {}",
                fmt::format("address {}: missing port in address", ns));
        // One malformed entry gives up the whole table, the udp and tcp entries included, not just
        // that server.
        built = false;
        break;
      }
      // A colon inside the host marks an IPv6 address, which needs its brackets back so that the
      // port can be told apart.
      bool v6 = hp->host.find(':') != std::string::npos;
      dot.push_back(v6 ? fmt::format("[{}]:{}", hp->host, h->settings_.dotPort)
                       : fmt::format("{}:{}", hp->host, h->settings_.dotPort));
    }
    if (built) {
      auto dotClient = client("tcp-tls");
      // The client keeps a TLS set-up error instead of failing to construct, so it has to be
      // looked at before the entry is stored.
      if (auto& e = dotClient->impl()->tlsError) {
        CLOG_AT(h->mainLog(), lg::Level::Warning, "dns filter: {}", e->text());
        built = false;
      } else {
        h->dnsFilterProtocolInfo_["tcp-tls"] = {std::move(dot), dotClient};
      }
    }
  }
  if (built) {
    // Plain DNS uses the servers with the ports they were given.
    h->dnsFilterProtocolInfo_["udp"] = {filterNameServers, client("udp")};
    h->dnsFilterProtocolInfo_["tcp"] = {filterNameServers, client("tcp")};
  }
  // The task holds no reference: the filter's destructor stops and joins it.
  if (auto st = h->probeTask_.spawn("dns filter probe",
                                    [h0 = h.get()](base::Signal stop) { h0->pingDnsServers(std::move(stop)); });
      !st)
    return std::unexpected(st.error());
  return h;
}

// The task works on a raw pointer to this object, so it must be joined here, while the members
// still exist. Closing the signals first cuts short a wait or a probe in progress.
dnsFilterHandler::~dnsFilterHandler() {
  Stop();
  probeTask_.stop();
}

lg::Logger& dnsFilterHandler::mainLog() const {
  return settings_.mainLog ? *settings_.mainLog : lg::Global();
}

// Copies the fields under one shared lock, so they all belong to the same moment.
dnsFilterHandler::Snapshot dnsFilterHandler::snapshot() const {
  auto p = probe_.readLock();
  return Snapshot{p->dnsFilterConnected, p->protocol, p->probeCPortal, p->localNameServers};
}

// Decides under the shared lock and returns a value that stays usable after it: the local list is
// copied. On the filtered path it also changes `request`; on the others the message goes on as it
// came.
dnsFilterHandler::Route dnsFilterHandler::route(Message& request, const Client& client) {
  auto p = probe_.readLock();
  Route r;
  // Comes before the probe state: a disabled filter or an empty table refuses the query and does
  // not fall back to the local servers.
  if (!dnsFilterEnabled_ || dnsFilterProtocolInfo_.empty()) {
    r.err = base::Error(fmt::format("dns filter is not enabled, number of dns filter name servers: {}",
                                    dnsFilterProtocolInfo_.size()));
    return r;
  }
  if (p->dnsFilterConnected) {
    // A client that sent no OPT record gets one here, so the lookup on the next line finds a
    // record in either case.
    if (!request.IsEdns0()) request.extra.push_back(makeOPT(client.settings().udpSize));
    auto& opt = std::get<OPT>(request.IsEdns0()->data);
    // The device option is ours alone: a local client must not speak for
    // another device.
    std::erase_if(opt.options, [](const EdnsOption& o) { return o.code == kDeviceOptionCode; });
    opt.options.push_back(EdnsOption{kDeviceOptionCode, Bytes(deviceUUIDBytes_.begin(), deviceUUIDBytes_.end())});
    // The options have just changed, so a wire form kept from before would no longer match the
    // message.
    request.wire.reset();
    CLOG_AT(dlog(), lg::Level::Info, "dnsfilter added for requestID:{}", request.hdr.id);
    CLOG_AT(dlog(), lg::Level::Debug, "requestID:{}, EDNS0 OPT: +{}, deviceUUID: {}", request.hdr.id,
            request.IsEdns0()->text(), deviceUUID_);
    auto it = dnsFilterProtocolInfo_.find(p->protocol);
    if (it == dnsFilterProtocolInfo_.end()) {
      // `kind` is still Refused from its default, so this error reaches the caller.
      r.err = base::Error("failed to query any DNS servers, missing active protocol info");
      CLOG_AT(dlog(), lg::Level::Error, "{}", r.err.text());
      return r;
    }
    r.kind = Route::Filtered;
    r.info = &it->second;  // the table is fixed after creation
    return r;
  }
  if (!p->localNameServers.empty()) {
    r.kind = Route::Local;
    r.servers = p->localNameServers;
    return r;
  }
  CLOG_AT(mainLog(), lg::Level::Warning,
          "local name servers not initialised, not able to resolve requestID:{}, dns question:{}", request.hdr.id,
          questionsText(request.question));
  r.kind = Route::Unresolvable;
  return r;
}

// A refused query returns an error; an unresolvable one returns an empty reply with neither
// message nor error.
ExchangeReply dnsFilterHandler::Handle(Message& request, const Client& client) {
  auto r = route(request, client);
  switch (r.kind) {
    case Route::Refused:
      return ExchangeReply{std::nullopt, {}, r.err};
    case Route::Unresolvable:
      return ExchangeReply{};
    case Route::Filtered:
      return QueryUpstreamInParallel(dlog(), &request, r.info->nameServers, r.info->dnsClient.get(), false,
                                     settings_.upstream);
    case Route::Local:
      // Local queries use the caller's client, not one from the transport table.
      return QueryUpstreamInParallel(dlog(), &request, r.servers, &client, false, settings_.upstream);
  }
  return ExchangeReply{};
}

// True means that `done` has been or will be given the reply. Refused and unresolvable queries
// call it on this thread before returning, so the caller must not hold a lock that `done` needs.
bool dnsFilterHandler::HandleAsync(Message& request, const Client& client, ExchangeCallback done) {
  auto r = route(request, client);
  switch (r.kind) {
    case Route::Refused:
      done(ExchangeReply{std::nullopt, {}, r.err});
      return true;
    case Route::Unresolvable:
      done(ExchangeReply{});
      return true;
    case Route::Filtered:
      // The logger and the transport's client must outlive the query.
      QueryUpstreamInParallelAsync(dlog(), &request, r.info->nameServers, r.info->dnsClient.get(), false,
                                   settings_.upstream,
                                   [lg = dlog_, done = std::move(done)](ExchangeReply rep) {
                                     done(std::move(rep));
                                   });
      return true;
    case Route::Local:
      QueryUpstreamInParallelAsync(dlog(), &request, r.servers, &client, false, settings_.upstream,
                                   [lg = dlog_, done = std::move(done)](ExchangeReply rep) {
                                     done(std::move(rep));
                                   });
      return true;
  }
  return false;
}

void dnsFilterHandler::Stop() {
  {
    // The flag changes under `qmu_`, so the probe loop cannot miss it between checking its
    // condition and going to sleep.
    std::lock_guard lk(qmu_);
    closed_ = true;
    qcv_.notify_all();
  }
  // Closed after `qmu_` is released: the callback that pingDnsServers subscribes takes the same
  // mutex and would deadlock if it ran from here under the lock.
  stopped_.close();
}

base::Status dnsFilterHandler::UpdateLocalNameServers(const NameServerList& servers) {
  CLOG_AT(dlog(), lg::Level::Info, "local name servers to update: {}", fmt::format("[{}]", fmt::join(servers, " ")));
  // An empty list is refused before anything is stored, so the previous servers stay in use.
  if (servers.empty()) return base::fail("invalid localNameServers parameter value");
  probe_.lock()->localNameServers = servers;
  CLOG_AT(dlog(), lg::Level::Info, "Initiate ping to dns servers");
  // A signal still pending asks for the same re-probe, which reads the list
  // just stored: callers never wait for the probe task (they may hold the
  // tunnel manager's lock, and the task may be in a long probe or gone).
  std::lock_guard lk(qmu_);
  // Several updates during one long probe leave a single pending signal. After Stop() the list is
  // still stored and the call succeeds, but no probe follows.
  if (closed_ || signalPending_) return {};
  signalPending_ = true;
  qcv_.notify_all();
  return {};
}

base::Status dnsFilterHandler::UpdateNameServers(const NameServerList&) {
  return base::fail("the dns filter's name servers are fixed; start a new filter");
}

// Each round waits, then handles a stop, a signal or a due probe, in that order. With the default
// settings the first probe comes after 6 s, the next one 60 s after a success or 6 s after a
// failure, and 1 s after a signal.
void dnsFilterHandler::pingDnsServers(base::Signal groupStop) {
  // Stop() and the group's stop both end the task, also in the middle of a
  // probe.
  const base::Signal stop = stopped_;
  // Passes the group's stop on to the filter's own signal, so the probes below have only one
  // signal to watch.
  auto fromGroup = groupStop.subscribe([stop] { stop.close(); });
  // Stop() notifies `qcv_` itself, but a stop from the group does not. Without this callback the
  // loop would sleep until its deadline, up to 60 s by default.
  auto wake = stop.subscribe([this] {
    std::lock_guard l(qmu_);
    qcv_.notify_all();
  });
  auto wait = settings_.firstProbe;
  for (;;) {
    bool signalled = false;
    {
      std::unique_lock lk(qmu_);
      // Running into the deadline is the normal case and means that a probe is due. The condition
      // is checked before sleeping, so a signal raised during the last probe is taken at once.
      qcv_.wait_for(lk, wait, [&] { return signalPending_ || closed_ || stop.closed(); });
      if (closed_ || stop.closed()) {
        lk.unlock();
        CLOG_AT(dlog(), lg::Level::Info, "dns filter, received stop signal. Exit ping dns filter servers.");
        return;
      }
      if (signalPending_) {
        // Cleared before the work starts, so an update from now on can queue a fresh signal.
        signalPending_ = false;
        signalled = true;
        qcv_.notify_all();
      }
    }
    if (signalled) {
      CLOG_AT(dlog(), lg::Level::Info, "dns filter, received signal to ping dns filter servers");
      auto p = probe_.lock();
      // Queries go to the local servers until a new probe succeeds. Each further signal restarts
      // the short wait: with the default 1 s, signals at 0 s and 0.5 s lead to one probe at about
      // 1.5 s.
      p->dnsFilterConnected = false;
      p->probeCPortal = true;
      wait = settings_.afterSignal;
      continue;
    }
    // The flag starts false and is set by a signal, so the first probe skips the portal check. The
    // lock lasts for this statement only and is not held during the network calls.
    const bool cportal = probe_.readLock()->probeCPortal;
    if (cportal) {
      bool portal = false;
      if (!checkForCPortal(stop, portal) || portal) {
        // The flag stays set, so the next round checks for a portal again before it tries a
        // transport. The signal already cleared the connected flag, so queries remain local
        // meanwhile.
        wait = settings_.failedReprobe;
        continue;
      }
    }
    std::string found = checkProtocolConnection(stop);
    // An empty result caused by a stop says nothing about the servers, so the state is left alone
    // and the top of the loop exits.
    if (stop.closed()) continue;
    bool ok = !found.empty();
    if (ok) {
      CLOG_AT(dlog(), lg::Level::Info, "dns filter, servers are reachable by protocol:{}", found);
      wait = settings_.connectedReprobe;
    } else {
      CLOG_AT(dlog(), lg::Level::Info, "dns filter, servers not reachable");
      wait = settings_.failedReprobe;
    }
    // The transport and the connected flag change under one exclusive lock, so route cannot pair a
    // new flag with an old transport. After a failure `protocol` keeps its last value, which route
    // ignores while disconnected.
    auto p = probe_.lock();
    if (ok) p->protocol = found;
    p->dnsFilterConnected = ok;
    p->probeCPortal = false;
    CLOG_AT(dlog(), lg::Level::Info,
            "updating dns filter settings, protocol:{}, dnsFilter connected:{}, dot is enabled?:{}", p->protocol,
            p->dnsFilterConnected, p->protocol == "tcp-tls");
  }
}

std::optional<ExchangeReply> dnsFilterHandler::probeOnce(const Message& probe, const dnsFilterProtocolInfo& info,
                                                        const base::Signal& stop) {
  // Waited for here, so that stopping the filter need not wait for time-outs.
  auto pending = std::make_shared<Pending<ExchangeReply>>();
  QueryUpstreamInParallelAsync(dlog(), &probe, info.nameServers, info.dnsClient.get(), true, settings_.upstream,
                               [pending, lg = dlog_](ExchangeReply r) { pending->put(std::move(r)); });
  return pending->wait(stop);
}

// Returns the first transport in the order of preference that passes, without trying the rest.
// Empty means that none passed or that a stop came, so the caller has to check `stop` to tell
// these apart.
std::string dnsFilterHandler::checkProtocolConnection(const base::Signal& stop) {
  const Message probe = PingDnsMessage(deviceUUIDBytes_, settings_.healthName);
  const Message oneOpt = pingDnsMessageOneOpt(deviceUUIDBytes_, settings_.healthName);
  for (const char* proto : DnsFilterProtocols) {
    if (stop.closed()) return {};
    auto it = dnsFilterProtocolInfo_.find(proto);
    // With an empty table every transport is skipped, and the result is empty.
    if (it == dnsFilterProtocolInfo_.end()) continue;
    const dnsFilterProtocolInfo* info = &it->second;
    CLOG_AT(dlog(), lg::Level::Info, "trying to connect servers: {}  using protocol: {}",
            fmt::format("[{}]", fmt::join(info->nameServers, " ")), proto);
    auto rep = probeOnce(probe, *info, stop);
    // No reply at all means stopped, not failed, so the remaining transports are not tried.
    if (!rep) return {};
    // Servers that follow EDNS strictly refuse a message with two OPT
    // records; they get the device option in the one record instead.
    if (!rep->err && rep->msg && rep->msg->hdr.rcode == RcodeFormatError) {
      CLOG_AT(dlog(), lg::Level::Warning, "dns filter probe refused by {} using {} protocol, retrying with one OPT record",
              fmt::format("[{}]", fmt::join(info->nameServers, " ")), proto);
      // Same transport and servers; the second reply replaces the first and goes through the same
      // checks below.
      rep = probeOnce(oneOpt, *info, stop);
      if (!rep) return {};
    }
    if (rep->err) {
      CLOG_AT(dlog(), lg::Level::Warning, "Failed to query {} DNS server using {} protocol, error: {}",
              fmt::format("[{}]", fmt::join(info->nameServers, " ")), proto, rep->err->text());
      continue;
    }
    bool match = false;
    if (rep->msg) {
      for (const auto& rr : rep->msg->answer) {
        auto ip = FindIP(rr.text());
        // One matching record is enough. If the first answer holds another address and the second
        // the expected one, the first is only logged and the probe still passes.
        if (ip && *ip == settings_.probeAnswer) {
          match = true;
          break;
        }
        CLOG_AT(dlog(), lg::Level::Warning, "unexpected ip in dns probe response answer:{}", rr.text());
      }
    }
    const std::string answerText = rep->msg ? rep->msg->text() : std::string("<nil>");
    // `match` is set only when there is a message, so the dereference holds. The expected address
    // does not count when it comes with an error code.
    if (match && rep->msg->hdr.rcode == RcodeSuccess) {
      CLOG_AT(dlog(), lg::Level::Info, "Successfully connected to {} DNS server using {} protocol\n answer: {}",
              fmt::format("[{}]", fmt::join(info->nameServers, " ")), proto, answerText);
      return proto;
    }
    CLOG_AT(dlog(), lg::Level::Warning, "Failed to query {} DNS server using {} protocol\n answer: {}",
            fmt::format("[{}]", fmt::join(info->nameServers, " ")), proto, answerText);
  }
  return {};
}

// False means that nothing was learned: an unusable URL, a failed request, a status without a
// verdict, or a stop. `portal` is written only when the result is true.
bool dnsFilterHandler::checkForCPortal(const base::Signal& stop, bool& portal) {
  auto url = net::parseHttpURL(settings_.connectivityCheckURL);
  if (!url) {
    CLOG_AT(dlog(), lg::Level::Info, "dns filter, error while reaching captive portal detect URL");
    return false;
  }
  // Two layers of outcome: an empty wait means stopped, while an error inside the result means
  // that the request failed.
  auto pending = std::make_shared<Pending<base::Result<net::HttpGetResult>>>();
  // httpGet keeps references to its arguments: the coroutine owns copies.
  auto get = [](net::HttpURL u, std::chrono::milliseconds limit) -> asio::awaitable<base::Result<net::HttpGetResult>> {
    co_return co_await net::httpGet(u.host, u.port, u.path, limit, "corvelwgs");
  };
  // `get` captures nothing because the closure may be gone before the coroutine ends; its
  // parameters live in the coroutine's own frame.
  asio::co_spawn(runtime_->context(), get(*url, settings_.portalTimeout),
                 [pending](std::exception_ptr e, base::Result<net::HttpGetResult> r) {
                   if (e) {
                     net::logEscaped(e);
                     // An exception becomes an ordinary error, so put() still runs; otherwise the
                     // waiter would sleep until the filter stops.
                     r = base::fail("http get failed");
                   }
                   pending->put(std::move(r));
                 });
  auto got = pending->wait(stop);
  if (!got) return false;
  if (!*got) {
    CLOG_AT(dlog(), lg::Level::Info, "dns filter, error while reaching captive portal detect URL");
    return false;
  }
  const auto verdict = net::judgePortalProbe((*got)->status, dlog(), "dns filter, ");
  if (!verdict) return false;
  portal = *verdict;
  return true;
}

}  // namespace dns::filter

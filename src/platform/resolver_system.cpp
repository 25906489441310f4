/*
 * Resolves host names with the blocking getaddrinfo, run as tasks of lookups_ so that callers can
 * stop waiting. waitLookup starts the task and waits on one signal, closed either by the finished
 * lookup or by the caller's cancellation, then tells the two apart by whether the slot holds a
 * result. The functions lookup and lookupAll do the work for the IPv4-only and the two-family
 * call, and both answer an address literal without asking the resolver.
 */
#include "platform/resolver_system.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <future>
#include <optional>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "base/lock_guarded.h"

namespace platform {
namespace {

base::Result<std::vector<IPv4>> lookup(const std::string& host) {
  if (auto literal = IPv4::parse(host)) return std::vector<IPv4>{*literal};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return base::fail(fmt::format("lookup {}: {}", host, ::gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(res, &::freeaddrinfo);
  std::vector<IPv4> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    IPv4 ip{ntohl(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr)};
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  if (out.empty()) return base::fail(fmt::format("lookup {}: no such host", host));
  return out;
}

// Both families, without duplicates, in the resolver's order.
base::Result<std::vector<std::string>> lookupAll(const std::string& host) {
  if (auto v4 = IPv4::parse(host)) return std::vector<std::string>{v4->str()};
  if (in6_addr v6{}; ::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    // Parsing and printing again gives the canonical form: "2001:DB8:0::1" becomes "2001:db8::1".
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &v6, text, sizeof text);
    return std::vector<std::string>{text};
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return base::fail(fmt::format("lookup {}: {}", host, ::gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(res, &::freeaddrinfo);
  std::vector<std::string> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET)
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
    else if (a->ai_family == AF_INET6)
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof text);
    else
      continue;
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  if (out.empty()) return base::fail(fmt::format("lookup {}: no such host", host));
  return out;
}

}  // namespace

template <typename T>
base::Result<T> SystemResolver::waitLookup(const std::string& host, base::Signal cancel,
                                           std::function<base::Result<T>()> fn) {
  // Rejected before a task is spent on it.
  if (host.empty()) return base::fail("lookup: empty host name");
  // The answer travels through shared state so a caller that gave up does
  // not keep the lookup thread from finishing.
  struct Slot {
    base::LockGuarded<std::optional<base::Result<T>>> result;
    base::Signal done;
  };
  auto slot = std::make_shared<Slot>();
  auto started = lookups_.spawn("lookup " + host, [slot, fn = std::move(fn)](base::Signal) {
    auto r = fn();
    *slot->result.lock() = std::move(r);
    // Closed after the result is stored, so a waiter woken by the lookup finds the answer in the
    // slot.
    slot->done.close();
  });
  if (!started) return std::unexpected(started.error());
  auto sub = cancel.subscribe([slot] { slot->done.close(); });
  slot->done.wait();
  // Only the slot decides: an answer that was stored just before the cancelled caller got here is
  // still returned.
  auto result = slot->result.lock();
  if (!*result) return base::fail(fmt::format("lookup {}: operation was canceled", host));
  return **result;
}

base::Result<std::vector<IPv4>> SystemResolver::LookupIPv4(const std::string& host, base::Signal cancel) {
  // The host is captured by value because the lookup may outlive this call and its arguments.
  return waitLookup<std::vector<IPv4>>(host, std::move(cancel), [host] { return lookup(host); });
}

base::Result<std::vector<std::string>> SystemResolver::LookupIP(const std::string& host, base::Signal cancel) {
  return waitLookup<std::vector<std::string>>(host, std::move(cancel), [host] { return lookupAll(host); });
}

}  // namespace platform

#include "platform/resolver_system.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <optional>
#include <memory>
#include <thread>

#include <fmt/format.h>

namespace platform {
namespace {

base::Result<std::vector<IPv4>> lookup(const std::string& host) {
  if (auto literal = IPv4::parse(host)) return std::vector<IPv4>{*literal};
  addrinfo hints{};
  hints.ai_family = AF_INET;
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

}  // namespace

base::Result<std::vector<IPv4>> SystemResolver::LookupIPv4(const std::string& host, base::Signal cancel) {
  if (host.empty()) return base::fail("lookup: empty host name");
  // The answer travels through shared state so a caller that gave up does
  // not keep the lookup thread from finishing.
  struct Slot {
    std::mutex mu;
    std::optional<base::Result<std::vector<IPv4>>> result;
    base::Signal done;
  };
  auto slot = std::make_shared<Slot>();
  auto started = lookups_.spawn("lookup " + host, [slot, host](base::Signal) {
    auto r = lookup(host);
    {
      std::lock_guard lk(slot->mu);
      slot->result = std::move(r);
    }
    slot->done.close();
  });
  if (!started) return std::unexpected(started.error());
  auto sub = cancel.subscribe([slot] { slot->done.close(); });
  slot->done.wait();
  std::lock_guard lk(slot->mu);
  if (!slot->result) return base::fail(fmt::format("lookup {}: operation was canceled", host));
  return *slot->result;
}

}  // namespace platform

#include "platform/linux/socket_owner.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include <fmt/format.h>

namespace platform::linux_ {

namespace {

using Addr = std::array<unsigned char, 16>;

// An endpoint address as IPv6 bytes (IPv4 as its mapped form).
std::optional<Addr> toAddr(const std::string& text) {
  Addr a{};
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    a[10] = a[11] = 0xff;
    std::memcpy(a.data() + 12, &v4, 4);
    return a;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(a.data(), &v6, 16);
    return a;
  }
  return std::nullopt;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::uint32_t> hex32(std::string_view s) {
  if (s.empty() || s.size() > 8) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    int d = hexDigit(c);
    if (d < 0) return std::nullopt;
    v = (v << 4) | static_cast<std::uint32_t>(d);
  }
  return v;
}

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6): each 32-bit
// word is printed as the host reads it from the address's bytes.
std::optional<std::pair<Addr, std::uint16_t>> parseEndpoint(std::string_view s) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view addr = s.substr(0, colon);
  auto port = hex32(s.substr(colon + 1));
  if (!port || *port > 0xffff || (addr.size() != 8 && addr.size() != 32)) return std::nullopt;
  Addr a{};
  unsigned char* dst = addr.size() == 8 ? a.data() + 12 : a.data();
  if (addr.size() == 8) a[10] = a[11] = 0xff;
  for (std::size_t w = 0; w < addr.size() / 8; ++w) {
    auto v = hex32(addr.substr(w * 8, 8));
    if (!v) return std::nullopt;
    std::memcpy(dst + w * 4, &*v, 4);
  }
  return std::pair{a, static_cast<std::uint16_t>(*port)};
}

// TCP states whose rows are no full socket (uid and inode read 0).
constexpr std::uint32_t kTimeWait = 0x06;
constexpr std::uint32_t kNewSynRecv = 0x0C;

// The row's owner, or nothing when the table has no such row.
std::optional<base::Result<std::string>> findOwner(std::string_view table, const TcpEndpoint& sockLocal,
                                                   const TcpEndpoint& sockRemote) {
  auto wantLocal = toAddr(sockLocal.address);
  auto wantRemote = toAddr(sockRemote.address);
  if (!wantLocal || !wantRemote)
    return base::fail(fmt::format("not a numeric address: {} or {}", sockLocal.address, sockRemote.address));
  std::istringstream in{std::string(table)};
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string sl, local, remote, st, queues, timer, retransmits, uid, timeout, inode;
    if (!(row >> sl >> local >> remote >> st >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    auto l = parseEndpoint(local);
    auto r = parseEndpoint(remote);
    if (!l || !r || l->first != *wantLocal || l->second != sockLocal.port || r->first != *wantRemote ||
        r->second != sockRemote.port)
      continue;
    auto state = hex32(st);
    if (!state || *state == kTimeWait || *state == kNewSynRecv || inode == "0")
      return base::fail(fmt::format("the socket of {}:{} has no owner (state {}, inode {})", sockLocal.address,
                                    sockLocal.port, st, inode));
    if (uid.empty() || uid.find_first_not_of("0123456789") != std::string::npos)
      return base::fail(fmt::format("unreadable owner '{}' in the TCP table", uid));
    return uid;
  }
  return std::nullopt;
}

std::string notFound(const TcpEndpoint& sockLocal, const TcpEndpoint& sockRemote) {
  return fmt::format("no socket {}:{} connected to {}:{} in the TCP table", sockLocal.address, sockLocal.port,
                     sockRemote.address, sockRemote.port);
}

}  // namespace

base::Result<std::string> tcpTableOwner(std::string_view table, const TcpEndpoint& sockLocal,
                                        const TcpEndpoint& sockRemote) {
  if (auto found = findOwner(table, sockLocal, sockRemote)) return *found;
  return base::fail(notFound(sockLocal, sockRemote));
}

base::Result<std::string> ProcSocketOwners::currentUser() { return std::to_string(::geteuid()); }

base::Result<std::string> ProcSocketOwners::peerUser(const TcpEndpoint& local, const TcpEndpoint& peer) {
  std::string unread;
  for (const char* name : {"tcp", "tcp6"}) {
    std::ifstream f(procNet_ + "/" + name);
    if (!f) {
      unread += fmt::format("; cannot read {}/{}", procNet_, name);
      continue;
    }
    std::stringstream text;
    text << f.rdbuf();
    if (auto found = findOwner(text.str(), peer, local)) return *found;
  }
  return base::fail(notFound(peer, local) + unread);
}

}  // namespace platform::linux_

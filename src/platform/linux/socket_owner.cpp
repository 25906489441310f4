/*
 * Finds the uid that owns the other end of a TCP connection on this host. peerUser asks the kernel
 * for that one socket through askKernel and, when it gets no usable answer, searches the tcp and
 * tcp6 tables with findOwner. Both ways turn addresses into the same 16-byte form and refuse
 * sockets that have no owner. A definite answer, be it a uid, an ownerless socket or a kernel
 * reply of no such socket, ends the search; only an undecided one moves on to the next source.
 */
#include "platform/linux/socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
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
  // Eight digits fill 32 bits exactly; a longer text would shift its leading digits out unnoticed.
  // "1F90" gives 8080.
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
  // hex32 accepts up to 32 bits, so the port's range is checked here, before the cast to 16 bits
  // could cut it.
  if (!port || *port > 0xffff || (addr.size() != 8 && addr.size() != 32)) return std::nullopt;
  Addr a{};
  unsigned char* dst = addr.size() == 8 ? a.data() + 12 : a.data();
  if (addr.size() == 8) a[10] = a[11] = 0xff;
  for (std::size_t w = 0; w < addr.size() / 8; ++w) {
    auto v = hex32(addr.substr(w * 8, 8));
    if (!v) return std::nullopt;
    // Copying the value in host order undoes the kernel's printing: on a little-endian host
    // "0100007F" is 0x0100007F, stored as 7f 00 00 01, which is 127.0.0.1.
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
    // Fields are split at spaces, and the two queue sizes share one word, as do the timer's two
    // numbers, so uid is the eighth word and inode the tenth. A row with fewer words is skipped.
    if (!(row >> sl >> local >> remote >> st >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    auto l = parseEndpoint(local);
    auto r = parseEndpoint(remote);
    // Comparing the 16-byte forms lets an IPv4 endpoint match a tcp6 row that holds its mapped
    // address.
    if (!l || !r || l->first != *wantLocal || l->second != sockLocal.port || r->first != *wantRemote ||
        r->second != sockRemote.port)
      continue;
    auto state = hex32(st);
    // The matching row decides: without an owner the search ends in an error and doesn't go on to
    // later rows.
    if (!state || *state == kTimeWait || *state == kNewSynRecv || inode == "0")
      return base::fail(fmt::format("the socket of {}:{} has no owner (state {}, inode {})", sockLocal.address,
                                    sockLocal.port, st, inode));
    // The uid leaves as text, so it must be digits only for callers to compare it with
    // currentUser().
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

// The kernel's answer for one socket, asked by its exact addresses (what
// `ss` uses): a lookup in the connection table instead of a walk over every
// socket. Nothing when the kernel cannot be asked this way.
std::optional<std::optional<base::Result<std::string>>> askKernel(const TcpEndpoint& sockLocal,
                                                                  const TcpEndpoint& sockRemote) {
  // The result has two layers: an empty outer optional means undecided, so the caller reads the
  // tables; an empty inner one means the kernel knows no such socket.
  auto l = toAddr(sockLocal.address);
  auto r = toAddr(sockRemote.address);
  if (!l || !r) return std::nullopt;
  const bool v4 = std::all_of(l->begin(), l->begin() + 10, [](unsigned char c) { return c == 0; }) &&
                  (*l)[10] == 0xff && (*l)[11] == 0xff;
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without NLM_F_DUMP this asks for the one socket named by the id, not for a listing.
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = v4 ? AF_INET : AF_INET6;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  // Every state bit is set, so the request leaves out no state; ownerless ones are sorted out in
  // the reply.
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = htons(sockLocal.port);
  msg.req.id.idiag_dport = htons(sockRemote.port);
  // For IPv4 only the last four bytes of the mapped form are sent, in the first word of the
  // address field; the rest stays zero.
  std::memcpy(msg.req.id.idiag_src, v4 ? l->data() + 12 : l->data(), v4 ? 4 : 16);
  std::memcpy(msg.req.id.idiag_dst, v4 ? r->data() + 12 : r->data(), v4 ? 4 : 16);
  // No cookie is known beforehand, and this value tells the kernel not to compare one.
  msg.req.id.idiag_cookie[0] = msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  // Closes the socket on every return below.
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } closer{fd};
  // Limits the wait for a reply to two seconds; after that recv fails and the tables are read
  // instead.
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) != sizeof msg)
    return std::nullopt;
  alignas(nlmsghdr) char buf[8192];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n)); h = NLMSG_NEXT(h, n)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
      // ENOENT is a real answer, no such socket. Any other error only says that the query did not
      // work.
      if (e->error == -ENOENT) return std::optional<base::Result<std::string>>{};
      return std::nullopt;
    }
    // The length is checked before the payload is read as inet_diag_msg.
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    auto* d = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
    if (d->idiag_state == kTimeWait || d->idiag_state == kNewSynRecv || d->idiag_inode == 0)
      return std::optional<base::Result<std::string>>{
          base::fail(fmt::format("the socket of {}:{} has no owner (state {:02X}, inode {})", sockLocal.address,
                                 sockLocal.port, static_cast<unsigned>(d->idiag_state), d->idiag_inode))};
    return std::optional<base::Result<std::string>>{std::to_string(d->idiag_uid)};
  }
  return std::nullopt;
}

}  // namespace

base::Result<std::string> tcpTableOwner(std::string_view table, const TcpEndpoint& sockLocal,
                                        const TcpEndpoint& sockRemote) {
  if (auto found = findOwner(table, sockLocal, sockRemote)) return *found;
  return base::fail(notFound(sockLocal, sockRemote));
}

// The effective uid as decimal text, the same form peerUser returns, so the two can be compared as
// strings.
base::Result<std::string> ProcSocketOwners::currentUser() { return std::to_string(::geteuid()); }

base::Result<std::string> ProcSocketOwners::peerUser(const TcpEndpoint& local, const TcpEndpoint& peer) {
  if (useKernel_) {
    // The arguments are swapped: the socket sought belongs to the peer, so the peer's address is
    // its local one. For local port 8080 and peer port 50000, the entry wanted has local port
    // 50000 and remote port 8080.
    if (auto asked = askKernel(peer, local)) {
      if (*asked) return **asked;
      return base::fail(notFound(peer, local));
    }
  }
  // An unreadable table does not stop the search, but it is named in the final error, so that "not
  // found" can be told from "not looked at".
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

/*
 * Resolves a host name to IPv4 addresses, trying the answers that need no network first and
 * sending one DNS query over UDP when they give nothing. LookupIPv4 goes through an address
 * literal, localhost and the machine's hosts table; then query builds the packet and answers
 * decodes the reply with skipName and get16. A random id ties the reply to its query, and one
 * deadline covers the whole wait. The query is not sent again, so a lost packet ends in the
 * time-out error.
 */
#include "platform/sim/resolver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/random.h"
#include "platform/sim/sim_host.h"

namespace platform::sim {
namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kClassIn = 1;

// Lower case and no trailing dots, so "Host.Example." finds the entry of "host.example". A name
// made of dots alone becomes empty, which query rejects.
std::string canonical(std::string name) {
  while (!name.empty() && name.back() == '.') name.pop_back();
  // tolower is undefined for negative values, hence the unsigned char.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name;
}

void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

// The header is the id, the flags, a question count of one and three zero counts. The name follows
// as labels with their lengths in front: "ab.c" becomes 2 a b 1 c 0.
base::Result<std::string> query(const std::string& name, uint16_t id) {
  std::string q;
  put16(q, id);
  put16(q, 0x0100);  // recursion desired
  put16(q, 1);
  put16(q, 0);
  put16(q, 0);
  put16(q, 0);
  size_t at = 0;
  while (at <= name.size()) {
    size_t dot = name.find('.', at);
    if (dot == std::string::npos) dot = name.size();
    const size_t len = dot - at;
    // A length has six bits, as the top two mark a compression pointer. An empty label, as in
    // "a..b", would end the name too early.
    if (len == 0 || len > 63) return base::fail(fmt::format("lookup {}: invalid name", name));
    q.push_back(static_cast<char>(len));
    q.append(name, at, len);
    at = dot + 1;
  }
  q.push_back(0);
  put16(q, kTypeA);
  put16(q, kClassIn);
  return q;
}

// Skips a (possibly compressed) name; false when it runs past the end.
bool skipName(std::string_view m, size_t& at) {
  while (at < m.size()) {
    const auto len = static_cast<unsigned char>(m[at]);
    // A pointer takes two bytes and ends the name. Its target is not followed, since only the
    // position after the name matters here, so pointers cannot form a loop.
    if ((len & 0xc0) == 0xc0) {
      at += 2;
      return at <= m.size();
    }
    // The closing zero label takes up its own length byte, so the step comes before the test.
    at += 1 + len;
    if (len == 0) return at <= m.size();
  }
  return false;
}

// Big-endian; the caller must have checked that at + 1 lies inside the message.
uint16_t get16(std::string_view m, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(m[at]) << 8 | static_cast<unsigned char>(m[at + 1]));
}

base::Result<std::vector<IPv4>> answers(std::string_view m, uint16_t id, const std::string& name) {
  if (m.size() < 12 || get16(m, 0) != id) return base::fail(fmt::format("lookup {}: malformed answer", name));
  const uint16_t flags = get16(m, 2);
  if ((flags & 0x000f) == 3) return base::fail(fmt::format("lookup {}: no such host", name));
  if ((flags & 0x000f) != 0) return base::fail(fmt::format("lookup {}: server failure", name));
  size_t at = 12;
  for (uint16_t i = 0, n = get16(m, 4); i < n; ++i)
    if (!skipName(m, at) || (at += 4) > m.size()) return base::fail(fmt::format("lookup {}: malformed answer", name));
  std::vector<IPv4> out;
  for (uint16_t i = 0, n = get16(m, 6); i < n; ++i) {
    // After its name a record has ten fixed bytes: type, class, a four-byte lifetime and, at
    // offset 8, the length of the data.
    if (!skipName(m, at) || at + 10 > m.size()) return base::fail(fmt::format("lookup {}: malformed answer", name));
    const uint16_t type = get16(m, at), cls = get16(m, at + 2), len = get16(m, at + 8);
    at += 10;
    if (at + len > m.size()) return base::fail(fmt::format("lookup {}: malformed answer", name));
    // Other records, such as aliases, are stepped over by their length; addresses keep their order
    // and lose duplicates.
    if (type == kTypeA && cls == kClassIn && len == 4) {
      IPv4 ip{static_cast<uint32_t>(get16(m, at)) << 16 | get16(m, at + 2)};
      if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
    }
    at += len;
  }
  if (out.empty()) return base::fail(fmt::format("lookup {}: no such host", name));
  return out;
}

}  // namespace

base::Result<std::vector<IPv4>> SimResolver::LookupIPv4(const std::string& host, base::Signal cancel) {
  if (host.empty()) return base::fail("lookup: empty host name");
  if (auto literal = IPv4::parse(host)) return std::vector<IPv4>{*literal};
  const std::string name = canonical(host);
  // Windows answers this one itself, hosts file or not.
  if (name == "localhost") return std::vector<IPv4>{*IPv4::parse("127.0.0.1")};
  auto h = host_.lock();
  if (!h) return base::fail(fmt::format("lookup {}: the host is gone", host));
  // Copies the addresses out of the callback. An entry without addresses counts as missing, and
  // the lookup goes on to DNS.
  auto listed = h->with([&](SimMachine& m) -> std::optional<std::vector<IPv4>> {
    if (auto it = m.hosts.find(name); it != m.hosts.end() && !it->second.empty()) return it->second;
    return std::nullopt;
  });
  if (listed) return *listed;

  const auto id = static_cast<uint16_t>(base::systemBits());
  auto q = query(name, id);
  if (!q) return std::unexpected(q.error());
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(fmt::format("lookup {}: socket: {}", host, std::strerror(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  auto serverIp = IPv4::parse(server);
  if (!serverIp) return base::fail(fmt::format("lookup {}: invalid DNS server {}", host, server));
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(serverIp->value);
  // Connecting a UDP socket sends nothing; it makes the kernel deliver datagrams from this server
  // alone.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 || ::send(fd, q->data(), q->size(), 0) < 0)
    return base::fail(fmt::format("lookup {}: {}", host, std::strerror(errno)));
  // Waited in slices so that a cancelled caller stops waiting soon.
  const auto end = std::chrono::steady_clock::now() + timeout;
  char buf[1500];
  while (!cancel.closed()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::fail(fmt::format("lookup {}: the DNS server did not answer", host));
    pollfd p{fd, POLLIN, 0};
    // With 2000 ms left this waits 50, with 30 left it waits 30. A time-out or an interrupted poll
    // goes back to check the cancel signal and the deadline.
    if (::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 50))) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) return base::fail(fmt::format("lookup {}: {}", host, std::strerror(errno)));
    if (n >= 2 && get16(std::string_view(buf, 2), 0) != id) continue;  // not ours
    return answers(std::string_view(buf, static_cast<size_t>(n)), id, host);
  }
  return base::fail(fmt::format("lookup {}: operation was canceled", host));
}

}  // namespace platform::sim

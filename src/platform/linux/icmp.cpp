/*
 * Sends ICMP echoes and measures round trips from a single thread. Ping opens a datagram or raw
 * socket, then loops: it drops expired echoes, sends when the next one is due, and otherwise polls
 * until the nearest deadline, a reply or a cancel. Replies are matched by a random cookie in the
 * payload and by sequence number against the outstanding map. The run's state is local to the
 * call, and Echo is a one-shot Ping built on a temporary pinger.
 */
#include "platform/linux/icmp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fmt/format.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>

#include "platform/fd.h"

namespace platform::linux_ {

namespace icmp {

// Internet checksum: the one's-complement sum of big-endian 16-bit words, inverted. The bytes 08
// 00 12 34 sum to 0x1a34 and give 0xe5cb. Carries are folded back in, so 0x10000 becomes 1.
uint16_t checksum(std::span<const uint8_t> data) {
  uint32_t sum = 0;
  size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  // An odd last byte counts as the high half of a word padded with zero.
  if (i < data.size()) sum += static_cast<uint32_t>(data[i] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

namespace {
constexpr uint8_t kEchoReply = 0;
constexpr uint8_t kEchoRequest = 8;
constexpr size_t kIcmpHeader = 8;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void putBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
}  // namespace

std::vector<uint8_t> buildEchoRequest(uint16_t id, uint16_t seq, std::span<const uint8_t> payload) {
  std::vector<uint8_t> p(kIcmpHeader + payload.size());
  p[0] = kEchoRequest;
  p[1] = 0;
  putBe16(&p[4], id);
  putBe16(&p[6], seq);
  std::copy(payload.begin(), payload.end(), p.begin() + kIcmpHeader);
  // Must come last: it covers the whole message, with the checksum field still zero from the
  // vector's initialisation.
  putBe16(&p[2], checksum(p));
  return p;
}

// The returned payload is a view into the packet, so it is valid only as long as the caller's
// buffer.
std::optional<ParsedEcho> parseEchoReply(std::span<const uint8_t> packet, bool withIpHeader) {
  if (withIpHeader) {
    if (packet.size() < 20 || (packet[0] >> 4) != 4) return std::nullopt;
    // The header length is counted in 4-byte words: a first byte of 0x45 means version 4 and 5 * 4
    // = 20 bytes. With a total length of 84, that leaves 64 bytes of ICMP; bytes past the total
    // are cut off so they don't spoil the checksum.
    size_t ihl = static_cast<size_t>(packet[0] & 0x0f) * 4;
    size_t total = be16(&packet[2]);
    if (ihl < 20 || total < ihl || total > packet.size() || packet[9] != IPPROTO_ICMP) return std::nullopt;
    packet = packet.subspan(ihl, total - ihl);
  }
  if (packet.size() < kIcmpHeader || packet[0] != kEchoReply || packet[1] != 0) return std::nullopt;
  // A correct checksum sums (with itself) to zero.
  if (checksum(packet) != 0) return std::nullopt;
  return ParsedEcho{be16(&packet[4]), be16(&packet[6]), packet.size(), packet.subspan(kIcmpHeader)};
}

}  // namespace icmp

namespace {

using Clock = std::chrono::steady_clock;

std::string errnoText(int e) {
  char buf[128];
  // This relies on the GNU strerror_r, which returns the text and may leave buf unused.
  return ::strerror_r(e, buf, sizeof buf);
}

struct IcmpSocket {
  std::unique_ptr<Fd> fd;
  bool raw = false;
};

// Datagram sockets are tried first unless Raw is asked for. Only a refusal for permission or
// protocol support falls through to a raw socket, and not when the datagram kind was requested
// explicitly.
base::Result<IcmpSocket> openSocket(IcmpSocketKind kind) {
  if (kind != IcmpSocketKind::Raw) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd >= 0) return IcmpSocket{std::make_unique<Fd>(fd), false};
    int e = errno;
    bool refused = e == EACCES || e == EPERM || e == EPROTONOSUPPORT;
    if (kind == IcmpSocketKind::Datagram || !refused)
      return std::unexpected(base::errorf("datagram ICMP socket: {}", errnoText(e)));
  }
  int fd = ::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return std::unexpected(base::errorf("raw ICMP socket: {}", errnoText(errno)));
  IcmpSocket s{std::make_unique<Fd>(fd), true};
  // A raw socket sees every ICMP message of the host; keep only echo replies.
  icmp_filter filter{~(1u << ICMP_ECHOREPLY)};
  if (::setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter) != 0)
    return std::unexpected(base::errorf("ICMP_FILTER: {}", errnoText(errno)));
  return s;
}

// Wakes a poll when the cancel signal closes. Shared with the subscription,
// which may run just after the run ended.
struct Wake {
  Fd fd{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
  void notify() const {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd.get(), &one, sizeof one);
  }
};

template <typename T>
T randomValue() {
  T v{};
  if (::getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
    // Not worth failing a ping over: mix the clock in instead.
    v = static_cast<T>(Clock::now().time_since_epoch().count() ^ ::getpid());
  }
  return v;
}

// For these the echo counts as sent but is never outstanding, so it shows up as a loss instead of
// ending the run.
bool transientSendError(int e) { return e == EAGAIN || e == ENOBUFS || e == EINTR; }
// Unreachable destinations: the echo is lost, the run goes on (as ping(8) does).
bool unreachableError(int e) {
  return e == EHOSTUNREACH || e == ENETUNREACH || e == EHOSTDOWN || e == ENETDOWN || e == ECONNREFUSED;
}

}  // namespace

IcmpPinger::IcmpPinger(IcmpSettings settings) : settings_(std::move(settings)) {
  // At least 8 bytes are needed to hold the cookie. At the upper bound, 65000 plus 8 of ICMP and
  // 20 of IP header is 65028, which fits both an IPv4 packet and the receive buffer.
  settings_.payloadBytes = std::clamp<size_t>(settings_.payloadBytes, 8, 65000);
}

base::Result<PingStats> IcmpPinger::Ping(IPv4 target, const PingOptions& opts, base::Signal cancel) {
  PingStats stats;
  // A run cancelled before it starts is a success with empty statistics, not an error.
  if (cancel.closed()) return stats;
  auto sock = openSocket(settings_.kind);
  if (!sock) return std::unexpected(sock.error());
  const int fd = sock->fd->get();

  auto wake = std::make_shared<Wake>();
  if (wake->fd.get() < 0) return std::unexpected(base::errorf("eventfd: {}", errnoText(errno)));
  auto sub = cancel.subscribe([wake] { wake->notify(); });

  // Datagram sockets get their identifier from the kernel, which also
  // filters replies by it; the cookie tells this run's replies apart on raw
  // sockets shared with every other pinger of the host.
  const uint16_t id = randomValue<uint16_t>();
  const uint64_t cookie = randomValue<uint64_t>();
  std::vector<uint8_t> payload(settings_.payloadBytes);
  // The filler starts after the cookie and repeats every 256 bytes.
  for (size_t i = sizeof cookie; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
  std::memcpy(payload.data(), &cookie, sizeof cookie);

  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_addr.s_addr = htonl(target.value);

  // Zero or a negative count means no limit; the run then ends by timeout, cancel or onReply.
  const int count = std::max(opts.count, 0);
  const auto interval = std::max(opts.interval, std::chrono::milliseconds(1));
  const auto timeout = opts.timeout;
  const auto start = Clock::now();
  const auto end = timeout.count() > 0 ? start + timeout : Clock::time_point::max();
  auto nextSend = start;
  // Wraps to 0 after 65535, in step with the 16-bit field in the packet.
  uint16_t seq = 0;
  std::map<uint16_t, Clock::time_point> outstanding;
  std::chrono::nanoseconds rttSum{0};

  bool stopped = false;
  // Drains the socket until it would block, skipping whatever isn't a reply to this run. Only an
  // unexpected socket error is returned as a failure.
  auto receive = [&]() -> base::Status {
    uint8_t buf[65536];
    for (;;) {
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      auto now = Clock::now();
      if (n < 0) {
        int e = errno;
        if (e == EAGAIN || e == EINTR) return {};
        if (unreachableError(e)) continue;  // a pending ICMP error of an earlier echo
        return std::unexpected(base::errorf("ping {}: receive: {}", target.str(), errnoText(e)));
      }
      if (from.sin_family != AF_INET || ntohl(from.sin_addr.s_addr) != target.value) continue;
      auto echo = icmp::parseEchoReply({buf, static_cast<size_t>(n)}, sock->raw);
      // The identifier is compared only on raw sockets, since the kernel sets its own on datagram
      // ones. The length check comes before memcmp, so the cookie is never read past a short
      // payload.
      if (!echo || (sock->raw && echo->id != id) || echo->payload.size() != payload.size() ||
          std::memcmp(echo->payload.data(), &cookie, sizeof cookie) != 0)
        continue;
      auto it = outstanding.find(echo->seq);
      if (it == outstanding.end()) continue;  // a duplicate, or too late
      auto rtt = std::chrono::duration_cast<std::chrono::nanoseconds>(now - it->second);
      outstanding.erase(it);
      stats.received++;
      rttSum += rtt;
      if (stats.received == 1 || rtt < stats.minRtt) stats.minRtt = rtt;
      if (rtt > stats.maxRtt) stats.maxRtt = rtt;
      stats.avgRtt = rttSum / stats.received;
      // A false return ends the run, but the reply has already been counted.
      if (opts.onReply && !opts.onReply(PingReply{target, static_cast<int>(echo->icmpBytes), echo->seq, rtt})) {
        stopped = true;
        return {};
      }
    }
  };

  for (;;) {
    auto now = Clock::now();
    if (stopped || cancel.closed() || now >= end) break;
    // Expired echoes are forgotten, so a reply that arrives later finds no entry and isn't
    // counted.
    std::erase_if(outstanding, [&](const auto& o) { return now - o.second >= settings_.echoTimeout; });
    bool allSent = count > 0 && stats.sent >= count;
    // After the last send the loop keeps going until each echo is answered or expired.
    if (allSent && outstanding.empty()) break;

    if (!allSent && now >= nextSend) {
      if (opts.beforeSend) {
        opts.beforeSend(stats.sent);
        // The callback may have taken a while, so cancel and deadline are checked again before
        // sending.
        if (cancel.closed() || Clock::now() >= end) break;
      }
      auto pkt = icmp::buildEchoRequest(id, seq, payload);
      auto sentAt = Clock::now();
      ssize_t n = ::sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
      // Saved at once, before later calls can overwrite errno.
      int e = errno;
      stats.sent++;
      if (n == static_cast<ssize_t>(pkt.size())) {
        outstanding[seq] = sentAt;
      } else if (n >= 0 || !(transientSendError(e) || unreachableError(e))) {
        return std::unexpected(base::errorf("ping {}: send: {}", target.str(), n < 0 ? errnoText(e) : "short write"));
      }
      ++seq;
      // Counted from the actual send time, so a delay doesn't cause a burst of catch-up echoes.
      nextSend = sentAt + interval;
      continue;
    }

    // The wait ends at the earliest of the run's end, the next send and the first expiry. With a
    // 1000 ms interval and a 400 ms echo timeout, an unanswered echo sent at 0 wakes the loop at
    // 400 to expire, then at 1000 to send.
    auto until = end;
    if (!allSent) until = std::min(until, nextSend);
    for (const auto& o : outstanding) until = std::min(until, o.second + settings_.echoTimeout);
    // Rounded up, because 0.4 ms cut to 0 would make poll return at once and spin until the
    // deadline.
    int64_t waitMs = until == Clock::time_point::max()
                         ? std::numeric_limits<int>::max()
                         : std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake->fd.get(), POLLIN, 0}};
    int r = ::poll(fds, 2, static_cast<int>(std::clamp<int64_t>(waitMs, 0, std::numeric_limits<int>::max())));
    if (r < 0 && errno != EINTR)
      return std::unexpected(base::errorf("ping {}: poll: {}", target.str(), errnoText(errno)));
    // POLLERR counts too: a pending ICMP error stays set until it is read, and poll would keep
    // returning immediately. The wake descriptor needs no reading, as the top of the loop checks
    // cancel itself.
    if (r > 0 && (fds[0].revents & (POLLIN | POLLERR))) {
      if (auto s = receive(); !s) return std::unexpected(s.error());
    }
  }
  return stats;
}

base::Result<std::chrono::nanoseconds> IcmpPinger::Echo(IPv4 target, std::chrono::milliseconds timeout) {
  // The same limit serves as echo timeout and run timeout, raised to at least 1 ms because a run
  // timeout of 0 would mean no limit.
  IcmpPinger one(IcmpSettings{settings_.kind, std::max(timeout, std::chrono::milliseconds(1)), settings_.payloadBytes});
  PingOptions opts;
  opts.count = 1;
  opts.timeout = std::max(timeout, std::chrono::milliseconds(1));
  auto stats = one.Ping(target, opts, base::Signal{});
  if (!stats) return std::unexpected(stats.error());
  // No reply covers sends that failed as unreachable as well; wrapping kEchoTimedOut keeps the
  // cause in the error beside the message.
  if (stats->received == 0)
    return std::unexpected(
        base::wrapf(base::Error(kEchoTimedOut), "echo to {}: no reply within {}ms", target.str(), timeout.count()));
  return stats->minRtt;
}

std::shared_ptr<Pinger> makeIcmpPinger(IcmpSettings settings) {
  return std::make_shared<IcmpPinger>(std::move(settings));
}

}  // namespace platform::linux_

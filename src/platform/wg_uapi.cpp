/*
 * Talks to a user-space WireGuard implementation over its unix socket, in a text protocol of
 * key=value lines. Device sends a get request and has parseGet turn the reply into a state;
 * ConfigureDevice writes a set request with formatSet and checks the answer with parseSetReply.
 * Both go through exchange, which opens a new connection for the call and reads up to the closing
 * blank line. A bad value under a known key fails the whole reply, so callers do not get half a
 * state. Calls on one backend share its settings and the closed flag.
 */
#include "platform/wg_uapi.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <limits>
#include <thread>

#include "platform/fd.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// The text may lie in buf, so it is returned as a string of its own.
std::string errnoText(int e) {
  char buf[128];
  return ::strerror_r(e, buf, sizeof buf);  // GNU variant: returns the text
}

// Waits for `events` on `fd` until `deadline`; false on time-out.
base::Result<bool> waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Worked out again on each turn, so that interrupted polls do not stretch the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    // The cast above rounds down, so one is added: with 2.7 ms left poll waits 3. The cap keeps a
    // long time-out within poll's int.
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, std::numeric_limits<int>::max())));
    // A hang-up or socket error counts as ready too; the send or recv that follows reports it.
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return std::unexpected(base::errorf("poll: {}", errnoText(errno)));
  }
}

// Interface names become a path component: keep them to what a name can be.
bool validIfname(std::string_view n) {
  if (n.empty() || n.size() > 255 || n == "." || n == "..") return false;
  // A slash would lead into another directory, and a zero byte would end the path early.
  for (char c : n)
    if (c == '/' || c == '\0' || c == '\n' || c == '=') return false;
  return true;
}

// Takes decimal digits and nothing else, no sign or space, and fails when the value does not fit:
// 65536 is rejected for uint16_t. The largest 64-bit value has twenty digits.
template <typename T>
std::optional<T> parseUnsigned(std::string_view s) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  T v{};
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Untrusted text in an error: quoted, escaped and cut short.
std::string quoted(std::string_view s) {
  constexpr size_t kMax = 80;
  // The text is cut before it is escaped, so an escape is never split, though the result can be
  // longer than 80 characters.
  if (s.size() <= kMax) return fmt::format("{:?}", std::string(s));
  return fmt::format("{:?}...", std::string(s.substr(0, kMax)));
}

// Goes through the whole key without an early exit, so the time taken does not depend on its
// bytes.
bool isZero(const WgKey& k) {
  uint8_t acc = 0;
  for (uint8_t b : k) acc |= b;
  return acc == 0;
}

// "a.b.c.d:port", or a checked "[v6]:port" (nullopt endpoint, true).
base::Result<std::optional<WgEndpoint>> parseEndpoint(std::string_view v) {
  auto bad = [&] { return std::unexpected(base::errorf("invalid endpoint {}", quoted(v))); };
  // The last colon separates the port, as an IPv6 host has colons of its own: "[::1]:51820" splits
  // into "[::1]" and 51820.
  auto colon = v.rfind(':');
  if (colon == std::string_view::npos) return bad();
  auto port = parseUnsigned<uint16_t>(v.substr(colon + 1));
  if (!port) return bad();
  auto host = v.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string h(host.substr(1, host.size() - 2));
    // inet_pton takes no zone, so "fe80::1%eth0" is checked as "fe80::1".
    if (auto pct = h.find('%'); pct != std::string::npos) h.resize(pct);  // zone
    in6_addr a6{};
    if (::inet_pton(AF_INET6, h.c_str(), &a6) != 1) return bad();
    // Not an error: one IPv6 peer would otherwise make the whole device unreadable. The peer is
    // reported without an endpoint.
    return std::optional<WgEndpoint>{};
  }
  auto a = IPv4::parse(host);
  if (!a) return bad();
  return std::optional<WgEndpoint>{WgEndpoint{*a, *port}};
}

// An IPv4 prefix, or a checked IPv6 one (nullopt).
base::Result<std::optional<IPv4Prefix>> parseAllowedIP(std::string_view v) {
  auto bad = [&] { return std::unexpected(base::errorf("invalid allowed_ip {}", quoted(v))); };
  auto slash = v.find('/');
  // The length is required here, although IPv4Prefix::parse would take a bare address as /32.
  if (slash == std::string_view::npos) return bad();
  auto bits = parseUnsigned<unsigned>(v.substr(slash + 1));
  if (!bits) return bad();
  // A colon occurs only in IPv6 text, so it picks the family and with it the largest length, 128
  // or 32.
  if (v.find(':') != std::string_view::npos) {
    std::string h(v.substr(0, slash));
    in6_addr a6{};
    if (*bits > 128 || ::inet_pton(AF_INET6, h.c_str(), &a6) != 1) return bad();
    return std::optional<IPv4Prefix>{};
  }
  auto p = IPv4Prefix::parse(v);
  if (!p) return bad();
  return std::optional<IPv4Prefix>{*p};
}

// Past this the nanosecond system clock overflows (year 2262).
constexpr uint64_t kMaxHandshakeSec = 9'000'000'000ULL;

}  // namespace

namespace uapi {

// The high half of each byte comes first, so 0x1f gives "1f" and a key gives 64 digits.
std::string toHex(const WgKey& key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(64);
  for (uint8_t b : key) {
    s += kDigits[b >> 4];
    s += kDigits[b & 0xf];
  }
  return s;
}

// Takes either case, and exactly 64 digits.
std::optional<WgKey> keyFromHex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  WgKey k{};
  for (size_t i = 0; i < 32; ++i) {
    int hi = nib(hex[2 * i]), lo = nib(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    k[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return k;
}

// A get reply carries the private key but not the public one, so parseGet has it computed here.
base::Result<WgKey> publicKeyOf(const WgKey& privateKey) {
  EVP_PKEY* pk = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size());
  if (!pk) return base::fail("x25519: cannot load private key");
  WgKey pub{};
  size_t len = pub.size();
  int ok = EVP_PKEY_get_raw_public_key(pk, pub.data(), &len);
  // Freed before the result is checked, so the failing path releases it as well.
  EVP_PKEY_free(pk);
  if (ok != 1 || len != pub.size()) return base::fail("x25519: cannot derive public key");
  return pub;
}

// The order of the lines carries meaning: device keys come first, since everything after a
// public_key line belongs to that peer. Fields that are not set are left out, which leaves them
// unchanged on the device. A value out of range fails the request as a whole, before anything is
// sent.
base::Result<std::string> formatSet(const WgDeviceConfig& cfg) {
  std::string out = "set=1\n";
  if (cfg.privateKey) out += fmt::format("private_key={}\n", toHex(*cfg.privateKey));
  if (cfg.listenPort) out += fmt::format("listen_port={}\n", *cfg.listenPort);
  if (cfg.firewallMark) out += fmt::format("fwmark={}\n", *cfg.firewallMark);
  if (cfg.replacePeers) out += "replace_peers=true\n";
  for (const auto& p : cfg.peers) {
    out += fmt::format("public_key={}\n", toHex(p.publicKey));
    if (p.remove) {
      // Anything more would only go to a discarded peer.
      out += "remove=true\n";
      continue;
    }
    if (p.updateOnly) out += "update_only=true\n";
    if (p.presharedKey) out += fmt::format("preshared_key={}\n", toHex(*p.presharedKey));
    if (p.endpoint) out += fmt::format("endpoint={}:{}\n", p.endpoint->addr.str(), p.endpoint->port);
    if (p.persistentKeepalive) {
      auto s = p.persistentKeepalive->count();
      // The interval is a 16-bit number of seconds. Zero is valid and turns keepalives off, unlike
      // an unset field, which changes nothing.
      if (s < 0 || s > 65535) return std::unexpected(base::errorf("persistent keepalive {}s out of range", s));
      out += fmt::format("persistent_keepalive_interval={}\n", s);
    }
    // Goes before the allowed_ip lines: a device that works line by line would otherwise drop the
    // prefixes it had just added.
    if (p.replaceAllowedIPs) out += "replace_allowed_ips=true\n";
    for (const auto& ip : p.allowedIPs) {
      if (ip.bits > 32) return std::unexpected(base::errorf("allowed IP prefix length {} out of range", ip.bits));
      out += fmt::format("allowed_ip={}\n", ip.str());
    }
  }
  // The blank line ends the request.
  out += "\n";
  return out;
}

namespace {

// Splits a complete reply into its lines, without the closing blank line.
base::Result<std::vector<std::string_view>> replyLines(std::string_view reply) {
  // The lines are views into the reply, so its text must outlive them.
  std::vector<std::string_view> lines;
  size_t pos = 0;
  for (;;) {
    auto nl = reply.find('\n', pos);
    // "errno=0" with one newline is still truncated; the second newline completes it and yields a
    // single line.
    if (nl == std::string_view::npos) return base::fail("truncated reply: no closing blank line");
    auto line = reply.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.empty()) break;
    lines.push_back(line);
  }
  if (pos != reply.size()) return base::fail("unexpected data after the reply");
  return lines;
}

// wireguard-go sends negated errno values, other implementations plain ones.
base::Status checkErrno(std::string_view value) {
  // The sign is dropped for the check, so -22 and 22 are the same error; the message shows the
  // value as it was sent.
  bool negative = value.starts_with('-');
  auto e = parseUnsigned<uint32_t>(negative ? value.substr(1) : value);
  // The limit also keeps the cast to int below in range.
  if (!e || *e > 1'000'000) return std::unexpected(base::errorf("invalid errno {}", quoted(value)));
  if (*e != 0)
    return std::unexpected(base::errorf("device reported errno={} ({})", value, errnoText(static_cast<int>(*e))));
  return {};
}

}  // namespace

// Reads the lines in order with the latest peer as context: public_key begins a peer, and the peer
// keys after it fill that one in. The errno line must be there and be the last, and a nonzero one
// discards all that was read.
base::Result<WgDeviceState> parseGet(std::string_view reply) {
  auto lines = replyLines(reply);
  if (!lines) return std::unexpected(lines.error());

  WgDeviceState st;
  struct Handshake {
    uint64_t sec = 0, nsec = 0;
  };
  // Seconds and nanoseconds come on separate lines, so they are gathered here and joined at the
  // end. Entry i belongs to peer i.
  std::vector<Handshake> hs;
  bool sawErrno = false;
  for (auto line : *lines) {
    auto eq = line.find('=');
    // A key needs at least one character; an empty value is left to the checks of its key.
    if (eq == std::string_view::npos || eq == 0)
      return std::unexpected(base::errorf("malformed line {}", quoted(line)));
    if (sawErrno) return base::fail("unexpected data after errno");
    auto key = line.substr(0, eq), value = line.substr(eq + 1);
    auto bad = [&] { return std::unexpected(base::errorf("invalid {} {}", key, quoted(value))); };
    // Looked up again for each line, because adding a peer may move the others in memory.
    WgPeerState* peer = st.peers.empty() ? nullptr : &st.peers.back();

    if (key == "errno") {
      if (auto s = checkErrno(value); !s) return std::unexpected(s.error());
      sawErrno = true;
    } else if (key == "public_key") {
      auto k = keyFromHex(value);
      if (!k) return bad();
      st.peers.emplace_back().publicKey = *k;
      // Added together with the peer, as hs.back() has to stand for the current one.
      hs.emplace_back();
    } else if (key == "private_key" || key == "listen_port" || key == "fwmark") {
      // Device keys are valid only before the first peer.
      if (peer) return std::unexpected(base::errorf("device key {} inside a peer", key));
      if (key == "private_key") {
        auto k = keyFromHex(value);
        if (!k) return bad();
        // An all-zero key is how the protocol says that none is set, so neither key is reported.
        if (isZero(*k)) {
          st.privateKey.reset();
          st.publicKey.reset();
        } else {
          auto pub = publicKeyOf(*k);
          if (!pub) return std::unexpected(pub.error());
          st.privateKey = *k;
          st.publicKey = *pub;
        }
      } else if (key == "listen_port") {
        auto v = parseUnsigned<uint16_t>(value);
        if (!v) return bad();
        st.listenPort = *v;
      } else {
        auto v = parseUnsigned<uint32_t>(value);
        if (!v) return bad();
        st.firewallMark = *v;
      }
    } else if (key == "preshared_key" || key == "endpoint" || key == "last_handshake_time_sec" ||
               key == "last_handshake_time_nsec" || key == "rx_bytes" || key == "tx_bytes" ||
               key == "persistent_keepalive_interval" || key == "allowed_ip" || key == "protocol_version") {
      if (!peer) return std::unexpected(base::errorf("peer key {} before any public_key", key));
      if (key == "preshared_key") {
        auto k = keyFromHex(value);
        if (!k) return bad();
        // All zeros again means that there is no preshared key.
        peer->presharedKey = isZero(*k) ? std::nullopt : std::optional<WgKey>(*k);
      } else if (key == "endpoint") {
        auto e = parseEndpoint(value);
        if (!e) return std::unexpected(e.error());
        peer->endpoint = *e;
      } else if (key == "last_handshake_time_sec") {
        auto v = parseUnsigned<uint64_t>(value);
        // At this limit the sum below is about 9.0e18 nanoseconds, just under the 9.22e18 that a
        // signed 64-bit count can hold.
        if (!v || *v > kMaxHandshakeSec) return bad();
        hs.back().sec = *v;
      } else if (key == "last_handshake_time_nsec") {
        auto v = parseUnsigned<uint64_t>(value);
        // A full second or more belongs in the other field.
        if (!v || *v >= 1'000'000'000ULL) return bad();
        hs.back().nsec = *v;
      } else if (key == "rx_bytes" || key == "tx_bytes") {
        auto v = parseUnsigned<uint64_t>(value);
        if (!v) return bad();
        (key == "rx_bytes" ? peer->rxBytes : peer->txBytes) = *v;
      } else if (key == "persistent_keepalive_interval") {
        auto v = parseUnsigned<uint16_t>(value);
        if (!v) return bad();
        peer->persistentKeepalive = std::chrono::seconds(*v);
      } else if (key == "allowed_ip") {
        auto p = parseAllowedIP(value);
        if (!p) return std::unexpected(p.error());
        // A valid IPv6 prefix is passed over without an error, so the list holds IPv4 alone.
        if (*p) peer->allowedIPs.push_back(**p);
      } else {
        if (value != "1") return std::unexpected(base::errorf("unsupported protocol_version {}", quoted(value)));
      }
    }
    // Unknown keys are left for newer implementations.
  }
  // Otherwise a reply of nothing but a blank line would pass for a device without settings.
  if (!sawErrno) return base::fail("truncated reply: no errno");
  for (size_t i = 0; i < st.peers.size(); ++i) {
    // Both zero means that no handshake has taken place, which must not turn into a time in 1970.
    if (hs[i].sec == 0 && hs[i].nsec == 0) continue;
    st.peers[i].lastHandshake =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(hs[i].sec) + std::chrono::nanoseconds(hs[i].nsec)));
  }
  return st;
}

// A set reply is a single errno line; more lines, or another key, are an error even when errno is
// 0.
base::Status parseSetReply(std::string_view reply) {
  auto lines = replyLines(reply);
  if (!lines) return std::unexpected(lines.error());
  if (lines->size() != 1 || !(*lines)[0].starts_with("errno="))
    return std::unexpected(base::errorf("unexpected reply {}", quoted(reply)));
  // Six is the length of "errno=".
  return checkErrno((*lines)[0].substr(6));
}

}  // namespace uapi

UapiBackend::UapiBackend(UapiSettings settings) : settings_(std::move(settings)) {}

// Sends one request and returns the raw reply, closing blank line included, for the parsers to
// check.
base::Result<std::string> UapiBackend::exchange(const std::string& ifname, const std::string& request) {
  if (closed_.load()) return base::fail("wireguard user-space backend is closed");
  if (!validIfname(ifname)) return std::unexpected(base::errorf("invalid interface name {}", quoted(ifname)));
  std::string path = settings_.socketDir + "/" + ifname + ".sock";
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // An equal length is too long as well, since the path needs a terminating zero, which the
  // cleared struct supplies.
  if (path.size() >= sizeof sa.sun_path) return std::unexpected(base::errorf("socket path too long: {}", path));
  std::memcpy(sa.sun_path, path.data(), path.size());

  // Set once for connecting, writing and reading together, so a slow connect leaves less time for
  // the rest.
  auto deadline = Clock::now() + settings_.timeout;
  auto timedOut = [&](const char* what) {
    return std::unexpected(base::errorf("{}: {} timed out after {}ms", path, what, settings_.timeout.count()));
  };
  // Non-blocking, so that no call waits past the deadline; the waiting is left to waitFor.
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return std::unexpected(base::errorf("socket: {}", errnoText(errno)));

  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) break;
    int e = errno;
    if (e == EINTR) continue;
    // No socket file, or a file left behind with no listener: either way the device does not
    // exist, and callers get kWgDeviceNotFound instead of a plain socket error.
    if (e == ENOENT || e == ECONNREFUSED)
      return std::unexpected(base::wrapf(base::Error(kWgDeviceNotFound), "connect {}: {}", path, kWgDeviceNotFound));
    // A full listen backlog: nothing to poll for on a unix socket, so retry.
    if (e == EAGAIN) {
      if (Clock::now() >= deadline) return timedOut("connect");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    return std::unexpected(base::errorf("connect {}: {}", path, errnoText(e)));
  }

  size_t off = 0;
  while (off < request.size()) {
    auto ready = waitFor(fd.get(), POLLOUT, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return timedOut("write");
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error; without it SIGPIPE would end the
    // process by default. A send may take only part of the request, and off marks where to go on.
    ssize_t n = ::send(fd.get(), request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(base::errorf("write {}: {}", path, errnoText(errno)));
    }
    off += static_cast<size_t>(n);
  }

  std::string reply;
  char buf[4096];
  size_t scanned = 0;  // where to look for the end next, so each byte is looked at once
  for (;;) {
    // The reply ends at its first blank line.
    if (reply.starts_with('\n') || reply.find("\n\n", scanned) != std::string::npos) return reply;
    // One byte back, as the two newlines may come in separate reads: after the 8 bytes of
    // "errno=0" and a newline, the search resumes at 7 and finds the pair.
    scanned = reply.empty() ? 0 : reply.size() - 1;
    auto ready = waitFor(fd.get(), POLLIN, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return timedOut("read");
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0) {
      // Not a failure: the loop waits again, and that wait checks the deadline.
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(base::errorf("read {}: {}", path, errnoText(errno)));
    }
    // The end of the stream does not stand in for the blank line.
    if (n == 0) return std::unexpected(base::errorf("read {}: truncated reply (connection closed)", path));
    // Checked before appending, so the reply never grows past the limit.
    if (reply.size() + static_cast<size_t>(n) > settings_.maxReplyBytes)
      return std::unexpected(base::errorf("read {}: reply larger than {} bytes", path, settings_.maxReplyBytes));
    reply.append(buf, static_cast<size_t>(n));
  }
}

base::Result<WgDeviceState> UapiBackend::Device(const std::string& ifname) {
  auto reply = exchange(ifname, "get=1\n\n");
  if (!reply) return std::unexpected(reply.error());
  auto st = uapi::parseGet(*reply);
  // parseGet does not know the interface, so its name is added here.
  if (!st) return std::unexpected(base::wrapf(st.error(), "wireguard device {}: {}", ifname, st.error().text()));
  return st;
}

base::Status UapiBackend::ConfigureDevice(const std::string& ifname, const WgDeviceConfig& cfg) {
  // Values out of range are refused here, before a connection is opened.
  auto req = uapi::formatSet(cfg);
  if (!req) return std::unexpected(req.error());
  auto reply = exchange(ifname, *req);
  if (!reply) return std::unexpected(reply.error());
  auto s = uapi::parseSetReply(*reply);
  if (!s) return std::unexpected(base::wrapf(s.error(), "wireguard device {}: {}", ifname, s.error().text()));
  return {};
}

// No socket is kept between calls, so there is only the flag to set. An exchange under way has
// passed its check and runs to its end; later ones fail at once.
base::Status UapiBackend::Close() {
  closed_.store(true);
  return {};
}

WgDeviceBackendPtr makeUapiBackend(UapiSettings settings) { return std::make_shared<UapiBackend>(std::move(settings)); }

}  // namespace platform

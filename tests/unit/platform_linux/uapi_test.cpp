/*
 * Runs UapiBackend against a fake WireGuard implementation: a Unix socket in a temporary folder,
 * whose thread takes one connection, reads the request up to its blank line and lets a script
 * answer. Scripts reply whole, in pieces, cut short, endlessly or not at all, and tables pair bad
 * replies with the error text expected. The fake comes first, since its settings point the backend
 * to the folder; request() is asked after the client call, because it waits for the thread.
 * Further tests cover absent and stale sockets, bad names, request limits and key conversion.
 */
#include "platform/wg_uapi.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "support/tempdir.h"

namespace {

using namespace platform;
using namespace std::chrono_literals;

// A bad string marks the test as failed but does not stop it; the caller goes on with a zeroed
// key.
WgKey keyFromHexOrDie(std::string_view hex) {
  auto k = uapi::keyFromHex(hex);
  EXPECT_TRUE(k) << hex;
  return k.value_or(WgKey{});
}

// A byte with two equal hex digits makes keys easy to match with text: filledKey(0x11) is 64 times
// the digit 1.
WgKey filledKey(uint8_t b) {
  WgKey k;
  k.fill(b);
  return k;
}

// X25519 test vector of RFC 7748, section 6.1 (Alice).
constexpr const char* kAlicePriv = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
// Belongs to kAlicePriv. A dump carries the private key alone, so the backend has to compute this
// one itself.
constexpr const char* kAlicePub = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";

// A hang-up also counts as ready, so the recv that follows returns 0 instead of the wait running
// out. A timeout and a poll error both give false.
bool pollFor(int fd, short ev, std::chrono::milliseconds limit) {
  pollfd p{fd, ev, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

// What the fake implementation does once it has read a request.
using Script = std::function<void(int fd)>;

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    // MSG_NOSIGNAL turns a client that has hung up into an error here; otherwise SIGPIPE would end
    // the test program. A send may take part of the text, hence the loop.
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Waits (bounded) until the client hangs up, as an implementation keeping
// the connection open for more requests would.
void awaitHangUp(int fd) {
  char buf[256];
  // 100 rounds of 100 ms limit the wait to about 10 seconds. Bytes the client still sends are read
  // and dropped.
  for (int i = 0; i < 100; ++i)
    if (pollFor(fd, POLLIN, 100ms) && ::recv(fd, buf, sizeof buf, 0) <= 0) return;
}

Script reply(std::string text) {
  // The text is captured by value because the script runs on the fake's thread after reply() has
  // returned.
  return [text](int fd) {
    writeAll(fd, text);
    awaitHangUp(fd);
  };
}
Script replyByteByByte(std::string text) {
  return [text](int fd) {
    // One send for each byte, so the client may find a line or a key split at any place.
    for (char c : text) writeAll(fd, std::string_view(&c, 1));
    awaitHangUp(fd);
  };
}
Script replyThenClose(std::string text) {
  // Returning without awaitHangUp makes serve() close the socket at once, so the client meets the
  // end of the stream right after the text.
  return [text](int fd) { writeAll(fd, text); };
}
Script silent() {
  return [](int fd) { awaitHangUp(fd); };
}
// Endless lines, never the closing blank line.
Script flood() {
  return [](int fd) {
    // A well-formed line that would be refused outside a peer. The test expects the size error, so
    // the limit has to strike before the lines are judged. A chunk is 5958 lines of 11 bytes,
    // 65538 in all, just over the 65536 that settings() allows.
    std::string line = "rx_bytes=1\n";
    std::string chunk;
    while (chunk.size() < 64 * 1024) chunk += line;
    for (int i = 0; i < 1000; ++i) {
      // Gives up when the client has stopped reading for 2 seconds, and the send below fails once
      // it has hung up, so the thread ends and can be joined.
      if (!pollFor(fd, POLLOUT, 2000ms)) return;
      if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) return;
    }
  };
}

// A user-space implementation's configuration socket in a temporary folder,
// serving one connection with a script.
class FakeUapi {
 public:
  // `acceptWait` bounds the wait for the client's connection.
  explicit FakeUapi(Script script, std::chrono::milliseconds acceptWait = 5000ms)
      : ifname_("wgtest0"), acceptWait_(acceptWait) {
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::string path = dir_.str() + "/" + ifname_ + ".sock";
    std::memcpy(sa.sun_path, path.c_str(), path.size());
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // The socket listens before the constructor returns, so a client may connect at once, even if
    // the thread has not yet run.
    EXPECT_EQ(::listen(listen_, 4), 0);
    // Started last, as serve() uses listen_ and acceptWait_ from the new thread.
    thread_ = std::thread([this, script = std::move(script)] { serve(script); });
  }
  ~FakeUapi() {
    // The thread must end before listen_ is closed, since it may be waiting on it. If no client
    // ever comes, this takes up to acceptWait_.
    if (thread_.joinable()) thread_.join();
    ::close(listen_);
  }

  UapiSettings settings(std::chrono::milliseconds timeout = 2000ms) const {
    UapiSettings s;
    s.socketDir = dir_.str();
    s.timeout = timeout;
    // Ample for kGoodDump, yet less than the first chunk of flood().
    s.maxReplyBytes = 64 * 1024;
    return s;
  }
  const std::string& ifname() const { return ifname_; }
  // What the client sent, once the script has run.
  std::string request() {
    // The join makes request_ complete and readable without a lock. Most scripts wait for the
    // client to hang up, so call this after the backend call has returned. A second call finds
    // nothing to join and returns the same text.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  void serve(const Script& script) {
    if (!pollFor(listen_, POLLIN, acceptWait_)) return;
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string req;
    char buf[4096];
    // A request ends with a blank line and may come in several pieces. Reading also stops if the
    // client closes or stays quiet for 5 seconds, which leaves a partial request to compare.
    while (req.find("\n\n") == std::string::npos && pollFor(fd, POLLIN, 5000ms)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    // Stored before the script runs, so it is kept however the exchange ends.
    request_ = req;
    script(fd);
    ::close(fd);
  }

  testsupport::TempDir dir_;
  std::string ifname_;
  std::chrono::milliseconds acceptWait_;
  int listen_ = -1;
  std::string request_;
  std::thread thread_;
};

// Device lines come first, then each public_key line opens a new peer. The first peer has every
// field filled, the second has zeros, an IPv6 prefix and an unknown key that must be passed over,
// and the third has an IPv6 endpoint.
const std::string kGoodDump = std::string("private_key=") + kAlicePriv +
                              "\n"
                              "listen_port=51820\n"
                              "fwmark=7\n"
                              "public_key=" +
                              std::string(64, 'a') +
                              "\n"
                              "preshared_key=" +
                              std::string(64, 'b') +
                              "\n"
                              "protocol_version=1\n"
                              "endpoint=192.0.2.1:51821\n"
                              "last_handshake_time_sec=1700000000\n"
                              "last_handshake_time_nsec=500\n"
                              "tx_bytes=1234\n"
                              "rx_bytes=5678\n"
                              "persistent_keepalive_interval=25\n"
                              "allowed_ip=10.1.0.0/16\n"
                              "allowed_ip=10.2.3.4/32\n"
                              "public_key=" +
                              std::string(64, 'c') +
                              "\n"
                              "preshared_key=" +
                              std::string(64, '0') +
                              "\n"
                              "protocol_version=1\n"
                              "last_handshake_time_sec=0\n"
                              "last_handshake_time_nsec=0\n"
                              "tx_bytes=0\n"
                              "rx_bytes=0\n"
                              "persistent_keepalive_interval=0\n"
                              "allowed_ip=::/0\n"
                              "allowed_ip=0.0.0.0/0\n"
                              "some_future_key=whatever\n"
                              "public_key=" +
                              std::string(64, 'd') +
                              "\n"
                              "endpoint=[2001:db8::1]:443\n"
                              "errno=0\n"
                              "\n";

// The assertions in here leave this helper, not the calling test, so callers use it as their last
// check of the state.
void expectGoodDump(const WgDeviceState& st) {
  ASSERT_TRUE(st.privateKey);
  EXPECT_EQ(*st.privateKey, keyFromHexOrDie(kAlicePriv));
  ASSERT_TRUE(st.publicKey);
  EXPECT_EQ(*st.publicKey, keyFromHexOrDie(kAlicePub));
  EXPECT_EQ(st.listenPort, 51820);
  EXPECT_EQ(st.firewallMark, 7u);
  ASSERT_EQ(st.peers.size(), 3u);

  const auto& a = st.peers[0];
  // 64 hex digits "a" are 32 bytes of 0xaa.
  EXPECT_EQ(a.publicKey, filledKey(0xaa));
  EXPECT_EQ(a.presharedKey, filledKey(0xbb));
  ASSERT_TRUE(a.endpoint);
  EXPECT_EQ(a.endpoint->addr.str(), "192.0.2.1");
  EXPECT_EQ(a.endpoint->port, 51821);
  // Seconds and nanoseconds arrive on two lines and are added into one time point.
  EXPECT_EQ(a.lastHandshake.time_since_epoch(), 1700000000s + 500ns);
  EXPECT_EQ(a.txBytes, 1234u);
  EXPECT_EQ(a.rxBytes, 5678u);
  EXPECT_EQ(a.persistentKeepalive, 25s);
  ASSERT_EQ(a.allowedIPs.size(), 2u);
  EXPECT_EQ(a.allowedIPs[0].str(), "10.1.0.0/16");
  EXPECT_EQ(a.allowedIPs[1].str(), "10.2.3.4/32");

  const auto& c = st.peers[1];
  EXPECT_EQ(c.publicKey, filledKey(0xcc));
  EXPECT_FALSE(c.presharedKey) << "an all-zero preshared key means none";
  EXPECT_FALSE(c.endpoint);
  // Zero in both handshake lines gives the default time point, the same as a peer without those
  // lines would hold.
  EXPECT_EQ(c.lastHandshake, std::chrono::system_clock::time_point{});
  ASSERT_EQ(c.allowedIPs.size(), 1u) << "the IPv6 prefix is left out";
  EXPECT_EQ(c.allowedIPs[0].str(), "0.0.0.0/0");

  // The peer itself must stay in the list even though its endpoint is dropped.
  EXPECT_EQ(st.peers[2].publicKey, filledKey(0xdd));
  EXPECT_FALSE(st.peers[2].endpoint) << "IPv6 endpoints are left out";
}

TEST(UapiBackend, ReadsADeviceDump) {
  FakeUapi fake(reply(kGoodDump));
  UapiBackend b(fake.settings());
  auto st = b.Device(fake.ifname());
  ASSERT_TRUE(st) << st.error().text();
  expectGoodDump(*st);
  // The closing blank line is part of the request; without it the other side would keep waiting
  // for more.
  EXPECT_EQ(fake.request(), "get=1\n\n");
}

TEST(UapiBackend, ReadsAReplyArrivingByteByByte) {
  FakeUapi fake(replyByteByByte(kGoodDump));
  UapiBackend b(fake.settings());
  auto st = b.Device(fake.ifname());
  ASSERT_TRUE(st) << st.error().text();
  expectGoodDump(*st);
}

TEST(UapiBackend, DeviceWithoutKeyHasNoPublicKey) {
  // Success with no device lines at all: the keys must be absent, not zeroed.
  FakeUapi fake(reply("errno=0\n\n"));
  UapiBackend b(fake.settings());
  auto st = b.Device(fake.ifname());
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_FALSE(st->privateKey);
  EXPECT_FALSE(st->publicKey);
  EXPECT_TRUE(st->peers.empty());
}

struct BadReply {
  const char* name;
  // A function that makes the script, so each test builds its own. flood and silent have this very
  // signature and go into the tables by name.
  std::function<Script()> script;
  const char* error;  // part of the error text
};

// GoogleTest calls this to show a parameter; without it a failure would print the raw bytes of the
// structure.
void PrintTo(const BadReply& c, std::ostream* os) { *os << c.name; }

// Puts a valid public_key line in front, so that the line under test is the first thing wrong with
// the reply.
std::string peer(const std::string& lines) { return "public_key=" + std::string(64, '1') + "\n" + lines; }

// Several numbers sit just past a limit: 18446744073709551616 is 2^64, 65536 is one more than 16
// bits hold, and 1000000000 ns is a full second. 99999999999 seconds is 10^20 ns, more than the
// roughly 9.2 * 10^18 of a signed 64-bit count. Malformed IPv6 values must be errors, even though
// well-formed ones are merely left out.
const BadReply kBadGetReplies[] = {
    {"ReportedErrno", [] { return reply("errno=1\n\n"); }, "errno=1"},
    {"NegatedErrno", [] { return reply("errno=-98\n\n"); }, "errno=-98 (Address already in use)"},
    {"ErrnoAfterData", [] { return reply("listen_port=1\nerrno=22\n\n"); }, "errno=22"},
    {"ClosedMidReply", [] { return replyThenClose("listen_port=51820\npublic_"); }, "truncated"},
    {"ClosedBeforeBlankLine", [] { return replyThenClose("errno=0\n"); }, "truncated"},
    {"NoErrno", [] { return reply("listen_port=51820\n\n"); }, "no errno"},
    {"GarbageLine", [] { return reply("listen_port=1\nhello world\nerrno=0\n\n"); }, "malformed line"},
    {"EmptyKey", [] { return reply("=5\nerrno=0\n\n"); }, "malformed line"},
    {"DataAfterErrno", [] { return reply("errno=0\nlisten_port=1\n\n"); }, "after errno"},
    {"ShortKey", [] { return reply("public_key=abcd\nerrno=0\n\n"); }, "invalid public_key"},
    {"NonHexKey", [] { return reply("private_key=" + std::string(64, 'g') + "\nerrno=0\n\n"); }, "invalid private_key"},
    {"PeerKeyFirst", [] { return reply("rx_bytes=5\nerrno=0\n\n"); }, "before any public_key"},
    {"DeviceKeyInPeer", [] { return reply(peer("listen_port=5\nerrno=0\n\n")); }, "inside a peer"},
    {"PortOutOfRange", [] { return reply("listen_port=70000\nerrno=0\n\n"); }, "invalid listen_port"},
    {"SignedNumber", [] { return reply(peer("rx_bytes=-1\nerrno=0\n\n")); }, "invalid rx_bytes"},
    {"CounterOverflow", [] { return reply(peer("tx_bytes=18446744073709551616\nerrno=0\n\n")); }, "invalid tx_bytes"},
    {"NanosecondsOutOfRange", [] { return reply(peer("last_handshake_time_nsec=1000000000\nerrno=0\n\n")); },
     "invalid last_handshake_time_nsec"},
    {"HandshakeFarFuture", [] { return reply(peer("last_handshake_time_sec=99999999999\nerrno=0\n\n")); },
     "invalid last_handshake_time_sec"},
    {"KeepaliveOutOfRange", [] { return reply(peer("persistent_keepalive_interval=65536\nerrno=0\n\n")); },
     "invalid persistent_keepalive_interval"},
    {"EndpointWithoutPort", [] { return reply(peer("endpoint=192.0.2.1\nerrno=0\n\n")); }, "invalid endpoint"},
    {"EndpointBadAddress", [] { return reply(peer("endpoint=192.0.2.300:1\nerrno=0\n\n")); }, "invalid endpoint"},
    {"EndpointBadV6", [] { return reply(peer("endpoint=[zz::1]:1\nerrno=0\n\n")); }, "invalid endpoint"},
    {"AllowedIPWithoutLength", [] { return reply(peer("allowed_ip=10.0.0.1\nerrno=0\n\n")); }, "invalid allowed_ip"},
    {"AllowedIPTooLong", [] { return reply(peer("allowed_ip=10.0.0.0/33\nerrno=0\n\n")); }, "invalid allowed_ip"},
    {"AllowedIPv6TooLong", [] { return reply(peer("allowed_ip=::/129\nerrno=0\n\n")); }, "invalid allowed_ip"},
    {"OtherProtocol", [] { return reply(peer("protocol_version=2\nerrno=0\n\n")); }, "protocol_version"},
    {"Oversized", flood, "larger than"},
    {"SilentServer", silent, "timed out"},
};

class BadGetReply : public ::testing::TestWithParam<BadReply> {};

TEST_P(BadGetReply, IsAClearError) {
  FakeUapi fake(GetParam().script());
  // The short timeout keeps the SilentServer case quick, as it has to run out in full.
  UapiBackend b(fake.settings(300ms));
  auto st = b.Device(fake.ifname());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find(GetParam().error), std::string::npos) << st.error().text();
  EXPECT_NE(st.error().text().find(fake.ifname()), std::string::npos) << "names the device: " << st.error().text();
  // A broken answer still means that the device exists; taking it for a missing one would hide the
  // fault from the caller.
  EXPECT_FALSE(isWgDeviceNotFound(st.error()));
}

INSTANTIATE_TEST_SUITE_P(Replies, BadGetReply, ::testing::ValuesIn(kBadGetReplies),
                         [](const auto& info) { return std::string(info.param.name); });

struct SetCase {
  const char* name;
  // Fields left alone keep their defaults, and the expected text shows them: replace_peers=true
  // appears in cases that never set replacePeers.
  WgDeviceConfig cfg;
  std::string request;
};

std::vector<SetCase> setCases() {
  // The hex forms of filledKey(0x11), filledKey(0x22) and filledKey(0x33), as used in the cases
  // below.
  const std::string k1 = std::string(64, '1'), k2 = std::string(64, '2'), k3 = std::string(64, '3');
  std::vector<SetCase> cases;
  {
    WgDeviceConfig c;
    c.privateKey = filledKey(0x11);
    c.listenPort = 51820;
    // Sent in decimal: 0x10 becomes fwmark=16.
    c.firewallMark = 0x10;
    WgPeerConfig p;
    p.publicKey = filledKey(0x22);
    p.presharedKey = filledKey(0x33);
    p.endpoint = WgEndpoint{*IPv4::parse("198.51.100.7"), 4500};
    p.persistentKeepalive = 5s;
    p.allowedIPs = {*IPv4Prefix::parse("100.64.0.1/32"), *IPv4Prefix::parse("10.0.0.0/8")};
    c.peers.push_back(p);
    WgPeerConfig q;
    q.publicKey = filledKey(0x33);
    // With this off and nothing else set, the second peer is a single public_key line, and its
    // existing settings stay as they are.
    q.replaceAllowedIPs = false;
    c.peers.push_back(q);
    cases.push_back({"FullDevice", c,
                     "set=1\nprivate_key=" + k1 +
                         "\nlisten_port=51820\nfwmark=16\nreplace_peers=true\n"
                         "public_key=" +
                         k2 + "\npreshared_key=" + k3 +
                         "\nendpoint=198.51.100.7:4500\npersistent_keepalive_interval=5\n"
                         "replace_allowed_ips=true\nallowed_ip=100.64.0.1/32\nallowed_ip=10.0.0.0/8\n"
                         "public_key=" +
                         k3 + "\n\n"});
  }
  {
    WgDeviceConfig c;
    // Turned off, the replace_peers line is missing altogether, so peers not named here are kept.
    c.replacePeers = false;
    WgPeerConfig p;
    p.publicKey = filledKey(0x22);
    p.remove = true;
    // The endpoint and the prefix are set on purpose: after remove=true none of it may appear in
    // the request.
    p.endpoint = WgEndpoint{*IPv4::parse("198.51.100.7"), 4500};
    p.allowedIPs = {*IPv4Prefix::parse("10.0.0.0/8")};
    c.peers.push_back(p);
    cases.push_back({"RemovedPeerCarriesNothingElse", c, "set=1\npublic_key=" + k2 + "\nremove=true\n\n"});
  }
  {
    WgDeviceConfig c;
    c.replacePeers = false;
    WgPeerConfig p;
    p.publicKey = filledKey(0x22);
    p.updateOnly = true;
    // Zero is a value to send and switches keepalive off; a peer that leaves the field empty gets
    // no such line. replace_allowed_ips=true is sent here without prefixes, which empties the
    // peer's list.
    p.persistentKeepalive = 0s;
    c.peers.push_back(p);
    cases.push_back({"UpdateOnlyAndKeepaliveOff", c,
                     "set=1\npublic_key=" + k2 +
                         "\nupdate_only=true\npersistent_keepalive_interval=0\nreplace_allowed_ips=true\n\n"});
  }
  {
    // replace_peers=true followed by no peer removes those the device has.
    WgDeviceConfig c;
    c.privateKey = filledKey(0x11);
    cases.push_back({"KeyOnlyDropsAllPeers", c, "set=1\nprivate_key=" + k1 + "\nreplace_peers=true\n\n"});
  }
  return cases;
}

void PrintTo(const SetCase& c, std::ostream* os) { *os << c.name; }

class SetRequest : public ::testing::TestWithParam<SetCase> {};

TEST_P(SetRequest, FollowsTheProtocolOrder) {
  FakeUapi fake(reply("errno=0\n\n"));
  UapiBackend b(fake.settings());
  auto s = b.ConfigureDevice(fake.ifname(), GetParam().cfg);
  ASSERT_TRUE(s) << s.error().text();
  // Compares the whole text, so the order of the lines and the closing blank line count as much as
  // the values.
  EXPECT_EQ(fake.request(), GetParam().request);
}

INSTANTIATE_TEST_SUITE_P(Configs, SetRequest, ::testing::ValuesIn(setCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A set is answered by an errno line alone. Even a valid device line before errno=0, fine in a
// dump, is an error here.
const BadReply kBadSetReplies[] = {
    {"ReportedErrno", [] { return reply("errno=22\n\n"); }, "errno=22"},
    {"ExtraLines", [] { return reply("listen_port=1\nerrno=0\n\n"); }, "unexpected reply"},
    {"Garbage", [] { return reply("whatever\n\n"); }, "unexpected reply"},
    {"NegatedErrno", [] { return reply("errno=-22\n\n"); }, "errno=-22 (Invalid argument)"},
    {"BadErrno", [] { return reply("errno=x\n\n"); }, "invalid errno"},
    {"BareMinus", [] { return reply("errno=-\n\n"); }, "invalid errno"},
    {"Closed", [] { return replyThenClose("errno=0\n"); }, "truncated"},
    {"SilentServer", silent, "timed out"},
};

class BadSetReply : public ::testing::TestWithParam<BadReply> {};

TEST_P(BadSetReply, IsAClearError) {
  FakeUapi fake(GetParam().script());
  UapiBackend b(fake.settings(300ms));
  WgDeviceConfig cfg;
  // Any valid setting would do, as the reply alone decides the outcome.
  cfg.listenPort = 1;
  auto s = b.ConfigureDevice(fake.ifname(), cfg);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find(GetParam().error), std::string::npos) << s.error().text();
  EXPECT_FALSE(isWgDeviceNotFound(s.error()));
}

INSTANTIATE_TEST_SUITE_P(Replies, BadSetReply, ::testing::ValuesIn(kBadSetReplies),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UapiBackend, RefusesValuesTheProtocolCannotCarry) {
  WgPeerConfig longKeepalive;
  // The interval is a 16-bit number of seconds, so 65535 is the largest that fits.
  longKeepalive.persistentKeepalive = 65536s;
  WgPeerConfig badPrefix;
  // Put together from its parts, so that a length of 33 reaches formatSet without going through
  // parse().
  badPrefix.allowedIPs = {IPv4Prefix{IPv4{0}, 33}};
  for (const auto& p : {longKeepalive, badPrefix}) {
    WgDeviceConfig cfg;
    cfg.peers = {p};
    // Formatting alone has to refuse these, before a socket comes into play.
    auto req = uapi::formatSet(cfg);
    EXPECT_FALSE(req) << *req;
  }
}

TEST(UapiBackend, MissingSocketIsDeviceNotFound) {
  testsupport::TempDir dir;
  UapiSettings s;
  // The folder exists but is empty, so the name itself is valid and only the socket file is
  // absent. Reading and configuring must both report it the same way.
  s.socketDir = dir.str();
  UapiBackend b(s);
  auto st = b.Device("wgnone");
  ASSERT_FALSE(st);
  EXPECT_TRUE(isWgDeviceNotFound(st.error())) << st.error().text();
  auto c = b.ConfigureDevice("wgnone", WgDeviceConfig{});
  ASSERT_FALSE(c);
  EXPECT_TRUE(isWgDeviceNotFound(c.error())) << c.error().text();
}

TEST(UapiBackend, StaleSocketIsDeviceNotFound) {
  // A socket file nobody listens on: what a crashed implementation leaves.
  testsupport::TempDir dir;
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::string path = dir.str() + "/wgstale.sock";
  std::memcpy(sa.sun_path, path.c_str(), path.size());
  // Bound but never listening: the file is there, yet a connect to it is refused. It must count as
  // not found, like a file that does not exist.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  UapiSettings s;
  s.socketDir = dir.str();
  UapiBackend b(s);
  auto st = b.Device("wgstale");
  ::close(fd);
  ASSERT_FALSE(st);
  EXPECT_TRUE(isWgDeviceNotFound(st.error())) << st.error().text();
}

TEST(UapiBackend, RejectsNamesThatAreNotInterfaceNames) {
  testsupport::TempDir dir;
  UapiSettings s;
  s.socketDir = dir.str();
  UapiBackend b(s);
  // The name becomes part of the socket's path, so a slash or dots could lead out of the folder.
  // As the folder is empty, a name let through would give a different error from the one expected.
  for (const char* name : {"", ".", "..", "../wg0", "a/b", "wg\n0"}) {
    auto st = b.Device(name);
    ASSERT_FALSE(st) << name;
    EXPECT_NE(st.error().text().find("invalid interface name"), std::string::npos) << st.error().text();
  }
}

TEST(UapiBackend, FailsAfterClose) {
  // No client will connect, so the short accept wait lets the thread give up after 300 ms, where
  // the default would hold request() for 5 seconds.
  FakeUapi fake(silent(), 300ms);
  UapiBackend b(fake.settings(300ms));
  ASSERT_TRUE(b.Close());
  auto st = b.Device(fake.ifname());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("closed"), std::string::npos) << st.error().text();
  EXPECT_EQ(fake.request(), "") << "no connection after close";
}

TEST(UapiKeys, HexRoundTripAndStrictness) {
  WgKey k{};
  // Gives 32 different bytes from 3 to 220 (31 * 7 + 3), so swapped bytes or digits would show.
  // The first two, 03 and 0a, also need their leading zero.
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 7 + 3);
  EXPECT_EQ(uapi::keyFromHex(uapi::toHex(k)), k);
  // Capital digits are accepted too.
  EXPECT_EQ(uapi::keyFromHex(std::string(64, 'F')), filledKey(0xff));
  EXPECT_FALSE(uapi::keyFromHex(std::string(63, 'a')));
  EXPECT_FALSE(uapi::keyFromHex(std::string(66, 'a')));
  // The length is right at 64, but one character is a space, which a lenient number parser would
  // skip.
  EXPECT_FALSE(uapi::keyFromHex(std::string(62, 'a') + " a"));
}

TEST(UapiKeys, PublicKeyIsX25519OfThePrivateKey) {
  auto pub = uapi::publicKeyOf(keyFromHexOrDie(kAlicePriv));
  ASSERT_TRUE(pub) << pub.error().text();
  // Checked against the published pair, so a key that is merely consistent with itself would not
  // pass.
  EXPECT_EQ(uapi::toHex(*pub), kAlicePub);
}

}  // namespace

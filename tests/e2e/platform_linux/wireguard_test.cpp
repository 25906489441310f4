// The user-space backend against real wireguard-go devices in network
// namespaces of the test's own; `wg show dump` is the independent reader.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "e2e/platform_linux/netns.h"
#include "platform/wg_uapi.h"
#include "support/requirements.h"

namespace {

using namespace platform;
using namespace std::chrono_literals;

// Drives the backend against live wireguard-go devices and checks the outcome from two sides: the
// backend's own read of the device, and the text `wg` prints inside the namespace. The fixture
// skips when tools or the tun device are missing, and startNode hands a test a namespace with a
// device whose configuration socket exists. Tests then build a configuration, apply it with
// ConfigureDevice and compare what the readers report. Keys are made at run time, so expected
// texts are derived from them with publicOf and b64.
WgKey randomPrivateKey() {
  WgKey k{};
  EXPECT_EQ(RAND_bytes(k.data(), static_cast<int>(k.size())), 1);
  // Curve25519 clamping, as `wg genkey` does, so the device reports it unchanged.
  k[0] &= 248;
  // Clears the top bit of the last byte and sets the one below it: 0xff becomes 0x7f, and 0x00
  // becomes 0x40.
  k[31] = static_cast<uint8_t>((k[31] & 127) | 64);
  return k;
}

WgKey publicOf(const WgKey& priv) {
  auto pub = uapi::publicKeyOf(priv);
  EXPECT_TRUE(pub);
  return pub.value_or(WgKey{});
}

// Gives the text form `wg` prints. EVP_EncodeBlock also writes a terminating NUL: a 32-byte key
// takes 44 characters plus that byte, which fits in 64, and the returned length leaves the NUL
// out.
std::string b64(const WgKey& k) {
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, k.data(), static_cast<int>(k.size()));
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

// Meant for literals: the parse result is dereferenced without a check, so the text must be a
// valid prefix. The address given to endpoint has the same precondition.
IPv4Prefix prefix(const char* s) { return *IPv4Prefix::parse(s); }
WgEndpoint endpoint(const char* addr, uint16_t port) { return {*IPv4::parse(addr), port}; }

// Empty pieces in the middle are kept, which holds the columns of a tab-separated line in place. A
// trailing separator adds no piece, so "a\n" gives one line, and empty input gives an empty
// vector.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string part;
  while (std::getline(ss, part, sep)) out.push_back(part);
  return out;
}

// `wg show <if> dump`, read back independently of the backend.
struct DumpPeer {
  std::string presharedKey, endpoint, keepalive;
  std::set<std::string> allowedIPs;
};
struct Dump {
  std::string privateKey, publicKey, listenPort, fwmark;
  std::map<std::string, DumpPeer> peers;  // by public key (the device's order is its own)
};

// Returns nothing when the command fails or a line has an unexpected number of fields, so a
// different layout stops the test at the caller's assertion instead of showing up as shifted
// values.
std::optional<Dump> wgDump(const e2e::Netns& ns, const std::string& ifname) {
  auto r = ns.exec({"wg", "show", ifname, "dump"});
  EXPECT_EQ(r.status, 0) << r.output;
  if (r.status != 0) return std::nullopt;
  auto lines = split(r.output, '\n');
  if (lines.empty()) return std::nullopt;
  Dump d;
  auto dev = split(lines[0], '\t');
  if (dev.size() != 4) return std::nullopt;
  d.privateKey = dev[0], d.publicKey = dev[1], d.listenPort = dev[2], d.fwmark = dev[3];
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    auto f = split(lines[i], '\t');
    if (f.size() != 8) return std::nullopt;
    // The columns are public key, preshared key, endpoint, allowed IPs, latest handshake, bytes
    // received, bytes sent and keepalive; the handshake and the counters are not kept.
    DumpPeer p{f[1], f[2], f[7], {}};
    // A peer without allowed IPs is printed as "(none)", which would otherwise land in the set as
    // if it were a prefix.
    if (f[3] != "(none)")
      for (auto& ip : split(f[3], ',')) p.allowedIPs.insert(ip);
    d.peers[f[0]] = p;
  }
  return d;
}

std::set<std::string> strs(const std::vector<IPv4Prefix>& v) {
  std::set<std::string> s;
  for (const auto& p : v) s.insert(p.str());
  return s;
}

// The pointer refers into st.peers, so st has to outlive it unchanged. Null means that no peer has
// this key.
const WgPeerState* findPeer(const WgDeviceState& st, const WgKey& pub) {
  for (const auto& p : st.peers)
    if (p.publicKey == pub) return &p;
  return nullptr;
}

class WireGuardGoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto why = e2e::missingPrerequisite({"ip", "wg", "wireguard-go", "ping"});
    if (!why.empty()) SKIP_UNPROVIDED("wireguard-go end-to-end tests skipped: " + why);
    if (!e2e::tunAvailable()) GTEST_SKIP() << "wireguard-go end-to-end tests skipped: /dev/net/tun is unavailable";
  }

  // A namespace with a running wireguard-go device, both removed at the end.
  struct Node {
    // Declared before wg so that it is destroyed after it: the process is ended first, then its
    // namespace is deleted.
    e2e::Netns ns;
    std::unique_ptr<e2e::WireGuardGo> wg;
  };
  // Uses EXPECT with early returns because gtest's ASSERT macros need a function returning void.
  // Callers therefore have to assert on the pointer.
  std::unique_ptr<Node> startNode() {
    auto n = std::make_unique<Node>();
    EXPECT_TRUE(n->ns.ok()) << n->ns.error();
    if (!n->ns.ok()) return nullptr;
    n->wg = std::make_unique<e2e::WireGuardGo>(n->ns, e2e::uniqueName("cvw"));
    EXPECT_TRUE(n->wg->waitReady()) << "wireguard-go did not come up: " << n->wg->log();
    // HasFailure covers the whole test so far, so an earlier failed EXPECT also gives null here.
    // Dropping n ends the process and removes the namespace.
    if (HasFailure()) return nullptr;
    return n;
  }

  // Called from the test's own network namespace: a device is reached through its socket file, and
  // file paths are not divided by network namespaces.
  UapiBackend backend;
};

TEST_F(WireGuardGoTest, UnknownDeviceIsNotFound) {
  auto st = backend.Device(e2e::uniqueName("cvnone"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(isWgDeviceNotFound(st.error())) << st.error().text();
}

TEST_F(WireGuardGoTest, ConfiguresKeyPeersEndpointsKeepalivesAndAllowedIPs) {
  auto node = startNode();
  ASSERT_TRUE(node);
  const auto& ifname = node->wg->ifname();

  const WgKey priv = randomPrivateKey();
  const WgKey p1 = publicOf(randomPrivateKey()), p2 = publicOf(randomPrivateKey());
  const WgKey psk = randomPrivateKey();
  WgDeviceConfig cfg;
  cfg.privateKey = priv;
  cfg.listenPort = 51820;
  cfg.firewallMark = 0x42;
  WgPeerConfig a;
  a.publicKey = p1;
  a.presharedKey = psk;
  a.endpoint = endpoint("192.0.2.10", 4500);
  a.persistentKeepalive = 25s;
  a.allowedIPs = {prefix("10.80.0.0/16"), prefix("10.81.1.1/32")};
  WgPeerConfig b;
  b.publicKey = p2;
  b.endpoint = endpoint("198.51.100.20", 51999);
  b.persistentKeepalive = 5s;
  b.allowedIPs = {prefix("10.82.0.1/32")};
  // The peers differ in each setting, and b has no preshared key, so a value carried over from one
  // peer to the next would show.
  cfg.peers = {a, b};
  ASSERT_TRUE(backend.ConfigureDevice(ifname, cfg));

  auto d = wgDump(node->ns, ifname);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->privateKey, b64(priv));
  EXPECT_EQ(d->publicKey, b64(publicOf(priv)));
  EXPECT_EQ(d->listenPort, "51820");
  EXPECT_EQ(d->fwmark, "0x42");
  ASSERT_EQ(d->peers.size(), 2u);
  ASSERT_TRUE(d->peers.contains(b64(p1)));
  ASSERT_TRUE(d->peers.contains(b64(p2)));
  // References into a std::map survive later lookups and insertions, so da stays usable beside db.
  // The contains checks come first because operator[] would add an empty peer for a missing key.
  const auto& da = d->peers[b64(p1)];
  EXPECT_EQ(da.presharedKey, b64(psk));
  EXPECT_EQ(da.endpoint, "192.0.2.10:4500");
  EXPECT_EQ(da.keepalive, "25");
  EXPECT_EQ(da.allowedIPs, (std::set<std::string>{"10.80.0.0/16", "10.81.1.1/32"}));
  const auto& db = d->peers[b64(p2)];
  EXPECT_EQ(db.presharedKey, "(none)");
  EXPECT_EQ(db.endpoint, "198.51.100.20:51999");
  EXPECT_EQ(db.keepalive, "5");
  EXPECT_EQ(db.allowedIPs, (std::set<std::string>{"10.82.0.1/32"}));

  // The backend reads back the same device.
  auto st = backend.Device(ifname);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->privateKey, priv);
  EXPECT_EQ(st->publicKey, publicOf(priv));
  EXPECT_EQ(st->listenPort, 51820);
  EXPECT_EQ(st->firewallMark, 0x42u);
  ASSERT_EQ(st->peers.size(), 2u);
  const auto* sa = findPeer(*st, p1);
  ASSERT_TRUE(sa);
  EXPECT_EQ(sa->presharedKey, psk);
  EXPECT_EQ(sa->endpoint, a.endpoint);
  EXPECT_EQ(sa->persistentKeepalive, 25s);
  EXPECT_EQ(strs(sa->allowedIPs), strs(a.allowedIPs));
  // The clock's epoch stands for "no handshake yet".
  EXPECT_EQ(sa->lastHandshake, std::chrono::system_clock::time_point{});
  const auto* sb = findPeer(*st, p2);
  ASSERT_TRUE(sb);
  // What the dump prints as "(none)" has to come back from the backend as an absent value, not as
  // a key of zeros.
  EXPECT_FALSE(sb->presharedKey);
  EXPECT_EQ(sb->endpoint, b.endpoint);
  EXPECT_EQ(sb->persistentKeepalive, 5s);
}

TEST_F(WireGuardGoTest, ReplaceRemoveAndUpdateOnlyAct) {
  auto node = startNode();
  ASSERT_TRUE(node);
  const auto& ifname = node->wg->ifname();
  const WgKey p1 = publicOf(randomPrivateKey()), p2 = publicOf(randomPrivateKey()), p3 = publicOf(randomPrivateKey()),
              p4 = publicOf(randomPrivateKey());
  auto peer = [](const WgKey& k, const char* allowed) {
    WgPeerConfig p;
    p.publicKey = k;
    p.allowedIPs = {prefix(allowed)};
    return p;
  };

  WgDeviceConfig first;
  first.privateKey = randomPrivateKey();
  first.peers = {peer(p1, "10.90.0.1/32"), peer(p2, "10.90.0.2/32")};
  ASSERT_TRUE(backend.ConfigureDevice(ifname, first));

  // Replace-peers: only the peers of the new configuration remain, and a
  // kept peer's allowed IPs are replaced.
  WgDeviceConfig second;
  // The device holds p1 and p2 here. replacePeers stays at its default and p2 alone is named, so
  // p1 has to go and p2 has to give up its single address for the new range.
  second.peers = {peer(p2, "10.91.0.0/24")};
  ASSERT_TRUE(backend.ConfigureDevice(ifname, second));
  auto d = wgDump(node->ns, ifname);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->peers.size(), 1u);
  EXPECT_EQ(d->peers[b64(p2)].allowedIPs, (std::set<std::string>{"10.91.0.0/24"}));

  // Without replace-peers: remove one, add one, and an update-only peer the
  // device does not have is not created.
  WgDeviceConfig third;
  third.replacePeers = false;
  WgPeerConfig removeP2;
  removeP2.publicKey = p2;
  removeP2.remove = true;
  WgPeerConfig onlyUpdate = peer(p4, "10.94.0.1/32");
  onlyUpdate.updateOnly = true;
  // Starting from p2 alone, the removal empties the list, p3 is added and p4 is passed over, which
  // leaves p3 as the one peer.
  third.peers = {removeP2, peer(p3, "10.93.0.0/24"), onlyUpdate};
  ASSERT_TRUE(backend.ConfigureDevice(ifname, third));
  // Appending allowed IPs to an existing peer.
  WgDeviceConfig fourth;
  fourth.replacePeers = false;
  WgPeerConfig addAllowed = peer(p3, "10.95.0.1/32");
  // Left at its default, this would replace the prefix p3 got in the step before, as happened to
  // p2 above; the dump below expects both.
  addAllowed.replaceAllowedIPs = false;
  fourth.peers = {addAllowed};
  ASSERT_TRUE(backend.ConfigureDevice(ifname, fourth));

  d = wgDump(node->ns, ifname);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->peers.size(), 1u);
  ASSERT_TRUE(d->peers.contains(b64(p3)));
  EXPECT_EQ(d->peers[b64(p3)].allowedIPs, (std::set<std::string>{"10.93.0.0/24", "10.95.0.1/32"}));

  auto st = backend.Device(ifname);
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_EQ(st->peers.size(), 1u);
  EXPECT_EQ(st->peers[0].publicKey, p3);
  EXPECT_EQ(strs(st->peers[0].allowedIPs), (std::set<std::string>{"10.93.0.0/24", "10.95.0.1/32"}));
}

TEST_F(WireGuardGoTest, RejectedConfigurationReportsTheDevicesErrno) {
  auto node = startNode();
  ASSERT_TRUE(node);
  // Two devices cannot share a port: a second device, up in the same
  // namespace, asked for the first one's port reports the failed bind.
  e2e::WireGuardGo other(node->ns, e2e::uniqueName("cvw"));
  ASSERT_TRUE(other.waitReady()) << other.log();
  // wireguard-go holds its UDP socket open while the interface is up. On a device that is down the
  // port would merely be stored, and no bind could fail.
  ASSERT_EQ(node->ns.ip({"link", "set", node->wg->ifname(), "up"}).status, 0);
  ASSERT_EQ(node->ns.ip({"link", "set", other.ifname(), "up"}).status, 0);
  WgDeviceConfig cfg;
  cfg.listenPort = 51830;
  ASSERT_TRUE(backend.ConfigureDevice(node->wg->ifname(), cfg));
  cfg.privateKey = randomPrivateKey();
  // cfg still carries the port the first device has taken. The error has to keep the system's own
  // text and must not be mistaken for a missing device.
  auto s = backend.ConfigureDevice(other.ifname(), cfg);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("Address already in use"), std::string::npos) << s.error().text();
  EXPECT_FALSE(isWgDeviceNotFound(s.error()));
}

TEST_F(WireGuardGoTest, HandshakeAndTrafficShowInTheDeviceState) {
  auto a = startNode();
  ASSERT_TRUE(a);
  auto b = startNode();
  ASSERT_TRUE(b);

  // The underlay: a veth pair joining the two namespaces only.
  ASSERT_EQ(a->ns.ip({"link", "add", "va", "type", "veth", "peer", "name", "vb", "netns", b->ns.name()}).status, 0);
  ASSERT_EQ(a->ns.ip({"addr", "add", "10.77.0.1/30", "dev", "va"}).status, 0);
  ASSERT_EQ(b->ns.ip({"addr", "add", "10.77.0.2/30", "dev", "vb"}).status, 0);
  ASSERT_EQ(a->ns.ip({"link", "set", "va", "up"}).status, 0);
  ASSERT_EQ(b->ns.ip({"link", "set", "vb", "up"}).status, 0);

  const WgKey ka = randomPrivateKey(), kb = randomPrivateKey();
  WgDeviceConfig ca;
  ca.privateKey = ka;
  ca.listenPort = 51820;
  WgPeerConfig pb;
  pb.publicKey = publicOf(kb);
  // The endpoint is b's underlay address, where encrypted packets are sent. allowedIPs holds its
  // tunnel address, which decides what traffic goes to this peer.
  pb.endpoint = endpoint("10.77.0.2", 51821);
  pb.allowedIPs = {prefix("10.77.1.2/32")};
  ca.peers = {pb};
  WgDeviceConfig cb;
  cb.privateKey = kb;
  cb.listenPort = 51821;
  WgPeerConfig pa;
  pa.publicKey = publicOf(ka);
  pa.allowedIPs = {prefix("10.77.1.1/32")};  // no endpoint: learnt from the handshake
  cb.peers = {pa};
  ASSERT_TRUE(backend.ConfigureDevice(a->wg->ifname(), ca));
  ASSERT_TRUE(backend.ConfigureDevice(b->wg->ifname(), cb));

  // The overlay.
  ASSERT_EQ(a->ns.ip({"addr", "add", "10.77.1.1/24", "dev", a->wg->ifname()}).status, 0);
  ASSERT_EQ(b->ns.ip({"addr", "add", "10.77.1.2/24", "dev", b->wg->ifname()}).status, 0);
  ASSERT_EQ(a->ns.ip({"link", "set", a->wg->ifname(), "up"}).status, 0);
  ASSERT_EQ(b->ns.ip({"link", "set", b->wg->ifname(), "up"}).status, 0);

  auto before = backend.Device(a->wg->ifname());
  ASSERT_TRUE(before) << before.error().text();
  ASSERT_EQ(before->peers.size(), 1u);
  EXPECT_EQ(before->peers[0].lastHandshake, std::chrono::system_clock::time_point{});
  EXPECT_EQ(before->peers[0].rxBytes, 0u);

  // The ping has to start from a, because b has no endpoint for its peer and could not open the
  // handshake. Status 0 means at least one reply came back, so a single lost packet does not fail
  // the test.
  auto ping = a->ns.exec({"ping", "-c", "3", "-i", "0.2", "-W", "3", "10.77.1.2"});
  ASSERT_EQ(ping.status, 0) << "no ping through the tunnel:\n" << ping.output << a->wg->log() << b->wg->log();

  auto first = backend.Device(a->wg->ifname());
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->peers.size(), 1u);
  // Refers into first, which stays alive for the comparison with second further down.
  const auto& p1 = first->peers[0];
  EXPECT_EQ(p1.publicKey, publicOf(kb));
  EXPECT_GT(p1.lastHandshake, std::chrono::system_clock::time_point{});
  EXPECT_GT(p1.rxBytes, 0u);
  EXPECT_GT(p1.txBytes, 0u);

  // The responder learnt the initiator's endpoint.
  auto other = backend.Device(b->wg->ifname());
  ASSERT_TRUE(other) << other.error().text();
  ASSERT_EQ(other->peers.size(), 1u);
  // WireGuard sends from its listen port, so b learns a's underlay address together with port
  // 51820.
  EXPECT_EQ(other->peers[0].endpoint, endpoint("10.77.0.1", 51820));
  EXPECT_GT(other->peers[0].lastHandshake, std::chrono::system_clock::time_point{});

  ping = a->ns.exec({"ping", "-c", "2", "-i", "0.2", "-W", "3", "10.77.1.2"});
  ASSERT_EQ(ping.status, 0) << ping.output;
  auto second = backend.Device(a->wg->ifname());
  ASSERT_TRUE(second) << second.error().text();
  ASSERT_EQ(second->peers.size(), 1u);
  EXPECT_GT(second->peers[0].rxBytes, p1.rxBytes);
  EXPECT_GT(second->peers[0].txBytes, p1.txBytes);

  // And `wg` agrees on the counters' direction: both non-zero.
  auto d = a->ns.exec({"wg", "show", a->wg->ifname(), "transfer"});
  ASSERT_EQ(d.status, 0) << d.output;
  auto f = split(split(d.output, '\n')[0], '\t');
  ASSERT_EQ(f.size(), 3u) << d.output;
  EXPECT_NE(f[1], "0");
  EXPECT_NE(f[2], "0");
}

}  // namespace

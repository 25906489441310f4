// Peers from access tiers, endpoint resolution, per-tier status and health.
#include <gtest/gtest.h>

#include <thread>

#include "crypto/base64.h"
#include "service/tunnel/manager.h"
#include "service/tunnel/wgclient.h"
#include "support/tempdir.h"

namespace {

using namespace service;
using namespace std::chrono_literals;
using platform::IPv4;

// Answers from a table; a name mapped to a delay answers after it.
class FakeResolver : public platform::Resolver {
 public:
  std::map<std::string, std::string> answers;
  std::map<std::string, std::chrono::milliseconds> delays;
  // The delay is served before the table is consulted, and a cancel during that wait ends the
  // lookup with an error at once. Table entries must be valid IPv4 text, because the parse result
  // is dereferenced unchecked.
  base::Result<std::vector<IPv4>> LookupIPv4(const std::string& host, base::Signal cancel) override {
    if (auto d = delays.find(host); d != delays.end())
      if (cancel.waitFor(d->second)) return base::fail("lookup " + host + ": operation was canceled");
    auto it = answers.find(host);
    if (it == answers.end()) return base::fail("lookup " + host + ": no such host");
    return std::vector<IPv4>{*IPv4::parse(it->second)};
  }
};

// A device whose state the test sets.
class FakeBackend : public platform::WgDeviceBackend {
 public:
  // Returned for whatever device name is asked, and changed by tests between queries.
  platform::WgDeviceState state;
  std::vector<platform::WgDeviceConfig> sent;
  base::Result<platform::WgDeviceState> Device(const std::string&) override { return state; }
  // Only records the configuration. It does not feed back into state, so a test that wants peers
  // to show up has to set them there itself.
  base::Status ConfigureDevice(const std::string&, const platform::WgDeviceConfig& c) override {
    sent.push_back(c);
    return {};
  }
  base::Status Close() override { return {}; }
};

// Base64 of 32 equal bytes, the length of a WireGuard key. peerState fills its public key from the
// same kind of seed, so peerState(1, ...) belongs to the tier made with key seed 1.
std::string key(uint8_t seed) { return crypto::base64Encode(std::string(32, static_cast<char>(seed))); }

// The CName matters most here: it is the name that gets resolved and also the key under which the
// endpoint table holds the result.
AccessTier tier(const std::string& cname, uint8_t keySeed, const std::string& tunnelIP) {
  AccessTier t;
  t.AccessTierID = "at-" + cname;
  t.CName = cname;
  t.SiteName = "site";
  t.UDPPortNumber = 51820;
  t.WireguardPublicKey = key(keySeed);
  t.TunnelIPAddress = tunnelIP;
  return t;
}

class PeersTest : public ::testing::Test {
 protected:
  // The fixture keeps its own typed pointers to the resolver and the backend after handing them
  // over, so tests can still change answers and counters.
  PeersTest() {
    host = std::make_shared<platform::Host>();
    host->paths = std::make_shared<platform::EnvPaths>(dir.str());
    resolver = std::make_shared<FakeResolver>();
    host->resolver = resolver;
    backend = std::make_shared<FakeBackend>();
    wg = std::make_shared<WgClient>(std::vector<platform::WgDeviceBackendPtr>{backend});
  }
  // The 300ms limit is kept far below the 5s delay used for a slow name, so that lookup is late by
  // a wide margin even on a loaded machine.
  std::pair<EndpointTable, base::Status> resolve(const std::vector<AccessTier>& tiers) {
    return deriveSTunnelEndPoints(resolver, tiers, 300ms, pool);
  }
  testsupport::TempDir dir;
  net::BlockingPool pool{2, 64};
  platform::HostPtr host;
  std::shared_ptr<FakeResolver> resolver;
  std::shared_ptr<FakeBackend> backend;
  std::shared_ptr<WgClient> wg;
  platform::WgDeviceConfig wgConfig;
};

// slow.example does have an answer in the table, so only its lateness can remove it, whereas
// nx.example fails outright. The status is still a success because one endpoint was found.
TEST_F(PeersTest, EndpointsResolveInParallelAndLateOnesAreDropped) {
  resolver->answers = {{"a.example", "192.0.2.1"}, {"slow.example", "192.0.2.3"}};
  resolver->delays = {{"slow.example", 5s}};
  auto [table, err] = resolve(
      {tier("a.example", 1, "10.0.0.1"), tier("nx.example", 2, "10.0.0.2"), tier("slow.example", 3, "10.0.0.3")});
  EXPECT_TRUE(err);
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table["a.example"].addr.str(), "192.0.2.1");
  EXPECT_EQ(table["a.example"].port, 51820);
}

// The status becomes an error only when the table ends up empty. Having no tiers at all is
// reported with a text of its own, as there is no lookup failure to pass on.
TEST_F(PeersTest, NoEndpointAtAllReportsTheLastFailure) {
  auto [table, err] = resolve({tier("nx.example", 2, "10.0.0.2")});
  EXPECT_TRUE(table.empty());
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "lookup nx.example: no such host");

  auto [none, noTiers] = resolve({});
  ASSERT_FALSE(noTiers);
  EXPECT_EQ(noTiers.error().text(), "no service tunnel access tiers");
}

TEST_F(PeersTest, PeerAllowedIPsKeepaliveAndErrors) {
  auto t = tier("a.example", 1, "10.0.0.1");
  t.CIDRs = std::vector<std::string>{"10.1.0.0/16"};
  t.PublicCIDRs = IncludeExclude{std::vector<std::string>{"198.51.100.0/24"}, std::vector<std::string>{"203.0.113.0/24"}};
  // Zero does not switch keepalives off: the peer is expected to get 5s.
  t.Keepalive = 0;
  platform::WgEndpoint ep{*IPv4::parse("192.0.2.1"), 51820};
  ASSERT_TRUE(addAccessTierToConfig(wgConfig, ep, t));
  // A reference into the peers vector. Adding another peer may reallocate the vector and leave it
  // dangling, so it is used only before the next calls that could add one.
  const auto& peer = wgConfig.peers.at(0);
  std::vector<std::string> ips;
  for (const auto& p : peer.allowedIPs) ips.push_back(p.str());
  EXPECT_EQ(ips, (std::vector<std::string>{"10.0.0.1/32", "10.1.0.0/16", "198.51.100.0/24"}));
  EXPECT_EQ(peer.persistentKeepalive, 5s);
  EXPECT_TRUE(peer.replaceAllowedIPs);
  EXPECT_EQ(crypto::wgKeyString(peer.publicKey), t.WireguardPublicKey);

  // Each row spoils one thing in an otherwise valid tier. The first puts a good CIDR before the
  // bad one, so a peer could already be half built when the error comes. In the second, cutting
  // four base64 characters leaves 29 bytes instead of 32.
  struct Bad {
    std::function<void(AccessTier&)> change;
    bool withEndpoint;
    std::string error;
  } bad[] = {
      {[](AccessTier& a) { a.CIDRs = std::vector<std::string>{"10.2.0.0/16", "10.3.0.0"}; }, true,
       "invalid CIDR address: 10.3.0.0"},
      {[](AccessTier& a) { a.WireguardPublicKey = key(1).substr(4); }, true, ""},
      {[](AccessTier&) {}, false, "endpoint is nil for access tier:a.example"},
  };
  for (const auto& b : bad) {
    auto t2 = tier("a.example", 1, "10.0.0.1");
    b.change(t2);
    auto r = addAccessTierToConfig(wgConfig, b.withEndpoint ? std::optional(ep) : std::nullopt, t2);
    ASSERT_FALSE(r);
    // An empty text means that the call must fail but its wording is left open.
    if (!b.error.empty()) {
      EXPECT_EQ(r.error().text(), b.error);
    }
  }
  EXPECT_EQ(wgConfig.peers.size(), 1u) << "failed tiers add no peer";
}

// Tiers are handled in order. a.example gets a peer, nx.example is skipped without an error as it
// is not in the table, and bad.example ends the run. b.example is resolved but never reached, and
// the peer already added is kept, not rolled back.
TEST_F(PeersTest, OnlyResolvedTiersGetPeersAndABadTierStopsTheRest) {
  EndUserServiceTunnelConfig cfg;
  auto bad = tier("bad.example", 3, "10.0.0.3");
  bad.CIDRs = std::vector<std::string>{"nonsense"};
  cfg.AccessTiers = std::vector<AccessTier>{tier("a.example", 1, "10.0.0.1"), tier("nx.example", 2, "10.0.0.2"), bad,
                                            tier("b.example", 4, "10.0.0.4")};
  EndpointTable table = {{"a.example", {*IPv4::parse("192.0.2.1"), 51820}},
                         {"bad.example", {*IPv4::parse("192.0.2.3"), 51820}},
                         {"b.example", {*IPv4::parse("192.0.2.4"), 51820}}};
  auto r = addAllAccessTiersToConfig(wgConfig, cfg, table);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid CIDR address: nonsense");
  ASSERT_EQ(wgConfig.peers.size(), 1u);
  EXPECT_EQ(crypto::wgKeyString(wgConfig.peers[0].publicKey), key(1));
}

// The handshake time is left at its default, which stands for a peer that has never completed one.
platform::WgPeerState peerState(uint8_t seed, uint64_t rx, uint64_t tx) {
  platform::WgPeerState p;
  p.publicKey.fill(seed);
  p.endpoint = platform::WgEndpoint{*IPv4::parse("192.0.2.9"), 51820};
  p.allowedIPs = {*platform::IPv4Prefix::parse("10.0.0.1/32"), *platform::IPv4Prefix::parse("10.1.0.0/16")};
  p.rxBytes = rx;
  p.txBytes = tx;
  return p;
}

// A tier counts as healthy only when its peer has both received and sent bytes. All tiers healthy
// gives Healthy, some gives PartiallyHealthy and none gives Unhealthy. In the fourth row each peer
// lacks one direction, so traffic summed over both peers does not help.
TEST_F(PeersTest, HealthFromCounters) {
  struct Case {
    std::vector<platform::WgPeerState> peers;
    std::string health;
  } cases[] = {
      {{peerState(1, 10, 20), peerState(2, 5, 5)}, "Healthy"},
      {{peerState(1, 10, 20), peerState(2, 0, 5)}, "PartiallyHealthy"},
      {{peerState(1, 10, 20)}, "PartiallyHealthy"},  // the second tier has no peer: unhealthy
      {{peerState(1, 0, 20), peerState(2, 5, 0)}, "Unhealthy"},
      {{}, "Unhealthy"},
  };
  auto cfg = std::make_shared<EndUserServiceTunnelConfig>();
  cfg->ServiceTunnelID = "st-9";
  auto t2 = tier("b.example", 2, "10.0.0.2");
  t2.CIDRs = std::vector<std::string>{"10.2.0.0/16", "10.3.0.0/16"};
  cfg->AccessTiers = std::vector<AccessTier>{tier("a.example", 1, "10.0.0.1"), t2};
  for (const auto& c : cases) {
    // The WgClient holds this same backend, so the next health query sees the new peers.
    backend->state.peers = c.peers;
    auto h = getServiceTunnelHealthStatus(*wg, "wg0", cfg.get());
    ASSERT_TRUE(h) << h.error().text();
    EXPECT_EQ(h->health, c.health);
    EXPECT_EQ(h->serviceTunnelID, "st-9");
    ASSERT_EQ(h->tiers.size(), 2u);
    // True for the rows with one peer or none. The single peer has seed 1 and so belongs to the
    // first tier, which leaves the second tier without one in both rows.
    if (c.peers.size() < 2) {
      // A tier without a peer shows its tunnel address and CIDRs.
      EXPECT_EQ(h->tiers[1].Endpoint, "10.0.0.2");
      EXPECT_EQ(h->tiers[1].AllowedIPs, "10.2.0.0/16,10.3.0.0/16");
      EXPECT_EQ(h->tiers[1].Healthy, false);
      EXPECT_EQ(h->tiers[1].LatestHandshake, "");
    }
  }
  backend->state.peers = {peerState(1, 10, 20)};
  auto h = getServiceTunnelHealthStatus(*wg, "wg0", cfg.get());
  EXPECT_EQ(h->tiers[0].Endpoint, "192.0.2.9:51820");
  EXPECT_EQ(h->tiers[0].AllowedIPs, "10.0.0.1/32,10.1.0.0/16");
  EXPECT_EQ(h->tiers[0].Transfer, "10 received, 20 sent");
  // A peer without a handshake shows the zero time, while a tier without any peer shows an empty
  // string.
  EXPECT_EQ(h->tiers[0].LatestHandshake, "0001-01-01 00:00:00 +0000 UTC");
}

TEST_F(PeersTest, StatusWithoutTunnelFails) {
  auto r = getAllTunnelStatus(*wg, "wg0", nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no end user tunnel config");
}

// A device-not-found answer makes the client try the next backend, for queries and for
// configuration alike. The counter in the local class shows that the first backend really was
// asked each time.
TEST(WgClient, AsksBackendsInOrderAndSkipsUnknownDevices) {
  class Unknown : public platform::WgDeviceBackend {
   public:
    int asked = 0;
    base::Result<platform::WgDeviceState> Device(const std::string&) override {
      ++asked;
      return base::fail(platform::kWgDeviceNotFound);
    }
    base::Status ConfigureDevice(const std::string&, const platform::WgDeviceConfig&) override {
      ++asked;
      return base::fail(platform::kWgDeviceNotFound);
    }
    base::Status Close() override { return base::fail("close failed"); }
  };
  auto first = std::make_shared<Unknown>();
  auto second = std::make_shared<FakeBackend>();
  second->state.listenPort = 4242;
  WgClient c({first, second});
  EXPECT_EQ(c.Device("wg0").value().listenPort, 4242);
  EXPECT_TRUE(c.ConfigureDevice("wg0", {}));
  // One Device call and one ConfigureDevice call. The client does not remember that this backend
  // failed before, so it is asked again.
  EXPECT_EQ(first->asked, 2);
  EXPECT_EQ(second->sent.size(), 1u);
  // One failing backend makes the whole Close fail, although the other one closes without error.
  EXPECT_FALSE(c.Close());

  // With no backend left to try, the not-found error has to reach the caller in a form that
  // isWgDeviceNotFound still recognises.
  WgClient none({first});
  auto d = none.Device("wg0");
  ASSERT_FALSE(d);
  EXPECT_TRUE(platform::isWgDeviceNotFound(d.error()));
}

}  // namespace

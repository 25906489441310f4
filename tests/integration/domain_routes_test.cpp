// Domain routes, exclude routes, the default gateway and trusted networks
// on the simulated PC: answers the DNS proxy relays become allowed IPs and
// routes, gateway changes move the exclude routes, and tear-down (or the
// next start after a crash) leaves the host as it was.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "crypto/base64.h"
#include "manager_harness.h"
#include "platform/winmodel/machine_file.h"
#include "service/hostdns/dns_manager.h"
#include "service/routing/exc_route_store.h"
#include "service/routing/fqdn_cache.h"
#include "service/tunnel/manager.h"
#include "service/tunnel/wgclient.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/tiers.h"

namespace {

using namespace simpc;
using namespace service;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

std::string key(uint8_t seed) { return testsupport::wgKey(seed); }

EnduserFacingAccessTierInfo tier(uint8_t seed, const std::string& tunnelIP, Strings include, Strings exclude) {
  auto t = testsupport::accessTier(seed, "192.0.2." + std::to_string(10 + seed), tunnelIP);
  t.CIDRs = Strings{"10.10." + std::to_string(seed) + ".0/24"};
  t.PublicDomains = IncludeExclude{include, exclude};
  return t;
}

EndUserServiceTunnelConfig tunnel(std::vector<EnduserFacingAccessTierInfo> tiers) {
  return testsupport::serviceTunnel("st-routes", std::move(tiers));
}

// Counts the device configurations the manager pushes.
class CountingBackend : public WgDeviceBackend {
 public:
  explicit CountingBackend(WgDeviceBackendPtr inner) : inner_(std::move(inner)) {}
  base::Result<WgDeviceState> Device(const std::string& n) override { return inner_->Device(n); }
  base::Status ConfigureDevice(const std::string& n, const WgDeviceConfig& cfg) override {
    ++configures;
    return inner_->ConfigureDevice(n, cfg);
  }
  base::Status Close() override { return inner_->Close(); }
  std::atomic<int> configures{0};

 private:
  WgDeviceBackendPtr inner_;
};

// The gateway watcher's timer, fired by the test.
struct TestTimer : DebounceTimer {
  std::mutex mu;
  std::function<void()> fn;
  void arm(std::chrono::milliseconds, std::function<void()> f) override {
    std::lock_guard lk(mu);
    fn = std::move(f);
  }
  void stop() override {
    std::lock_guard lk(mu);
    fn = nullptr;
  }
  bool fire() {
    std::function<void()> f;
    {
      std::lock_guard lk(mu);
      f = std::exchange(fn, nullptr);
    }
    if (f) f();
    return static_cast<bool>(f);
  }
};

class DomainRoutesTest : public ManagerTest {
 protected:
  DomainRoutesTest() { make(); }
  // The manager reads the timer and the clock below: it goes first.
  ~DomainRoutesTest() override {
    adapter.reset();
    pr.reset();
  }
  void make() {
    adapter.reset();
    pr.reset();
    auto deps = managerDeps();
    deps.wgClient = std::make_shared<WgClient>(std::vector<WgDeviceBackendPtr>{counter});
    deps.hostDns = hostDns;
    deps.gwEvents = gwEvents;
    deps.settings.gwTimer = [this] { return timer; };
    deps.settings.gatewayEchoWait = 10ms;
    deps.settings.cacheClock = [this] { return cacheNow.load(); };
    deps.settings.cacheCleanupEvery = 5ms;
    deps.settings.cacheCleanupTunnelUpWait = 5ms;
    deps.settings.cacheCleanupRetry = 5ms;
    startManager(std::move(deps));
  }
  SimAdapter wg() { return adapterRow(); }
  // The allowed IPs of the peer with this key, as texts.
  Strings allowed(uint8_t seed) {
    Strings out;
    for (const auto& p : wg().wgConfig.peers)
      if (crypto::wgKeyString(p.publicKey) == key(seed))
        for (const auto& a : p.allowedIPs) out.push_back(a.str());
    return out;
  }
  bool allows(uint8_t seed, const std::string& cidr) {
    auto a = allowed(seed);
    return std::find(a.begin(), a.end(), cidr) != a.end();
  }
  bool intoTunnel(const std::string& dest) { return hasRoute(dest, "10.200.0.100", wg().luid); }
  // On a physical interface, not the tunnel's (which may be gone).
  bool viaGateway(const std::string& dest, const std::string& gw = "192.168.1.1") {
    Luid tunnelLuid = sim->with([](SimMachine& m) {
      auto* a = m.adapterByName("wgt");
      return a ? a->luid : Luid{0};
    });
    for (const auto& r : routes())
      if (r.destination.str() == dest && r.nextHop.str() == gw && r.luid != tunnelLuid) return true;
    return false;
  }
  std::string hostState() {
    return sim->with([](SimMachine& live) {
      // Cache flushes are acts, not state a tear-down could undo.
      SimMachine m = live;
      m.dnsCacheFlushes = 0;
      return encodeMachine(m);
    });
  }
  std::string excRouteFile() { return host->paths->resolve(kExcRouteStorePath); }
  // The host's own DNS servers, as DHCP gave them to the Ethernet adapter.
  void hostDnsServers(const Strings& servers) {
    sim->with([&](SimMachine& m) {
      auto* eth = m.adapterByName("Ethernet");
      eth->dhcpDns.clear();
      for (const auto& s : servers) eth->dhcpDns.push_back(*IPv4::parse(s));
    });
  }
  // Another network, whose default route wins over the Ethernet's.
  void moveToWifi(const std::string& gatewayMac) {
    sim->with([&](SimMachine& m) {
      SimAdapter wifi;
      wifi.name = "Wi-Fi";
      wifi.ipv4Metric = 10;
      wifi.addresses = {*IPv4Prefix::parse("10.0.0.5/24")};
      // The same public DNS server on the new network.
      wifi.dhcpDns = {*IPv4::parse("8.8.8.8")};
      auto& a = m.addAdapter(wifi);
      m.addRoute(ForwardRow{a.luid, a.ifIndex, IPv4Prefix{IPv4{}, 0}, *IPv4::parse("10.0.0.1"), 0, IpProtoNetmgmt});
      m.arp.push_back(SimArpEntry{a.ifIndex, *IPv4::parse("10.0.0.1"), gatewayMac, true});
    });
  }
  void leaveWifi() {
    sim->with([](SimMachine& m) { m.removeAdapter(m.adapterByName("Wi-Fi")->luid); });
  }

  std::shared_ptr<CountingBackend> counter = std::make_shared<CountingBackend>(driverBackend(host->wgDriver));
  std::shared_ptr<dnsManager> hostDns = std::make_shared<dnsManager>(hostDnsDeps(host, NetshNew(host)));
  GWEventQueuePtr gwEvents = std::make_shared<GWEventQueue>(1);
  std::shared_ptr<TestTimer> timer = std::make_shared<TestTimer>();
  std::atomic<std::chrono::system_clock::time_point> cacheNow{
      std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))};
};

TEST_F(DomainRoutesTest, AnswersForIncludedDomainsBecomeAllowedIPsAndTunnelRoutes) {
  ASSERT_EQ(pr->SetupTunnels(tunnel({tier(1, "10.200.0.1", {"inc.test"}, {"exc.test"})})).ErrorCode, 0);
  pr->ProcessNewFqdnIPList("www.inc.test", {"203.0.113.7", "203.0.113.8"});
  EXPECT_TRUE(allows(1, "203.0.113.7/32"));
  EXPECT_TRUE(allows(1, "203.0.113.8/32"));
  EXPECT_TRUE(intoTunnel("203.0.113.7/32"));
  EXPECT_TRUE(intoTunnel("203.0.113.8/32"));

  // The same answer again changes nothing on the device.
  int before = counter->configures;
  pr->ProcessNewFqdnIPList("www.inc.test", {"203.0.113.7", "203.0.113.8"});
  EXPECT_EQ(counter->configures, before);

  // Excluded names go via the default gateway and into the exclude-route file first.
  pr->ProcessNewFqdnIPList("cdn.exc.test", {"198.51.100.20"});
  EXPECT_TRUE(viaGateway("198.51.100.20/32"));
  EXPECT_FALSE(allows(1, "198.51.100.20/32"));
  EXPECT_EQ(base::readFile(excRouteFile()).value_or(""), "198.51.100.20/32\n");

  // Names under no public domain change nothing.
  pr->ProcessNewFqdnIPList("www.other.test", {"192.0.2.99"});
  EXPECT_FALSE(allows(1, "192.0.2.99/32"));
  EXPECT_FALSE(viaGateway("192.0.2.99/32"));
}

TEST_F(DomainRoutesTest, ANameBothIncludedAndExcludedIsExcluded) {
  ASSERT_EQ(pr->SetupTunnels(tunnel({tier(1, "10.200.0.1", {"example.org"}, {"cdn.example.org"})})).ErrorCode, 0);
  pr->ProcessNewFqdnIPList("img.cdn.example.org", {"198.51.100.30"});
  EXPECT_TRUE(viaGateway("198.51.100.30/32"));
  EXPECT_FALSE(allows(1, "198.51.100.30/32"));
  EXPECT_FALSE(intoTunnel("198.51.100.30/32"));
}

TEST_F(DomainRoutesTest, TwoTiersWithTheSameIncludeDomainFeedTheLaterOnesPeer) {
  ASSERT_EQ(pr->SetupTunnels(tunnel({tier(1, "10.200.0.1", {"inc.test"}, {}), tier(2, "10.200.0.2", {"inc.test"}, {})}))
                .ErrorCode,
            0);
  pr->ProcessNewFqdnIPList("a.inc.test", {"203.0.113.9"});
  EXPECT_FALSE(allows(1, "203.0.113.9/32"));
  EXPECT_TRUE(allows(2, "203.0.113.9/32"));
}

TEST_F(DomainRoutesTest, AddressesLearntBeforeSetUpTakeEffectAtSetUp) {
  auto cfg = tunnel({tier(1, "10.200.0.1", {"example.org"}, {"exc.test"}), tier(2, "10.200.0.2", {}, {})});
  ASSERT_EQ(pr->SetupTunnels(cfg).ErrorCode, 0);
  pr->ProcessNewFqdnIPList("a.example.org", {"203.0.113.1", "203.0.113.2"});
  pr->ProcessNewFqdnIPList("x.exc.test", {"198.51.100.1"});
  pr->DeleteTunnels();
  EXPECT_FALSE(allows(1, "203.0.113.1/32"));
  EXPECT_FALSE(viaGateway("198.51.100.1/32"));

  int before = counter->configures;
  ASSERT_EQ(pr->SetupTunnels(cfg).ErrorCode, 0);
  EXPECT_EQ(allowed(1), (Strings{"10.200.0.1/32", "10.10.1.0/24", "203.0.113.1/32", "203.0.113.2/32"}));
  EXPECT_EQ(allowed(2), (Strings{"10.200.0.2/32", "10.10.2.0/24"}));  // no public include domain: unchanged
  // The peers, then the cache's addresses in one more push.
  EXPECT_EQ(counter->configures - before, 2);
  EXPECT_TRUE(intoTunnel("203.0.113.1/32"));
  EXPECT_TRUE(intoTunnel("203.0.113.2/32"));
  EXPECT_TRUE(viaGateway("198.51.100.1/32"));
}

// Domain keys of an earlier tunnel configuration never match under a new
// one, whatever public domains the new one lists.
TEST_F(DomainRoutesTest, ExcludeDomainsOfAnEarlierConfigurationNoLongerMatch) {
  struct Case {
    const char* name;
    Strings include;  // the new configuration's public include domains
    bool allowed;     // the name's address becomes an allowed IP of the new peer
  } cases[] = {
      {"no public domains now", {}, false},
      {"now an included domain", {"exc.test"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(pr->SetupTunnels(tunnel({tier(1, "10.200.0.1", {}, {"exc.test"})})).ErrorCode, 0);
    pr->ProcessNewFqdnIPList("a.exc.test", {"198.51.100.40"});
    ASSERT_TRUE(viaGateway("198.51.100.40/32"));
    pr->DeleteTunnels();

    ASSERT_EQ(pr->SetupTunnels(tunnel({tier(2, "10.200.0.2", c.include, {})})).ErrorCode, 0);
    pr->ProcessNewFqdnIPList("b.exc.test", {"198.51.100.41"});
    EXPECT_FALSE(viaGateway("198.51.100.41/32"));
    EXPECT_FALSE(std::filesystem::exists(excRouteFile()));
    EXPECT_EQ(allows(2, "198.51.100.41/32"), c.allowed);
    EXPECT_EQ(intoTunnel("198.51.100.41/32"), c.allowed);
    pr->DeleteTunnels();
  }
}

// A device update that fails while addresses are learnt is made good by the
// next update, or by the next answer for a routed name even when it brings
// nothing new: the device never silently lacks addresses the manager
// counts as applied.
TEST_F(DomainRoutesTest, AFailedDeviceUpdateIsMadeGoodByTheNextAnswer) {
  ASSERT_EQ(pr->SetupTunnels(tunnel({tier(1, "10.200.0.1", {"inc.test"}, {})})).ErrorCode, 0);
  struct Case {
    const char* name;
    std::string failing;  // learnt while the device refuses its update
    std::string next;     // the answer after that
    std::string nextIP;
  } cases[] = {
      {"the same answer again", "203.0.113.50", "a.inc.test", "203.0.113.50"},
      {"another name's new address", "203.0.113.51", "b.inc.test", "203.0.113.52"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim->injectFault("wg.SetConfiguration", "The device is not ready.");
    pr->ProcessNewFqdnIPList("a.inc.test", {c.failing});
    ASSERT_FALSE(allows(1, c.failing + "/32")) << "the injected failure did not happen";
    EXPECT_TRUE(intoTunnel(c.failing + "/32"));

    pr->ProcessNewFqdnIPList(c.next, {c.nextIP});
    EXPECT_TRUE(allows(1, c.failing + "/32"));
    EXPECT_TRUE(allows(1, c.nextIP + "/32"));
  }
  // Still one entry per address.
  auto a = allowed(1);
  EXPECT_EQ(std::set<std::string>(a.begin(), a.end()).size(), a.size());
}

// Addresses learnt under one configuration and applied after another has
// replaced it are matched against the one in force.
TEST_F(DomainRoutesTest, AddressesLearntUnderAReplacedTunnelMeetTheCurrentOne) {
  struct Case {
    const char* name;
    std::string learnt;  // the name answered while the first tunnel was up
    std::string ip;
    Strings include, exclude;  // the second tunnel's public domains
    bool allowed, excluded;
  } cases[] = {
      {"included under both", "www.inc.test", "203.0.113.60", {"inc.test"}, {}, true, false},
      {"excluded under both", "www.exc.test", "198.51.100.60", {}, {"exc.test"}, false, true},
      {"not in the second", "www.inc.test", "203.0.113.61", {"other.test"}, {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(pr->SetupTunnels(tunnel({tier(1, "10.200.0.1", {"inc.test"}, {"exc.test"})})).ErrorCode, 0);
    // Answered on the proxy's I/O thread; the rest of the work waits for
    // the manager, which the second set-up takes first.
    auto work = pr->TryProcessNewFqdnIPList(c.learnt, {c.ip});
    ASSERT_TRUE(work);
    // The first tunnel's tear-down empties a cache that old.
    cacheNow = cacheNow.load() + 9h;
    ASSERT_EQ(pr->SetupTunnels(tunnel({tier(2, "10.200.0.2", c.include, c.exclude)})).ErrorCode, 0);
    bool resumed = false;
    work([&] { resumed = true; });
    EXPECT_TRUE(resumed);
    EXPECT_EQ(allows(2, c.ip + "/32"), c.allowed);
    EXPECT_EQ(intoTunnel(c.ip + "/32"), c.allowed);
    EXPECT_EQ(viaGateway(c.ip + "/32"), c.excluded);
    pr->DeleteTunnels();
    EXPECT_FALSE(viaGateway(c.ip + "/32"));
  }
}

TEST_F(DomainRoutesTest, TearDownRemovesEveryRouteAndTheExcludeRouteFile) {
  std::string before = hostState();
  auto t = tier(1, "10.200.0.1", {"inc.test"}, {"exc.test"});
  t.PublicCIDRs = IncludeExclude{Strings{"198.18.0.0/16"}, Strings{"198.19.0.0/16"}};
  ASSERT_EQ(pr->SetupTunnels(tunnel({t})).ErrorCode, 0);
  EXPECT_TRUE(intoTunnel("198.18.0.0/16"));
  EXPECT_TRUE(viaGateway("198.19.0.0/16"));
  EXPECT_TRUE(std::filesystem::exists(excRouteFile()));
  pr->ProcessNewFqdnIPList("www.inc.test", {"203.0.113.7"});
  pr->ProcessNewFqdnIPList("www.exc.test", {"198.51.100.7"});
  ASSERT_TRUE(viaGateway("198.51.100.7/32"));

  pr->DeleteTunnels();
  EXPECT_EQ(hostState(), before);
  EXPECT_FALSE(std::filesystem::exists(excRouteFile()));
  EXPECT_FALSE(std::filesystem::exists(host->paths->resolve(kHostChangesPath)));
}

TEST_F(DomainRoutesTest, TearDownWithoutDomainsOrExclusionsLeavesAnExcludeRouteFileAlone) {
  ASSERT_TRUE(base::writeFileAtomic(excRouteFile(), "198.51.100.1/32\n", 0644));
  ASSERT_EQ(pr->SetupTunnels(tunnel({tier(1, "10.200.0.1", {}, {})})).ErrorCode, 0);
  pr->DeleteTunnels();
  EXPECT_EQ(base::readFile(excRouteFile()).value_or(""), "198.51.100.1/32\n");
}

// A burst of answers while the manager is busy is applied with one device update.
TEST_F(DomainRoutesTest, ABurstOfNewAddressesIsOnePeerUpdate) {
  ASSERT_EQ(pr->SetupTunnels(tunnel({tier(1, "10.200.0.1", {"inc.test"}, {})})).ErrorCode, 0);
  int before = counter->configures;
  std::vector<std::thread> posts;
  pr->withLockForTest([&] {
    for (int i = 0; i < 20; ++i)
      posts.emplace_back([&, i] { pr->ProcessNewFqdnIPList(fmt::format("n{}.inc.test", i), {fmt::format("203.0.113.{}", i)}); });
    // All queue: the first waits for this lock, the others for the first.
    EXPECT_TRUE(testsupport::eventually([&] { return pr->pendingLearntForTest() >= 20; }));
  });
  for (auto& t : posts) t.join();
  EXPECT_EQ(counter->configures - before, 1);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(intoTunnel(fmt::format("203.0.113.{}/32", i))) << i;
  EXPECT_EQ(allowed(1).size(), 2u + 20u);
}

TEST_F(DomainRoutesTest, KnownAddressesNeverWaitForTheManager) {
  ASSERT_EQ(pr->SetupTunnels(tunnel({tier(1, "10.200.0.1", {"inc.test"}, {"exc.test"})})).ErrorCode, 0);
  pr->ProcessNewFqdnIPList("www.inc.test", {"203.0.113.7"});
  pr->ProcessNewFqdnIPList("www.exc.test", {"198.51.100.7"});
  // With the manager's lock held elsewhere, answers already known return.
  pr->withLockForTest([&] {
    pr->ProcessNewFqdnIPList("www.inc.test", {"203.0.113.7"});
    pr->ProcessNewFqdnIPList("www.exc.test", {"198.51.100.7"});
    pr->ProcessNewFqdnIPList("www.unrelated.test", {"192.0.2.1"});
    EXPECT_EQ(pr->pendingLearntForTest(), 0u);
  });
}

TEST_F(DomainRoutesTest, TenThousandLearntAddressesSetUpAndTearDownCompletely) {
  std::string before = hostState();
  auto cfg = tunnel({tier(1, "10.200.0.1", {"inc.test"}, {})});
  auto cache = pr->fqdnCacheForTest();
  cache->PruneFqdnCache(items(cfg.AccessTiers));
  for (int i = 0; i < 10000; ++i)
    (void)cache->UpdateIncDomainCache(fmt::format("n{}.inc.test", i),
                                      {fmt::format("100.64.{}.{}", i / 256, i % 256)}, false);
  ASSERT_EQ(pr->SetupTunnels(cfg).ErrorCode, 0);
  EXPECT_EQ(allowed(1).size(), 10002u);
  EXPECT_TRUE(intoTunnel("100.64.0.0/32"));
  EXPECT_TRUE(intoTunnel("100.64.39.15/32"));
  pr->DeleteTunnels();
  EXPECT_EQ(hostState(), before);
  // Tear-down empties a cache that large.
  EXPECT_TRUE(cache->GetIncDomainsAndIPList().empty());
}

// Killed with an excluded-domain route in place: the next start removes the
// route and the file, and nothing else.
TEST_F(DomainRoutesTest, TheNextStartReplaysTheExcludeRouteFile) {
  auto physicalRoutes = [&] {
    Luid eth = ethernetLuid();
    std::vector<std::string> out;
    for (const auto& r : routes())
      if (r.luid == eth) out.push_back(r.destination.str() + " via " + r.nextHop.str());
    return out;
  };
  const auto before = physicalRoutes();
  ASSERT_EQ(pr->SetupTunnels(tunnel({tier(1, "10.200.0.1", {}, {"exc.test"})})).ErrorCode, 0);
  pr->ProcessNewFqdnIPList("www.exc.test", {"198.51.100.7", "198.51.100.8"});
  ASSERT_TRUE(viaGateway("198.51.100.7/32"));
  pr.reset();  // no tear-down
  adapter.reset();
  ASSERT_TRUE(std::filesystem::exists(excRouteFile()));
  ASSERT_TRUE(viaGateway("198.51.100.7/32"));

  make();
  pr->DelFromExcRouteStore();
  EXPECT_FALSE(viaGateway("198.51.100.7/32"));
  EXPECT_FALSE(viaGateway("198.51.100.8/32"));
  EXPECT_FALSE(std::filesystem::exists(excRouteFile()));
  EXPECT_FALSE(std::filesystem::exists(host->paths->resolve(kHostChangesPath)));
  EXPECT_EQ(physicalRoutes(), before);
}

// Killed with excluded-domain routes in place and a record damaged since:
// the routes the record lost still go, as the file lists them.
TEST_F(DomainRoutesTest, TheExcludeRouteFileRemovesWhatADamagedRecordLost) {
  ASSERT_EQ(pr->SetupTunnels(tunnel({tier(1, "10.200.0.1", {}, {"exc.test"})})).ErrorCode, 0);
  pr->ProcessNewFqdnIPList("www.exc.test", {"198.51.100.7", "198.51.100.8"});
  ASSERT_TRUE(viaGateway("198.51.100.7/32"));
  pr.reset();  // no tear-down
  adapter.reset();
  // The record loses its exclude-route lines to damage.
  const std::string recordPath = host->paths->resolve(kHostChangesPath);
  std::string kept;
  std::istringstream lines(base::readFile(recordPath).value_or(""));
  for (std::string line; std::getline(lines, line);)
    kept += line.find("\"exclude routes\"") == std::string::npos ? line + "\n" : std::string("{\"scope\":\n");
  ASSERT_TRUE(base::writeFileAtomic(recordPath, kept, 0600));

  make();
  pr->DelFromExcRouteStore();
  EXPECT_FALSE(viaGateway("198.51.100.7/32"));
  EXPECT_FALSE(viaGateway("198.51.100.8/32"));
  EXPECT_FALSE(std::filesystem::exists(excRouteFile()));
}

// A route the user made to an excluded address is not the service's to remove.
TEST_F(DomainRoutesTest, TheHostsOwnRouteToAnExcludedAddressStays) {
  Luid eth = ethernetLuid();
  sim->with([&](SimMachine& m) {
    m.addRoute(ForwardRow{eth, 4, *IPv4Prefix::parse("198.51.100.7/32"), *IPv4::parse("192.168.1.1"), 1, IpProtoNetmgmt});
  });
  ASSERT_EQ(pr->SetupTunnels(tunnel({tier(1, "10.200.0.1", {}, {"exc.test"})})).ErrorCode, 0);
  pr->ProcessNewFqdnIPList("www.exc.test", {"198.51.100.7"});
  pr->DeleteTunnels();
  EXPECT_TRUE(hasRoute("198.51.100.7/32", "192.168.1.1", eth));
}

TEST_F(DomainRoutesTest, DefaultExcludeRoutesKeepTheHostsDnsServersOutsideTheTunnel) {
  hostDnsServers({"192.168.1.53", "8.8.8.8", "127.0.0.1"});
  std::string before = hostState();
  ASSERT_EQ(pr->SetupTunnels(tunnel({tier(1, "10.200.0.1", {}, {})})).ErrorCode, 0);
  Luid eth = ethernetLuid();
  EXPECT_TRUE(hasRoute("192.168.1.53/32", "192.168.1.23", eth));  // on-link: the interface's own address
  EXPECT_TRUE(hasRoute("8.8.8.8/32", "192.168.1.1", eth));
  pr->DeleteTunnels();
  EXPECT_EQ(hostState(), before);
}

TEST_F(DomainRoutesTest, WithDnsFilteringTheBlockPageIsRoutedViaTheGateway) {
  BaseConfig base;
  base.IsDnsfilterEnabled = true;
  base.ExternalDeviceID = "dev-1";
  base.Nameservers = Strings{"127.0.0.9"};
  pr->adoptBaseConfigForTest(base);
  std::string before = hostState();
  ASSERT_EQ(pr->SetupTunnels(tunnel({tier(1, "10.200.0.1", {}, {})})).ErrorCode, 0);
  for (const auto& ip : pr->settings().dnsFilterBlockPageIPs) EXPECT_TRUE(viaGateway(ip + "/32")) << ip;
  pr->DeleteTunnels();
  EXPECT_EQ(hostState(), before);
}

TEST_F(DomainRoutesTest, AGatewayChangeMovesEveryExcludeRoute) {
  hostDnsServers({"8.8.8.8"});
  auto t = tier(1, "10.200.0.1", {}, {"exc.test"});
  t.PublicCIDRs = IncludeExclude{std::nullopt, Strings{"198.19.0.0/16"}};
  ASSERT_EQ(pr->SetupTunnels(tunnel({t})).ErrorCode, 0);
  pr->ProcessNewFqdnIPList("www.exc.test", {"198.51.100.7"});
  ASSERT_TRUE(viaGateway("198.19.0.0/16"));
  ASSERT_TRUE(viaGateway("8.8.8.8/32"));

  testsupport::LogCapture logs;
  moveToWifi("11-22-33-44-55-66");
  // The watcher's notifications (the new default route) end in one event.
  sim->waitNotificationsDeliveredForTest();
  ASSERT_TRUE(timer->fire());
  auto ev = gwEvents->pop();
  ASSERT_TRUE(ev);
  pr->ProcessGWChangeEvent(*ev);
  for (const char* dest : {"198.19.0.0/16", "198.51.100.7/32", "8.8.8.8/32"}) {
    EXPECT_TRUE(viaGateway(dest, "10.0.0.1")) << dest;
    EXPECT_FALSE(viaGateway(dest, "192.168.1.1")) << dest;
  }
  // The same gateway again: nothing to do.
  pr->ProcessGWChangeEvent(GWInfo{});
  ASSERT_TRUE(logs.sync());
  int repoints = 0;
  for (const auto& l : logs.lines()) repoints += l.find("[GW event]: process gateway change for exclude routes") != std::string::npos;
  EXPECT_EQ(repoints, 1);
  EXPECT_TRUE(logs.contains("[Gateway event]: skip exclude route updation, default route did not change"));

  pr->DeleteTunnels();
  for (const char* dest : {"198.19.0.0/16", "198.51.100.7/32", "8.8.8.8/32"}) EXPECT_FALSE(viaGateway(dest, "10.0.0.1"));
}

TEST_F(DomainRoutesTest, ABurstOfTwentyNotificationsIsOneGatewayEvent) {
  ASSERT_EQ(pr->SetupTunnels(tunnel({tier(1, "10.200.0.1", {}, {})})).ErrorCode, 0);
  ASSERT_TRUE(pr->gatewayWatcherRunningForTest());
  RouteChange change;
  change.type = NotificationType::Parameter;
  for (int i = 0; i < 20; ++i) sim->fireRouteChangeForTest(change);
  sim->waitNotificationsDeliveredForTest();
  ASSERT_TRUE(timer->fire());
  EXPECT_FALSE(timer->fire());
  EXPECT_EQ(gwEvents->size(), 1u);
  pr->CleanupConfigs();
  EXPECT_FALSE(pr->gatewayWatcherRunningForTest());
}

class TrustedNetworkTest : public DomainRoutesTest {
 protected:
  void trust(Strings macs) {
    BaseConfig base;
    base.TrustedNetworksConfig = TrustedNetworksConfig{};
    base.TrustedNetworksConfig->MacAddresses = std::move(macs);
    base.TrustedNetworksConfig->DisableServiceTunnel = true;
    auto r = pr->HandleBaseConfig(base);
    ASSERT_EQ(r.ErrorCode, 0) << r.ErrorDescription;
  }
  bool tunnelUp() { return pr->HandleTunnelStatus().Status == "Configured"; }
};

TEST_F(TrustedNetworkTest, TheAlwaysOnTunnelStaysDownInsideATrustedNetworkAndReturnsOutside) {
  // The office router is the Wi-Fi's gateway; the home router is not trusted.
  trust({"not-a-mac", "11-22-33-44-55-66"});
  auto cfg = tunnel({tier(1, "10.200.0.1", {}, {}), tier(2, "10.200.0.2", {}, {})});
  ASSERT_EQ(pr->SetupTunnels(cfg).ErrorCode, 0);
  auto peers = [&] {
    Strings out;
    for (const auto& p : wg().wgConfig.peers) out.push_back(crypto::wgKeyString(p.publicKey));
    return out;
  };
  const Strings upPeers = peers();
  ASSERT_EQ(upPeers, (Strings{key(1), key(2)}));

  moveToWifi("11-22-33-44-55-66");
  pr->ProcessGWChangeEvent(GWInfo{});
  EXPECT_FALSE(tunnelUp());
  EXPECT_TRUE(peers().empty());
  EXPECT_TRUE(std::filesystem::exists(pr->alwaysOnFilePath()));

  // A configuration received inside the trusted network is kept, not brought up.
  auto r = pr->SetupTunnels(cfg);
  EXPECT_EQ(r.ErrorCode, ErrCodeTrustedNetworkDetected);
  EXPECT_EQ(r.ErrorDescription, "detected trusted network, skip tunnel configuration");
  EXPECT_FALSE(tunnelUp());

  leaveWifi();
  pr->ProcessGWChangeEvent(GWInfo{});
  EXPECT_TRUE(tunnelUp());
  EXPECT_EQ(peers(), upPeers);
}

TEST_F(TrustedNetworkTest, AGatewayMissingFromTheArpTableFailsTheSetUp) {
  trust({"11:22:33:44:55:66"});
  sim->with([](SimMachine& m) { m.arp.clear(); });
  auto r = pr->SetupTunnels(tunnel({tier(1, "10.200.0.1", {}, {})}));
  EXPECT_EQ(r.ErrorCode, ErrCodeTrustedNetworkCheck);
  EXPECT_EQ(r.ErrorDescription,
            "failed while checking for trusted network for service tunnel failed to find the mac address for the "
            "ip:192.168.1.1");
  EXPECT_FALSE(tunnelUp());
}

// With filtering on, an always-on set-up on a gateway the manager has not
// seen makes the next gateway event do the full processing.
TEST_F(TrustedNetworkTest, ASetUpOnANewGatewayWithFilteringMarksTheNextDnsEventSkipped) {
  BaseConfig base;
  base.IsDnsfilterEnabled = true;
  base.ExternalDeviceID = "dev-1";
  base.Nameservers = Strings{"127.0.0.9"};
  base.TrustedNetworksConfig = TrustedNetworksConfig{};
  base.TrustedNetworksConfig->MacAddresses = Strings{"11-22-33-44-55-66"};
  base.TrustedNetworksConfig->DisableServiceTunnel = true;
  pr->adoptBaseConfigForTest(base);
  ASSERT_FALSE(hostDns->GetDnsEventSkipped());
  ASSERT_EQ(pr->SetupTunnels(tunnel({tier(1, "10.200.0.1", {}, {})})).ErrorCode, 0);
  EXPECT_TRUE(hostDns->GetDnsEventSkipped());
}

TEST_F(DomainRoutesTest, AppDiscoveryRecordsNamesOnlyWhileFilteringAndHandsThemOutOnce) {
  pr->ProcessNewFqdnIPList("www.example.org", {"192.0.2.1"});
  EXPECT_TRUE(pr->GetAppDiscoveryDomainList().empty());
  BaseConfig base;
  base.IsDnsfilterEnabled = true;
  base.ExternalDeviceID = "dev-1";
  base.Nameservers = Strings{"127.0.0.9"};
  pr->adoptBaseConfigForTest(base);
  pr->ProcessNewFqdnIPList("www.example.org", {"192.0.2.1"});
  auto list = pr->GetAppDiscoveryDomainList();
  auto times = pr->GetAppDiscoveryDomainAccessTimes();
  EXPECT_EQ(list, (std::map<std::string, Strings>{{"www.example.org", {"192.0.2.1"}}}));
  EXPECT_EQ(times.at("www.example.org"), cacheNow.load());
  EXPECT_TRUE(pr->GetAppDiscoveryDomainList().empty());
  EXPECT_TRUE(pr->GetAppDiscoveryDomainAccessTimes().empty());
}

TEST_F(DomainRoutesTest, TheBackgroundCleanUpExpiresNamesWhileNoTunnelIsUp) {
  auto cfg = tunnel({tier(1, "10.200.0.1", {"inc.test"}, {})});
  ASSERT_EQ(pr->SetupTunnels(cfg).ErrorCode, 0);
  pr->ProcessNewFqdnIPList("www.inc.test", {"203.0.113.7"});
  pr->DeleteTunnels();
  cacheNow = cacheNow.load() + 2h;
  auto cache = pr->fqdnCacheForTest();
  ASSERT_EQ(cache->GetIncDomainsAndIPList().at("inc.test").size(), 1u);
  base::Signal stop;
  std::thread task([&] { pr->BgDnsCacheCleanup(stop); });
  const bool emptied = testsupport::eventually([&] { return cache->GetIncDomainsAndIPList().at("inc.test").empty(); });
  stop.close();
  task.join();
  EXPECT_TRUE(emptied);
}

}  // namespace

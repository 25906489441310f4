// Name resolution on the simulated PC: NRPT rules in both forms, the tunnel
// adapter's DNS settings, the takeover of the primary interface and its
// give-back, asserted on the registry and the DNS client's rules.
#include <gtest/gtest.h>

#include <thread>

#include "crypto/base64.h"
#include "manager_harness.h"
#include "platform/winmodel/machine_file.h"
#include "platform/winmodel/powershell.h"
#include "service/hostdns/dns_manager.h"
#include "service/routing/netsh.h"
#include "service/tunnel/manager.h"
#include "support/eventually.h"
#include "support/tiers.h"

namespace {

using namespace simpc;
using namespace service;
using namespace std::chrono_literals;

constexpr const char* kRules = "SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient\\DnsPolicyConfig";
constexpr const char* kPolicy = "SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient";
constexpr const char* kEthKey =
    "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\{2E5C3B7A-1F4D-4C8E-9A61-3D0B7C5E8F21}";

using testsupport::eventually;

std::vector<std::string> names(const std::string& stem, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(fmt::format("{}{}.example", stem, i));
  return out;
}

EndUserServiceTunnelConfig tunnel(std::vector<std::string> priv, std::vector<std::string> inc,
                                  std::vector<std::string> exc) {
  auto t = testsupport::accessTier(1, "192.0.2.10", "10.200.0.1");
  t.CIDRs = std::vector<std::string>{"10.10.0.0/16"};
  t.Domains = std::move(priv);
  t.PublicDomains = IncludeExclude{std::move(inc), std::move(exc)};
  return testsupport::serviceTunnel("st-1", {t});
}

EndUserServiceTunnelConfig withResolution(EndUserServiceTunnelConfig c, std::vector<std::string> servers,
                                          std::vector<std::string> search) {
  NameResolutionInfo nr;
  if (!servers.empty()) nr.NameServers = std::move(servers);
  if (!search.empty()) nr.DnsSearchDomains = std::move(search);
  c.EndUserConfig.NameResolution = nr;
  return c;
}

class HostDnsTest : public ManagerTest {
 protected:
  HostDnsTest() {
    netsh = NetshNew(host);
    make();
  }
  ~HostDnsTest() override {
    pr.reset();
    if (hostDns) hostDns->Close();
  }
  // A new manager on the same machine, as after a restart of the service.
  void make() {
    pr.reset();
    if (hostDns) hostDns->Close();
    auto d = hostDnsDeps(host, netsh, events);
    d.settings.primaryWatchPause = 5ms;
    hostDns = std::make_shared<dnsManager>(d);
    auto deps = managerDeps();
    deps.commands = netsh;
    deps.hostDns = hostDns;
    deps.wgClient = nullptr;  // the manager's own, as after a restart
    startManager(std::move(deps));
  }
  void setUp(const EndUserServiceTunnelConfig& cfg) {
    auto r = pr->SetupTunnels(cfg);
    ASSERT_EQ(r.ErrorCode, 0) << r.ErrorDescription;
  }
  std::vector<SimNrptRule> localRules() {
    return sim->with([](SimMachine& m) { return m.nrptRules; });
  }
  std::vector<std::string> gpRuleKeys() {
    auto r = host->registry->SubKeyNames(Hive::LocalMachine, kRules);
    return r ? *r : std::vector<std::string>{};
  }
  RegValue value(const std::string& k, const std::string& name) {
    auto v = host->registry->GetValue(Hive::LocalMachine, k, name);
    EXPECT_TRUE(v) << k << " " << name;
    return v ? *v : RegValue{};
  }
  SimAdapter adapterNamed(const std::string& n) {
    return sim->with([&](SimMachine& m) { return *m.adapterByName(n); });
  }
  std::string nameServerValue() { return std::get<std::string>(value(kEthKey, "NameServer")); }
  // A group-policy DNS client setting of someone else, then the refresh that
  // announces it.
  void otherPolicy(bool present) {
    if (present) {
      ASSERT_TRUE(host->registry->CreateKey(Hive::LocalMachine, kPolicy));
      ASSERT_TRUE(host->registry->SetValue(Hive::LocalMachine, kPolicy, "SearchList", std::string("corp.example")));
    } else {
      ASSERT_TRUE(host->registry->DeleteValue(Hive::LocalMachine, kPolicy, "SearchList"));
    }
    ASSERT_TRUE(host->groupPolicy->RefreshPolicy(true));
  }
  // Every notification so far has been handled by the watcher.
  void settleGroupPolicy(uint64_t handled) {
    sim->waitNotificationsDeliveredForTest();
    ASSERT_TRUE(eventually([&] { return hostDns->gpNotificationsHandledForTest() >= handled; }))
        << hostDns->gpNotificationsHandledForTest();
  }

  NetshInterfacePtr netsh;
  DnsEventQueuePtr events = std::make_shared<DnsEventQueue>(1);
  std::shared_ptr<dnsManager> hostDns;
};

TEST_F(HostDnsTest, NrptModeWritesOneLocalRulePerList) {
  ASSERT_TRUE(hostDns->StartNRPTWatcher());
  setUp(tunnel({"corp.example", ".lab.example"}, {"app.example"}, {"skip.example"}));

  auto rules = localRules();
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].namespaces, (std::vector<std::string>{".corp.example", ".lab.example"}));
  EXPECT_EQ(rules[0].nameServers, (std::vector<std::string>{"10.200.0.1"}));
  EXPECT_EQ(rules[0].displayName, "CVL_.corp.example");
  EXPECT_EQ(rules[1].namespaces, (std::vector<std::string>{".app.example"}));
  EXPECT_EQ(rules[1].nameServers, (std::vector<std::string>{"127.0.0.5"}));
  EXPECT_EQ(rules[2].namespaces, (std::vector<std::string>{".skip.example"}));
  EXPECT_EQ(rules[2].nameServers, (std::vector<std::string>{"127.0.0.5"}));
  EXPECT_TRUE(gpRuleKeys().empty());
  EXPECT_EQ(host->registry->KeyExists(Hive::LocalMachine, kRules).value_or(true), false);
  // NRPT mode leaves the adapter without servers.
  EXPECT_TRUE(adapterNamed("wgt").staticDns.empty());
}

TEST_F(HostDnsTest, LongDomainListsAreSplitIntoRulesOfFiftyNames) {
  ASSERT_TRUE(hostDns->StartNRPTWatcher());
  setUp(tunnel(names("d", 120), {}, {}));
  auto rules = localRules();
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].namespaces.size(), 50u);
  EXPECT_EQ(rules[1].namespaces.size(), 50u);
  EXPECT_EQ(rules[2].namespaces.size(), 20u);
  EXPECT_EQ(rules[0].namespaces.front(), ".d0.example");
  EXPECT_EQ(rules[2].namespaces.back(), ".d119.example");
  for (const auto& r : rules) EXPECT_EQ(r.nameServers, (std::vector<std::string>{"10.200.0.1"}));
}

TEST_F(HostDnsTest, OtherGroupPolicyMakesTheRulesGroupPolicyKeys) {
  otherPolicy(true);
  ASSERT_TRUE(hostDns->StartNRPTWatcher());
  EXPECT_TRUE(hostDns->writeAsGP());
  setUp(tunnel({"corp.example", ".lab.example", ""}, {"app.example"}, {}));

  EXPECT_TRUE(localRules().empty());
  auto keys = gpRuleKeys();
  ASSERT_EQ(keys.size(), 2u);
  std::vector<std::vector<std::string>> seen;
  for (const auto& k : keys) {
    ASSERT_EQ(k.size(), 4u + 38u) << k;
    EXPECT_TRUE(k.starts_with("CVL_{")) << k;
    EXPECT_TRUE(Guid::parse(k.substr(4))) << k;
    EXPECT_EQ(k.substr(4), Guid::parse(k.substr(4))->str()) << "registry form, upper case";
    std::string path = std::string(kRules) + "\\" + k;
    auto order = sim->with([&](SimMachine& m) {
      std::vector<std::string> out;
      for (const auto& [n, v] : m.registry.find(SimRegistryTree::fullPath(Hive::LocalMachine, path))->values)
        out.push_back(n + ":" + regTypeName(v));
      return out;
    });
    EXPECT_EQ(order, (std::vector<std::string>{"Version:REG_DWORD", "Name:REG_MULTI_SZ", "GenericDNSServers:REG_SZ",
                                               "ConfigOptions:REG_DWORD"}));
    EXPECT_EQ(std::get<uint32_t>(value(path, "Version")), 2u);
    EXPECT_EQ(std::get<uint32_t>(value(path, "ConfigOptions")), 8u);
    seen.push_back(std::get<std::vector<std::string>>(value(path, "Name")));
    seen.back().push_back(std::get<std::string>(value(path, "GenericDNSServers")));
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{".app.example", "127.0.0.5"},
                                                         {".corp.example", ".lab.example", "10.200.0.1"}}));
  EXPECT_GE(sim->with([](SimMachine& m) { return m.policyRefreshes; }), 2);
}

TEST_F(HostDnsTest, GroupPolicyRefreshMovesTheRulesBothWaysAndItsOwnRefreshIsIgnored) {
  ASSERT_TRUE(hostDns->StartNRPTWatcher());
  setUp(tunnel({"corp.example"}, {"app.example"}, {}));
  // The service's own refresh (none yet in local form) leaves nothing pending.
  uint64_t handled = hostDns->gpNotificationsHandledForTest();
  uint64_t detections = hostDns->gpDetectionsForTest();

  otherPolicy(true);
  // The refresh above, then the service's own after moving the rules.
  settleGroupPolicy(handled + 2);
  EXPECT_TRUE(localRules().empty());
  EXPECT_EQ(gpRuleKeys().size(), 2u);
  EXPECT_EQ(hostDns->gpDetectionsForTest(), detections + 1) << "its own refresh ran a detection";

  otherPolicy(false);
  settleGroupPolicy(handled + 4);
  EXPECT_EQ(hostDns->gpDetectionsForTest(), detections + 2);
  auto rules = localRules();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].namespaces, (std::vector<std::string>{".corp.example"}));
  // The emptied container went with the rules; the policy key stays.
  EXPECT_EQ(host->registry->KeyExists(Hive::LocalMachine, kRules).value_or(true), false);
  EXPECT_EQ(host->registry->KeyExists(Hive::LocalMachine, kPolicy).value_or(false), true);
}

TEST_F(HostDnsTest, AdapterModePointsTheTunnelAdapterAtTheProxy) {
  setUp(withResolution(tunnel({"corp.example"}, {}, {}), {}, {"corp.example", "lab.example"}));
  auto a = adapterNamed("wgt");
  EXPECT_FALSE(a.dnsFromDhcp);
  ASSERT_EQ(a.staticDns.size(), 1u);
  EXPECT_EQ(a.staticDns[0].str(), "127.0.0.5");
  EXPECT_EQ(a.searchList, (std::vector<std::string>{"corp.example", "lab.example"}));
  EXPECT_TRUE(localRules().empty());
  EXPECT_TRUE(gpRuleKeys().empty());
  std::string wgKey = std::string("SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\") + a.guid.str();
  EXPECT_EQ(std::get<std::string>(value(wgKey, "NameServer")), "127.0.0.5");
  EXPECT_EQ(std::get<std::string>(value(wgKey, "SearchList")), "corp.example,lab.example");

  pr->DeleteTunnels();
  a = adapterNamed("wgt");
  EXPECT_TRUE(a.dnsFromDhcp);
  EXPECT_TRUE(a.staticDns.empty());
  EXPECT_TRUE(a.searchList.empty());
}

TEST_F(HostDnsTest, DeleteRemovesEveryRuleTheServiceWroteAndNothingElse) {
  // Someone else's rules: a group-policy key and a local rule.
  std::string theirs = std::string(kRules) + "\\{0F0E0D0C-0B0A-0908-0706-050403020100}";
  ASSERT_TRUE(host->registry->CreateKey(Hive::LocalMachine, theirs));
  ASSERT_TRUE(host->registry->SetValue(Hive::LocalMachine, theirs, "Name", std::vector<std::string>{".vpn.example"}));
  ASSERT_TRUE(sim->with([](SimMachine& m) {
    return runPowerShell(m, "Add-DnsClientNrptRule -Namespace '.other.example' -NameServers '10.9.9.9' -DisplayName 'Other'");
  }));
  ASSERT_TRUE(hostDns->StartNRPTWatcher());
  ASSERT_TRUE(hostDns->writeAsGP()) << "a rule of another owner is other group policy";
  setUp(withResolution(tunnel({"corp.example"}, {"app.example"}, {"skip.example"}), {}, {"corp.example"}));
  ASSERT_EQ(gpRuleKeys().size(), 4u);

  pr->DeleteTunnels();
  EXPECT_EQ(gpRuleKeys(), (std::vector<std::string>{"{0F0E0D0C-0B0A-0908-0706-050403020100}"}));
  EXPECT_EQ(std::get<std::vector<std::string>>(value(theirs, "Name")), (std::vector<std::string>{".vpn.example"}));
  auto rules = localRules();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].displayName, "Other");
  auto a = adapterNamed("wgt");
  EXPECT_TRUE(a.searchList.empty());
  EXPECT_TRUE(a.dnsFromDhcp);
}

TEST_F(HostDnsTest, DeleteInLocalFormAlsoRemovesGroupPolicyRulesOfAnEarlierRun) {
  std::string ours = std::string(kRules) + "\\CVL_{11111111-2222-4333-8444-555555555555}";
  ASSERT_TRUE(host->registry->CreateKey(Hive::LocalMachine, ours));
  ASSERT_TRUE(host->registry->SetValue(Hive::LocalMachine, ours, "Version", uint32_t{2}));
  // The start-up clean-up of the production manager.
  auto fresh = newDnsManager(hostDnsDeps(host, netsh));
  EXPECT_TRUE(gpRuleKeys().empty());
  EXPECT_EQ(host->registry->KeyExists(Hive::LocalMachine, kRules).value_or(true), false);
  fresh->Close();
}

// ---- takeover ---------------------------------------------------------------

TEST_F(HostDnsTest, TunnelDnsServersTakeOverTheDhcpInterfaceAndGiveItBack) {
  dhcpServers(*sim, {"10.0.0.1", "10.0.0.2"});
  setUp(withResolution(tunnel({"corp.example"}, {}, {}), {"10.200.0.53"}, {}));

  EXPECT_EQ(nameServerValue(), "127.0.0.5");
  auto rec = hostDns->GetPrimaryDnsConfig();
  EXPECT_EQ(items(rec.Nameservers), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(items(rec.SearchDomains), (std::vector<std::string>{"home.example"}));
  EXPECT_EQ(rec.IfaceID, "4");
  EXPECT_FALSE(rec.Static);
  EXPECT_TRUE(hostDns->primaryDnsWatcherRunningForTest());
  // Saved before the takeover, so a restart knows the real servers.
  auto saved = retrieveConfigFromFile(pr->configFilePath());
  ASSERT_TRUE(saved);
  EXPECT_EQ(items(saved->common.HostPrimaryDnsConfig.Nameservers), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));

  pr->DeleteTunnels();
  auto eth = adapterNamed("Ethernet");
  EXPECT_TRUE(eth.dnsFromDhcp);
  EXPECT_EQ(nameServerValue(), "");
  EXPECT_EQ(eth.dnsServers().size(), 2u);
  EXPECT_EQ(hostDns->GetPrimaryDnsConfig(), DnsConfig{});
}

TEST_F(HostDnsTest, StaticServersAreGivenBackExactly) {
  ASSERT_TRUE(netsh->SetDnsServerByIfIndex("4", {"192.168.1.53", "9.9.9.9"}));
  setUp(withResolution(tunnel({"corp.example"}, {}, {}), {"10.200.0.53"}, {}));
  EXPECT_EQ(nameServerValue(), "127.0.0.5");
  auto rec = hostDns->GetPrimaryDnsConfig();
  EXPECT_TRUE(rec.Static);
  EXPECT_EQ(items(rec.Nameservers), (std::vector<std::string>{"192.168.1.53", "9.9.9.9"}));

  pr->DeleteTunnels();
  EXPECT_EQ(nameServerValue(), "192.168.1.53,9.9.9.9");
  EXPECT_FALSE(adapterNamed("Ethernet").dnsFromDhcp);
}

// A real interface configured statically from the start never had a DHCP
// lease and has no DHCP values in its key: that is no DHCP servers, and
// the takeover goes ahead and is given back exactly.
TEST_F(HostDnsTest, AnInterfaceThatNeverHadDhcpIsTakenOverAndGivenBack) {
  sim->with([](SimMachine& m) {
    auto* a = m.adapterByName("Ethernet");
    a->dhcpEnabled = false;
    a->dhcpDns.clear();
    a->dhcpDomain.clear();
  });
  ASSERT_TRUE(netsh->SetDnsServerByIfIndex("4", {"192.168.1.53"}));
  ASSERT_FALSE(host->registry->GetValue(Hive::LocalMachine, kEthKey, "DhcpNameServer"));
  setUp(withResolution(tunnel({"corp.example"}, {}, {}), {"10.200.0.53"}, {}));
  EXPECT_EQ(nameServerValue(), "127.0.0.5");
  auto rec = hostDns->GetPrimaryDnsConfig();
  EXPECT_TRUE(rec.Static);
  EXPECT_EQ(rec.IfaceID, "4");
  EXPECT_EQ(items(rec.Nameservers), (std::vector<std::string>{"192.168.1.53"}));

  pr->DeleteTunnels();
  EXPECT_EQ(nameServerValue(), "192.168.1.53");
}

TEST_F(HostDnsTest, WithoutTunnelDnsServersTheHostIsLeftAlone) {
  setUp(tunnel({"corp.example"}, {}, {}));
  EXPECT_EQ(nameServerValue(), "");
  pr->DeleteTunnels();
  EXPECT_EQ(nameServerValue(), "");
}

TEST_F(HostDnsTest, DhcpRenewalDuringTakeoverIsNoticedAndRecorded) {
  dhcpServers(*sim, {"10.0.0.1"});
  setUp(withResolution(tunnel({"corp.example"}, {}, {}), {"10.200.0.53"}, {}));
  // Events of the set-up itself (the takeover changed the key).
  while (events->tryPop()) {
  }
  base::TaskGroup pump;
  ASSERT_TRUE(pump.spawn("dns events", [&](base::Signal stop) {
    while (auto ev = events->pop(&stop)) pr->ProcessDnsChangeEvent(*ev);
  }));

  dhcpServers(*sim, {"10.0.0.7", "10.0.0.8"}, "office.example");
  ASSERT_TRUE(eventually([&] {
    return items(hostDns->GetPrimaryDnsConfig().Nameservers) == std::vector<std::string>{"10.0.0.7", "10.0.0.8"};
  })) << fmt::format("{}", hostDns->GetPrimaryDnsConfig());
  EXPECT_EQ(nameServerValue(), "127.0.0.5");
  EXPECT_EQ(items(hostDns->GetPrimaryDnsConfig().SearchDomains), (std::vector<std::string>{"office.example"}));
  // The event's processing saves the new record.
  ASSERT_TRUE(eventually([&] {
    auto s = retrieveConfigFromFile(pr->configFilePath());
    return s && items(s->common.HostPrimaryDnsConfig.Nameservers) == std::vector<std::string>{"10.0.0.7", "10.0.0.8"};
  }));

  // The user replaces the proxy by a server of their own (one write, as the
  // adapter settings dialog makes it): taken over again, with that server
  // recorded as static. The service's own helper clears first and then adds,
  // and an event between the two would rightly see the servers reverted.
  ASSERT_TRUE(netsh->ExecWinsShellCmd(
      "netsh", {"interface", "ipv4", "set", "dnsservers", "name=4", "source=static", "address=8.8.4.4", "validate=no"}));
  ASSERT_TRUE(eventually([&] { return hostDns->GetPrimaryDnsConfig().Static && nameServerValue() == "127.0.0.5"; }))
      << fmt::format("{}", hostDns->GetPrimaryDnsConfig()) << " " << nameServerValue();
  EXPECT_EQ(items(hostDns->GetPrimaryDnsConfig().Nameservers), (std::vector<std::string>{"8.8.4.4"}));
  (void)pump.stop();

  pr->DeleteTunnels();
  EXPECT_EQ(nameServerValue(), "8.8.4.4");
}

// DHCP renewals arriving while the manager is busy (a set-up, another
// event) collapse: the watcher's event is auto-reset and the queue holds
// one, so twenty changes cost a handful of processing runs, and the last
// state is the one recorded.
TEST_F(HostDnsTest, ABurstOfDnsChangesWhileTheManagerIsBusyCollapses) {
  dhcpServers(*sim, {"127.0.1.61"});
  setUp(withResolution(tunnel({"corp.example"}, {}, {}), {"10.200.0.53"}, {}));
  std::atomic<int> runs{0};
  base::TaskGroup pump;
  ASSERT_TRUE(pump.spawn("dns events", [&](base::Signal stop) {
    while (auto ev = events->pop(&stop)) {
      pr->ProcessDnsChangeEvent(*ev);
      ++runs;
    }
  }));
  // Whatever the set-up itself caused is processed first.
  ASSERT_TRUE(eventually([&] { return events->size() == 0; }));
  sim->waitNotificationsDeliveredForTest();
  const int before = runs.load();

  pr->withLockForTest([&] {
    for (int i = 0; i < 20; ++i) {
      dhcpServers(*sim, {fmt::format("127.0.1.{}", 100 + i)});
      sim->waitNotificationsDeliveredForTest();
    }
    ASSERT_TRUE(eventually([&] { return events->size() == 1; }));
  });
  ASSERT_TRUE(eventually([&] {
    return items(hostDns->GetPrimaryDnsConfig().Nameservers) == std::vector<std::string>{"127.0.1.119"};
  })) << fmt::format("{}", hostDns->GetPrimaryDnsConfig());
  // Settled: the queue is empty and no processing is under way.
  ASSERT_TRUE(eventually([&] {
    if (events->size() != 0) return false;
    int seen = runs.load();
    sim->waitNotificationsDeliveredForTest();
    // Quiet for a while: nothing announces that no event is still coming.
    std::this_thread::sleep_for(50ms);
    return events->size() == 0 && runs.load() == seen;
  }));
  (void)pump.stop();
  EXPECT_GE(runs.load() - before, 1);
  EXPECT_LE(runs.load() - before, 5) << "twenty changes, processed one by one";
  EXPECT_EQ(nameServerValue(), "127.0.0.5");
}

TEST_F(HostDnsTest, ATakeoverLeftByAKilledServiceIsGivenBackAtStart) {
  ASSERT_TRUE(netsh->SetDnsServerByIfIndex("4", {"192.168.1.53"}));
  setUp(withResolution(tunnel({"corp.example"}, {}, {}), {"10.200.0.53"}, {}));
  ASSERT_EQ(nameServerValue(), "127.0.0.5");
  // The process ends without its clean-up; a new one starts on the machine.
  adapter.reset();
  make();
  pr->DelFromExcRouteStore();
  EXPECT_EQ(nameServerValue(), "192.168.1.53");
}

TEST_F(HostDnsTest, ATakeoverWithoutASavedRecordFallsBackToDhcp) {
  ASSERT_TRUE(netsh->SetDnsServerByIfIndex("4", {"127.0.0.5"}));
  pr->DelFromExcRouteStore();
  EXPECT_EQ(nameServerValue(), "");
  EXPECT_TRUE(adapterNamed("Ethernet").dnsFromDhcp);
}

// A gateway event (on some hosts any address change of the tunnel's own
// interface is one) repairs a takeover that nobody keeps, never the one
// made for the tunnel's own DNS servers.
TEST_F(HostDnsTest, AGatewayEventRepairsOnlyATakeoverNobodyKeeps) {
  struct Case {
    const char* name;
    bool tunnelServers;
    const char* afterEvent;
  } cases[] = {
      {"kept for the tunnel's own servers", true, "127.0.0.5"},
      {"left over without a tunnel", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    adapter.reset();
    make();
    if (c.tunnelServers) {
      setUp(withResolution(tunnel({"corp.example"}, {}, {}), {"10.200.0.53"}, {}));
    } else {
      ASSERT_TRUE(netsh->SetDnsServerByIfIndex("4", {"127.0.0.5"}));
    }
    ASSERT_EQ(nameServerValue(), "127.0.0.5");
    pr->ProcessGWChangeEvent(GWInfo{});
    EXPECT_EQ(nameServerValue(), c.afterEvent);
    pr->DeleteTunnels();
    EXPECT_EQ(nameServerValue(), "");
    EXPECT_TRUE(adapterNamed("Ethernet").dnsFromDhcp);
  }
}

// The laptop moves to Wi-Fi while the tunnel's own DNS servers hold the
// takeover: Ethernet gets its static servers back, Wi-Fi is taken over,
// and Ethernet's record is never applied to Wi-Fi (not even to repair a
// takeover an earlier network left there).
TEST_F(HostDnsTest, APrimaryInterfaceChangeGivesTheOldInterfaceItsOwnServersBack) {
  const std::string wifiKey = std::string(kInterfacesKey) + "{7A1C2B3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}";
  auto wifiServers = [&] { return std::get<std::string>(value(wifiKey, "NameServer")); };
  struct Case {
    const char* name;
    bool leftOverOnWifi;
  } cases[] = {
      {"wi-fi as DHCP set it", false},
      {"wi-fi with a takeover an earlier network left", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    adapter.reset();
    make();
    ASSERT_TRUE(netsh->SetDnsServerByIfIndex("4", {"192.168.1.53"}));
    setUp(withResolution(tunnel({"corp.example"}, {}, {}), {"10.200.0.53"}, {}));
    ASSERT_EQ(nameServerValue(), "127.0.0.5");
    uint32_t wifiIndex = sim->with([&](SimMachine& m) {
      SimAdapter wifi;
      wifi.name = "Wi-Fi";
      wifi.guid = *Guid::parse("{7A1C2B3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}");
      wifi.ipv4Metric = 10;
      wifi.dhcpEnabled = true;
      wifi.addresses = {*IPv4Prefix::parse("10.0.0.5/24")};
      wifi.dhcpDns = {*IPv4::parse("10.0.0.53")};
      auto& a = m.addAdapter(wifi);
      m.addRoute(ForwardRow{a.luid, a.ifIndex, IPv4Prefix{IPv4{}, 0}, *IPv4::parse("10.0.0.1"), 0, IpProtoNetmgmt});
      return a.ifIndex;
    });
    if (c.leftOverOnWifi) {
      ASSERT_TRUE(netsh->SetDnsServerByIfIndex(std::to_string(wifiIndex), {"127.0.0.5"}));
    }

    pr->ProcessGWChangeEvent(GWInfo{});
    EXPECT_EQ(nameServerValue(), "192.168.1.53");
    EXPECT_EQ(wifiServers(), "127.0.0.5");
    auto rec = hostDns->GetPrimaryDnsConfig();
    EXPECT_EQ(rec.IfaceID, std::to_string(wifiIndex));
    EXPECT_FALSE(rec.Static);
    EXPECT_EQ(items(rec.Nameservers), (std::vector<std::string>{"10.0.0.53"}));

    pr->DeleteTunnels();
    EXPECT_EQ(wifiServers(), "");
    EXPECT_TRUE(adapterNamed("Wi-Fi").dnsFromDhcp);
    EXPECT_EQ(nameServerValue(), "192.168.1.53");
    sim->with([](SimMachine& m) { m.removeAdapter(m.adapterByName("Wi-Fi")->luid); });
  }
}

TEST_F(HostDnsTest, ADnsEventWithoutAGatewayIsSkippedAndNoted) {
  sim->with([](SimMachine& m) {
    m.removeRoutesIf([](const ForwardRow& r) { return r.destination.bits == 0; });
  });
  pr->ProcessDnsChangeEvent(DnsConfig{});
  EXPECT_TRUE(hostDns->GetDnsEventSkipped());
}

}  // namespace

namespace {

// The evaluation of the primary interface: what was recorded, what the
// registry now says, and whether the takeover must be applied again.
TEST_F(HostDnsTest, EvaluationFollowsTheRecordedAndTheReadConfiguration) {
  enum class Read { None, OnlyOurs, Others };
  struct Case {
    const char* name;
    bool recordedStatic;
    Read read;
    bool retake;
    bool nowStatic;
    std::vector<std::string> servers;
  } cases[] = {
      {"static, reverted to dhcp", true, Read::None, true, false, {"10.0.0.1", "10.0.0.2"}},
      {"static, still ours", true, Read::OnlyOurs, false, true, {"192.168.1.53"}},
      {"static, user's own", true, Read::Others, true, true, {"8.8.8.8"}},
      {"dynamic, not taken", false, Read::None, true, false, {"10.0.0.1", "10.0.0.2"}},
      {"dynamic, still ours", false, Read::OnlyOurs, false, false, {"10.0.0.1", "10.0.0.2"}},
      {"dynamic, user's static", false, Read::Others, true, true, {"8.8.8.8"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hostDns->ResetHostDns();
    dhcpServers(*sim, {"10.0.0.1", "0.0.0.0", "10.0.0.2"});
    DnsConfig recorded;
    recorded.Nameservers = std::vector<std::string>{"192.168.1.53"};
    recorded.IfaceID = "4";
    recorded.Static = c.recordedStatic;
    ASSERT_TRUE(hostDns->InitHostDnsDetails(recorded, false));
    if (c.read == Read::None) ASSERT_TRUE(host->ipHelper->SetInterfaceDnsSettings(adapterNamed("Ethernet").guid, {}, {}));
    if (c.read == Read::OnlyOurs) ASSERT_TRUE(netsh->SetDnsServerByIfIndex("4", {"127.0.0.5"}));
    if (c.read == Read::Others) ASSERT_TRUE(netsh->SetDnsServerByIfIndex("4", {"127.0.0.5", "8.8.8.8"}));
    // The record as adopted, before this evaluation.
    hostDns->adoptPrimaryDnsConfig(recorded);
    EXPECT_EQ(hostDns->VerifyPrimaryDnsUpdate(false), c.retake);
    auto now = hostDns->GetPrimaryDnsConfig();
    EXPECT_EQ(now.Static, c.nowStatic);
    EXPECT_EQ(items(now.Nameservers), c.servers);
    EXPECT_EQ(now.IfaceID, "4");
  }
}

}  // namespace

// The base configuration on the simulated PC: DNS filtering switched on and
// off with its proxy and the host DNS takeover, NRPT mode, the trusted
// network check, and the restore at start from the saved file, also from
// a torn one. The filter itself is a test double here: what is tested is
// what the switching does with it.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "base/files.h"
#include "crypto/base64.h"
#include "dns/client.h"
#include "dns/handlers.h"
#include "dns/proxy.h"
#include "manager_harness.h"
#include "service/hostdns/dns_manager.h"
#include "service/routing/netsh.h"
#include "service/tunnel/manager.h"
#include "support/log_capture.h"
#include "support/tiers.h"

namespace {

using namespace simpc;
using namespace service;
using namespace std::chrono_literals;

constexpr const char* kDevice = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

// Answers every name with 192.0.2.99 and records what the service tells it.
class FakeFilter : public dns::PreDnsHandler {
 public:
  // The answer repeats the name of the first question. A request without a question gets a reply
  // with no answer record.
  dns::ExchangeReply Handle(dns::Message& req, const dns::Client&) override {
    dns::Message m;
    m.SetReply(req);
    if (!req.question.empty()) m.answer.push_back(dns::makeA(req.question[0].name, 60, {192, 0, 2, 99}));
    dns::ExchangeReply r;
    r.msg = std::move(m);
    return r;
  }
  bool IsEnabled() override { return true; }
  void Stop() override { stopped = true; }
  // Keeps each list under mu, so that a test can lock mu and look at the last one.
  base::Status UpdateLocalNameServers(const dns::NameServerList& servers) override {
    std::lock_guard lk(mu);
    localUpdates.push_back(servers);
    return {};
  }
  base::Status UpdateNameServers(const dns::NameServerList&) override { return {}; }

  std::atomic<bool> stopped{false};
  std::mutex mu;
  std::vector<dns::NameServerList> localUpdates;
};

// The servers are given without a port; the tests expect them to reach the filter factory with
// ":53" added.
BaseConfig filtering(std::vector<std::string> servers = {"192.0.2.53"}) {
  BaseConfig b;
  b.IsDnsfilterEnabled = true;
  b.ExternalDeviceID = kDevice;
  b.Nameservers = std::move(servers);
  return b;
}

// The name server in the tunnel's own configuration is what conflicts with DNS filtering.
EndUserServiceTunnelConfig tunnelWithDnsServers() {
  auto t = testsupport::accessTier(1, "192.0.2.10", "10.200.0.1");
  t.CIDRs = std::vector<std::string>{"10.10.0.0/16"};
  auto c = testsupport::serviceTunnel("st-1", {t});
  NameResolutionInfo nr;
  nr.NameServers = std::vector<std::string>{"10.200.0.53"};
  c.EndUserConfig.NameResolution = nr;
  return c;
}

// Holds one simulated machine on which several managers can run in turn. make() replaces the
// manager and its host DNS part, start() also restores the saved configuration, and made and
// filters keep growing across all of them, so a test compares counts from before and after.
class BaseConfigTest : public ManagerTest {
 protected:
  BaseConfigTest() {
    netsh = NetshNew(host);
    dhcpServers(*sim, {"127.0.1.61"});
    make();
  }
  // Runs before the members are destroyed, which matters because the filter factory held by the
  // manager captures this fixture.
  ~BaseConfigTest() override { stop(); }
  // Can be called repeatedly: each step tolerates what is already gone, as on the first make() and
  // in the destructor after a test that stopped by itself. It does not switch filtering off first,
  // so a DNS takeover stays on the simulated adapter.
  void stop() {
    // As the end of the process would: the proxy's sockets close with it.
    if (pr) pr->stopDnsProxyForTest();
    // The manager was given hostDns, so its reference is dropped before hostDns is closed.
    pr.reset();
    if (hostDns) hostDns->Close();
    hostDns.reset();
    adapter.reset();
  }
  // A new manager on the same machine, as a new process of the service
  // after the previous one ended without its clean-up.
  void make() {
    stop();
    auto d = hostDnsDeps(host, netsh, events);
    d.settings.primaryWatchPause = 5ms;
    hostDns = std::make_shared<dnsManager>(d);
    auto deps = managerDeps();
    deps.commands = netsh;
    deps.hostDns = hostDns;
    deps.wgClient = nullptr;  // the manager's own, as in a new process
    deps.settings.urlFilter.cportal.connectivityCheckURL = "http://127.0.0.1:9/generate_204";
    deps.reportingToken = [] { return base::Result<std::string>("test-token"); };
    // The parameters are recorded before the refusal, so made counts refused attempts as well,
    // while filters holds just the ones that were built.
    deps.dnsFilterFactory = [this](const DnsFilterParams& p) -> base::Result<std::shared_ptr<PreDnsHandler>> {
      std::lock_guard lk(mu);
      made.push_back(p);
      if (filterFails) return base::fail("filter refused");
      filters.push_back(std::make_shared<FakeFilter>());
      return std::shared_ptr<PreDnsHandler>(filters.back());
    };
    startManager(std::move(deps));
  }
  // A failed ASSERT here returns from start() alone; the calling test carries on with its next
  // line.
  void start() {
    make();
    pr->DelFromExcRouteStore();
    ASSERT_TRUE(pr->RestoreBaseConfigFromFile());
  }
  JsonErrResponse apply(const BaseConfig& b) { return pr->HandleBaseConfig(b); }
  SimAdapter ethernet() {
    return sim->with([&](SimMachine& m) { return *m.adapterByName("Ethernet"); });
  }
  bool takenOver() {
    auto eth = ethernet();
    return !eth.dnsFromDhcp && eth.staticDns.size() == 1 && eth.staticDns[0].str() == "127.0.0.5";
  }
  size_t filtersMade() {
    std::lock_guard lk(mu);
    return made.size();
  }
  // Needs at least one earlier factory call, since back() on an empty vector is undefined. Check
  // filtersMade() first.
  DnsFilterParams lastParams() {
    std::lock_guard lk(mu);
    return made.back();
  }
  // Looks beside the configuration file for the copies that a start sets aside when it cannot use
  // the saved file.
  std::vector<std::string> badFiles() {
    std::vector<std::string> out;
    auto dir = std::filesystem::path(pr->configFilePath()).parent_path();
    for (const auto& e : std::filesystem::directory_iterator(dir))
      if (e.path().filename().string().starts_with("cwgsconfig.bad-")) out.push_back(e.path().string());
    return out;
  }
  // Asks the running proxy for a name over UDP; the answer's first address.
  std::string resolve(const std::string& name) {
    // Failures come back as text in place of an address, so that a failed comparison shows the
    // reason.
    auto proxy = pr->dnsProxyForTest();
    if (!proxy) return "no proxy";
    dns::Client client(dns::ClientSettings{}, rt);
    dns::Message q;
    q.SetQuestion(name, dns::TypeA);
    q.hdr.id = 4711;
    auto r = client.Exchange(q, proxy->UdpAddr());
    if (r.err) return r.err->text();
    if (!r.msg || r.msg->answer.empty()) return "no answer";
    return r.msg->answer[0].rdataText();
  }

  // As a member it is capturing before the constructor body makes the first manager.
  testsupport::LogCapture logs;
  NetshInterfacePtr netsh;
  DnsEventQueuePtr events = std::make_shared<DnsEventQueue>(1);
  std::shared_ptr<dnsManager> hostDns;

  // The factory, filtersMade() and lastParams() hold it while they use made, filters or
  // filterFails.
  std::mutex mu;
  bool filterFails = false;
  std::vector<DnsFilterParams> made;
  std::vector<std::shared_ptr<FakeFilter>> filters;
};

TEST_F(BaseConfigTest, EnablingDnsFilteringPutsTheFilterBehindTheProxyAndTakesOverTheHost) {
  auto r = apply(filtering());
  ASSERT_EQ(r.ErrorCode, 0) << r.ErrorDescription;

  ASSERT_EQ(filtersMade(), 1u);
  auto p = lastParams();
  EXPECT_EQ(p.deviceID, kDevice);
  EXPECT_TRUE(p.enabled);
  EXPECT_EQ(p.nameServers, std::vector<std::string>{"192.0.2.53:53"});
  // The host's own servers, read before the takeover: never the proxy.
  EXPECT_EQ(p.localNameServers, std::vector<std::string>{"127.0.1.61:53"});
  EXPECT_EQ(pr->dnsFilterHandlerForTest(), filters.back());
  EXPECT_TRUE(takenOver());
  EXPECT_TRUE(pr->HandleBaseConfigStatus().ITPConfigured);
  // This address comes from FakeFilter, so getting it over UDP shows that the proxy passes queries
  // to the filter.
  EXPECT_EQ(resolve("www.example.com."), "192.0.2.99");

  auto saved = retrieveConfigFromFile(pr->configFilePath());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->common.BConfig, filtering());
  // The host's own server is saved too, because a later start may find the adapter still pointing
  // at 127.0.0.5.
  EXPECT_EQ(items(saved->common.HostPrimaryDnsConfig.Nameservers), std::vector<std::string>{"127.0.1.61"});
}

TEST_F(BaseConfigTest, TheSameConfigurationTwiceSetsNothingUpAgainButSavesAgain) {
  ASSERT_EQ(apply(filtering()).ErrorCode, 0);
  auto proxy = pr->dnsProxyForTest();
  // Waits for the log to catch up; a record still on its way would make the count below too low.
  ASSERT_TRUE(logs.sync());
  // Counts the lines that contain the text, adding 0 or 1 for each line however often it occurs
  // there.
  auto count = [&](const std::string& text) {
    size_t n = 0;
    for (const auto& l : logs.lines()) n += l.find(text) != std::string::npos;
    return n;
  };
  const size_t saves = count("Done writing config to file");

  ASSERT_EQ(apply(filtering()).ErrorCode, 0);
  ASSERT_TRUE(logs.sync());
  EXPECT_EQ(filtersMade(), 1u);
  // The same proxy object, so it was not replaced by a new one.
  EXPECT_EQ(pr->dnsProxyForTest(), proxy);
  EXPECT_TRUE(logs.contains("received same dns filter configuration, nothing to do"));
  EXPECT_TRUE(logs.contains("No change in NRPT config mode, NRPT:false"));
  // The count runs from the start of the fixture: one record from each of the two apply() calls.
  EXPECT_EQ(count("Trusted Network Service Tunnel not configured"), 2u);
  EXPECT_EQ(count("Done writing config to file"), saves + 1);
}

TEST_F(BaseConfigTest, SwitchingFilteringOffStopsTheProxyAndGivesTheHostBack) {
  ASSERT_EQ(apply(filtering()).ErrorCode, 0);
  ASSERT_TRUE(takenOver());
  // Keeps the filter reachable after the manager has let go of its handler, so that stopped can
  // still be read.
  auto filter = filters.back();

  // A default configuration has filtering off, so applying it is the switch-off.
  ASSERT_EQ(apply(BaseConfig{}).ErrorCode, 0);
  EXPECT_EQ(pr->dnsProxyForTest(), nullptr);
  EXPECT_EQ(pr->dnsFilterHandlerForTest(), nullptr);
  EXPECT_TRUE(filter->stopped);
  EXPECT_TRUE(ethernet().dnsFromDhcp);
  EXPECT_FALSE(pr->HandleBaseConfigStatus().ITPConfigured);
  auto saved = retrieveConfigFromFile(pr->configFilePath());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->common.BConfig, BaseConfig{});
}

TEST_F(BaseConfigTest, OtherFilterServersRebuildTheFilter) {
  ASSERT_EQ(apply(filtering({"192.0.2.53"})).ErrorCode, 0);
  auto first = filters.back();
  ASSERT_EQ(apply(filtering({"192.0.2.54", "192.0.2.53"})).ErrorCode, 0);
  ASSERT_EQ(filtersMade(), 2u);
  EXPECT_TRUE(first->stopped);
  // The order of the configured servers is kept, not sorted.
  EXPECT_EQ(lastParams().nameServers, (std::vector<std::string>{"192.0.2.54:53", "192.0.2.53:53"}));
  EXPECT_EQ(lastParams().localNameServers, std::vector<std::string>{"127.0.1.61:53"});
  EXPECT_TRUE(takenOver());
  EXPECT_EQ(resolve("www.example.com."), "192.0.2.99");
}

TEST_F(BaseConfigTest, AFilterFailureAnswers1003SavesTheConfigurationAndLeavesUrlFilteringAlone) {
  filterFails = true;
  BaseConfig b = filtering();
  // URL filtering is requested as well; without that, the null localProxyForTest() below would
  // prove nothing.
  b.URLFilterCfg = URLFilterDetails{true, "http://127.0.0.1:1/proxy.pac", "127.0.0.1:0", "127.0.0.1:2"};
  auto r = apply(b);
  EXPECT_EQ(r.ErrorCode, ErrCodeOperationFailed);
  EXPECT_NE(r.ErrorDescription.find("Failed to start DNS Proxy, err:"), std::string::npos) << r.ErrorDescription;
  EXPECT_NE(r.ErrorDescription.find("filter refused"), std::string::npos) << r.ErrorDescription;
  EXPECT_EQ(pr->localProxyForTest(), nullptr);
  EXPECT_EQ(pr->dnsProxyForTest(), nullptr);
  EXPECT_FALSE(takenOver());
  EXPECT_FALSE(pr->HandleBaseConfigStatus().ITPConfigured);
  // An error answer does not keep the configuration from being saved.
  auto saved = retrieveConfigFromFile(pr->configFilePath());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->common.BConfig, b);
}

// The tunnel has to be set up first. The call still answers 0, so the refusal shows in the log and
// in the factory never being asked.
TEST_F(BaseConfigTest, FilteringIsLeftOffWhileTheTunnelHasDnsServersOfItsOwn) {
  auto set = pr->SetupTunnels(tunnelWithDnsServers());
  ASSERT_EQ(set.ErrorCode, 0) << set.ErrorDescription;
  auto r = apply(filtering());
  EXPECT_EQ(r.ErrorCode, 0) << r.ErrorDescription;
  EXPECT_EQ(filtersMade(), 0u);
  EXPECT_TRUE(logs.waitFor("Invalid configuration, remove DNS server configs before enabling dns filter"));
}

TEST_F(BaseConfigTest, NrptModeStartsAndStopsTheWatcher) {
  BaseConfig on;
  on.NRPTConfig = true;
  ASSERT_EQ(apply(on).ErrorCode, 0);
  EXPECT_TRUE(hostDns->useNRPT());
  ASSERT_EQ(apply(BaseConfig{}).ErrorCode, 0);
  EXPECT_FALSE(hostDns->useNRPT());
}

TEST_F(BaseConfigTest, TheAlwaysOnRuleWithoutAGatewayAnswers3006) {
  // A prefix length of 0 is the default route. Without one there is no gateway whose MAC address
  // could be compared with the list, and the trusted network is reported all the same.
  sim->with([](SimMachine& m) { m.removeRoutesIf([](const ForwardRow& r) { return r.destination.bits == 0; }); });
  BaseConfig b;
  b.TrustedNetworksConfig = service::TrustedNetworksConfig{};
  b.TrustedNetworksConfig->MacAddresses = std::vector<std::string>{"00-11-22-33-44-55"};
  b.TrustedNetworksConfig->DisableServiceTunnel = true;
  auto r = apply(b);
  EXPECT_EQ(r.ErrorCode, ErrCodeTrustedNetworkDetected);
  EXPECT_EQ(r.ErrorDescription, "Detected Trusted Network, skip tunnel configuration");
  auto saved = retrieveConfigFromFile(pr->configFilePath());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->common.BConfig, b);
}

TEST_F(BaseConfigTest, AStartAfterAKillRestoresFilteringWithTheHostsOwnServers) {
  ASSERT_EQ(apply(filtering()).ErrorCode, 0);
  ASSERT_TRUE(takenOver());
  start();
  ASSERT_EQ(filtersMade(), 2u);
  EXPECT_EQ(lastParams().localNameServers, std::vector<std::string>{"127.0.1.61:53"});
  EXPECT_TRUE(takenOver());
  EXPECT_TRUE(pr->HandleBaseConfigStatus().ITPConfigured);
  EXPECT_EQ(resolve("www.example.com."), "192.0.2.99");
}

TEST_F(BaseConfigTest, WithFilteringOffUrlFilteringIsNotRestored) {
  BaseConfig b;
  b.URLFilterCfg = URLFilterDetails{true, "http://127.0.0.1:1/proxy.pac", "127.0.0.1:0", "127.0.0.1:2"};
  storedConfig sc;
  sc.common.BConfig = b;
  sc.common.DeviceName = "wgt";
  // Written straight to the file, so that no earlier apply() has touched the host and start() has
  // the file alone to go by.
  ASSERT_TRUE(saveConfigToFile(pr->configFilePath(), sc));
  start();
  EXPECT_EQ(pr->localProxyForTest(), nullptr);
  EXPECT_EQ(pr->dnsProxyForTest(), nullptr);
  EXPECT_EQ(filtersMade(), 0u);
  EXPECT_TRUE(ethernet().dnsFromDhcp);
}

TEST_F(BaseConfigTest, ATornSavedFileNeverCrashesTheStartNorLeavesHalfOfIt) {
  BaseConfig b = filtering();
  b.NRPTConfig = true;
  ASSERT_EQ(apply(b).ErrorCode, 0);
  auto whole = base::readFile(pr->configFilePath());
  ASSERT_TRUE(whole);
  // More than 128 bytes guarantees at least three rounds below, at lengths 0, 64 and 128.
  ASSERT_GT(whole->size(), 128u);
  // The manager must be gone before its file is overwritten with shortened copies.
  stop();

  // len stays below the full size, so each round writes a true prefix and never the complete file.
  for (size_t len = 0; len < whole->size(); len += 64) {
    SCOPED_TRACE(len);
    // Spelled out because stop() has reset pr, so configFilePath() cannot be asked.
    std::string path = std::filesystem::path(dir.str()) / "ProgramData/Corvel/corvelwgs/cwgsconfig";
    ASSERT_TRUE(base::writeFileAtomic(path, whole->substr(0, len), 0600));
    // made carries over from the first apply() and earlier rounds, so the check is that the count
    // does not grow.
    const size_t before = filtersMade();
    start();
    EXPECT_EQ(pr->dnsProxyForTest(), nullptr);
    EXPECT_EQ(filtersMade(), before);
    EXPECT_FALSE(hostDns->useNRPT());
    EXPECT_TRUE(ethernet().dnsFromDhcp) << "the takeover the torn run left is given back";
    EXPECT_FALSE(pr->HandleBaseConfigStatus().ITPConfigured);
    auto bad = badFiles();
    // An empty file leaves no copy behind; a cut-off one is set aside exactly once.
    if (len == 0) {
      EXPECT_TRUE(bad.empty());
    } else {
      ASSERT_EQ(bad.size(), 1u);
      EXPECT_EQ(base::readFile(bad[0]).value_or(""), whole->substr(0, len)) << "the evidence is kept";
      // Removed so that the next round again expects exactly one copy.
      std::filesystem::remove(bad[0]);
    }
    stop();
    // The next round starts from the state the whole file described.
    sim->with([](SimMachine& m) {
      // start() has put the adapter back on DHCP. Without setting the takeover up again, the check
      // that it is undone would mean something in the first round alone.
      auto* eth = m.adapterByName("Ethernet");
      eth->staticDns = {*IPv4::parse("127.0.0.5")};
      eth->dnsFromDhcp = false;
    });
  }
}

TEST_F(BaseConfigTest, ADnsChangeGivesTheFilterTheHostsNewServers) {
  ASSERT_EQ(apply(filtering()).ErrorCode, 0);
  auto filter = filters.back();
  dhcpServers(*sim, {"127.0.1.67", "127.0.1.68"}, "office.example");
  // The event carries an empty DnsConfig, so the servers the filter receives have to be read from
  // the host.
  pr->ProcessDnsChangeEvent(DnsConfig{});
  std::lock_guard lk(filter->mu);
  ASSERT_FALSE(filter->localUpdates.empty());
  // Looks at the last update, as earlier ones may have been recorded too. Both servers arrive in
  // DHCP order with the port added.
  EXPECT_EQ(filter->localUpdates.back(), (dns::NameServerList{"127.0.1.67:53", "127.0.1.68:53"}));
}

}  // namespace

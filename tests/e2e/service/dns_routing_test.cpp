// Names resolved through the DNS proxy that tunnel set-up starts, with real
// name servers (dnsmasq) as the access tier's, the host's and the tunnel's
// DNS servers and dig/kdig as clients. Those servers listen on port 53 of
// loopback addresses, so the test needs root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "base/logfiles.h"
#include "crypto/base64.h"
#include "dns/proxy.h"
#include "integration/sim_pc.h"
#include "service/hostdns/dns_manager.h"
#include "service/tunnel/manager.h"
#include "service/tunnel/wgclient.h"
#include "support/dns_e2e.h"
#include "support/fqdn_recording_provider.h"
#include "support/requirements.h"

namespace {

using namespace service;
using namespace std::chrono_literals;
using testsupport::Child;

// dnsmasq answering on ip:53 from `records`, logging its queries.
class NameServer {
 public:
  NameServer(const std::string& program, const std::string& ip, const std::string& records) : ip_(ip) {
    testsupport::writeText(dir_.path() / "dnsmasq.conf", "port=53\nlisten-address=" + ip +
                                                             "\nbind-interfaces\nno-resolv\nno-hosts\nuser=root\n"
                                                             "pid-file=\nlog-queries\n" + records);
    child_ = std::make_unique<Child>(
        program,
        std::vector<std::string>{"--keep-in-foreground", "--conf-file=" + (dir_.path() / "dnsmasq.conf").string(),
                                 "--log-facility=-"},
        std::map<std::string, std::string>{});
  }
  bool ready(const net::RuntimePtr& rt) { return testsupport::waitForDns(rt, ip_ + ":53"); }
  std::string log() const { return child_->stderrText(); }

 private:
  testsupport::TempDir dir_;
  std::string ip_;
  std::unique_ptr<Child> child_;
};

std::string key(uint8_t seed) { return crypto::base64Encode(std::string(32, static_cast<char>(seed))); }

class DnsRoutingE2E : public simpc::SimPcTest {
 protected:
  void SetUp() override {
    if (!testsupport::isRoot()) SKIP_UNPROVIDED("needs root: name servers on port 53 of loopback addresses");
    dnsmasq_ = testsupport::findProgram("dnsmasq");
    dig_ = testsupport::findProgram("dig");
    kdig_ = testsupport::findProgram("kdig");
    if (!dnsmasq_ || !dig_ || !kdig_) SKIP_UNPROVIDED("dnsmasq, dig or kdig is not installed");

    // Every server answers every domain, each with its own addresses, so
    // an answer tells which server was asked.
    tier_ = std::make_unique<NameServer>(*dnsmasq_, "127.0.0.21",
                                         "address=/corp.test/10.1.2.3\naddress=/inc.test/10.7.7.7\n"
                                         "address=/exc.test/10.6.6.6\naddress=/public.test/10.9.9.9\n");
    host_ = std::make_unique<NameServer>(*dnsmasq_, "127.0.0.22",
                                         "address=/corp.test/192.0.2.33\naddress=/inc.test/192.0.2.77\n"
                                         "address=/exc.test/192.0.2.50\naddress=/public.test/192.0.2.99\n");
    tunnelDns_ = std::make_unique<NameServer>(*dnsmasq_, "127.0.0.23", "address=/#/10.3.3.3\n");
    ASSERT_TRUE(tier_->ready(rt) && host_->ready(rt) && tunnelDns_->ready(rt)) << tier_->log() << host_->log();

    service::ManagerDeps deps;
    deps.host = host;
    deps.runtime = rt;
    deps.deviceName = "wgd";
    deps.hostDns = hostDns_;
    deps.wgClient =
        std::make_shared<WgClient>(std::vector<platform::WgDeviceBackendPtr>{driverBackend(host->wgDriver)});
    deps.settings.pingInterval = 10ms;
    deps.settings.pingTimeout = 300ms;
    deps.settings.dnsListenAddress = dnsListen_;
    // The DNS activity log as the service writes it.
    activityLog_ = base::log::initLogger((logDir_.path() / "dnsactivity.log").string()).first;
    deps.dnsActivityLogger = activityLog_;
    base::log::SetDnsActivity(activityLog_);
    if (learnRoutes_) {
      mgr = std::make_shared<TunnelManager>(std::move(deps));
    } else {
      pr = std::make_shared<testsupport::FqdnRecordingProvider>(std::move(deps));
      mgr = pr;
    }
    auto a = mgr->CreateWg("wgd");  // the adapter lives as long as its handle
    ASSERT_TRUE(a);
    adapter_ = *a;
    // The host's own servers, as DHCP gave them.
    sim->with([](platform::sim::SimMachine& m) {
      auto* eth = m.adapterByName("Ethernet");
      eth->dhcpDns = {*platform::IPv4::parse("127.0.0.22")};
      eth->dhcpDomain = "home.lan";
    });
  }

  void TearDown() override {
    if (activityLog_) base::log::SetDnsActivity(nullptr);
  }

  // The activity log's records (a record's continuation lines joined to it),
  // once `last` has been written.
  std::vector<std::string> activityRecords(const std::string& last) {
    std::vector<std::string> recs;
    testsupport::eventually(
        [&] {
          recs.clear();
          std::ifstream in(logDir_.path() / "dnsactivity.log");
          for (std::string line; std::getline(in, line);) {
            if (line.starts_with("[") || recs.empty())
              recs.push_back(line);
            else
              recs.back() += "\n" + line;
          }
          for (const auto& r : recs)
            if (r.find(last) != std::string::npos) return true;
          return false;
        },
        10s);
    return recs;
  }

  EndUserServiceTunnelConfig tunnel(bool tunnelDns) {
    EnduserFacingAccessTierInfo t;
    t.AccessTierID = "at-1";
    t.CName = "192.0.2.10";
    t.SiteName = "site-1";
    t.UDPPortNumber = 51820;
    t.WireguardPublicKey = key(1);
    t.TunnelIPAddress = "127.0.0.21";
    t.CIDRs = std::vector<std::string>{"10.10.0.0/16"};
    t.Domains = std::vector<std::string>{"corp.test"};
    t.PublicDomains = IncludeExclude{std::vector<std::string>{"inc.test"}, std::vector<std::string>{"exc.test"}};
    EndUserServiceTunnelConfig c;
    c.ServiceTunnelID = "st-dns";
    c.EndUserConfig.WireguardPrivateKey = key(0x42);
    c.EndUserConfig.LocalIpAddress = "10.200.0.100";
    if (tunnelDns) c.EndUserConfig.NameResolution = NameResolutionInfo{std::vector<std::string>{"127.0.0.23"}, {}};
    c.AccessTiers = std::vector<EnduserFacingAccessTierInfo>{t};
    return c;
  }

  std::pair<std::string, std::string> proxyAddr() {
    auto proxy = mgr->dnsProxyForTest();
    if (!proxy) return {};
    auto split = [](const std::string& a) {
      auto c = a.rfind(':');
      return std::pair{a.substr(0, c), a.substr(c + 1)};
    };
    auto [ip, udpPort] = split(proxy->UdpAddr());
    tcpPort_ = split(proxy->TcpAddr()).second;
    return {ip, udpPort};
  }
  std::string run(const std::string& program, const std::vector<std::string>& args) {
    Child c(program, args, {});
    EXPECT_NE(c.wait(20s), -1) << program << " did not finish";
    return c.stdoutText();
  }
  std::string dig(const std::string& name, const std::string& type = "A", const std::string& extra = "+short") {
    auto [ip, port] = proxyAddr();
    return run(*dig_, {"@" + ip, "-p", port, name, type, extra, "+tries=1", "+time=3"});
  }
  std::string kdig(const std::string& name) {
    auto [ip, port] = proxyAddr();
    return kdigAt(ip, port, name);
  }
  std::string kdigAt(const std::string& ip, const std::string& port, const std::string& name) {
    return run(*kdig_, {"@" + ip, "-p", port, "+short", "+retry=0", "+time=3", name, "A"});
  }
  std::string kdigTcp(const std::string& name) {
    auto [ip, port] = proxyAddr();
    (void)port;
    return run(*kdig_, {"@" + ip, "-p", tcpPort_, "+tcp", "+short", name, "A"});
  }

  std::string dnsListen_ = "127.0.0.1:0";
  std::optional<std::string> dnsmasq_, dig_, kdig_;
  std::unique_ptr<NameServer> tier_, host_, tunnelDns_;
  std::shared_ptr<service::dnsManager> hostDns_ =
      std::make_shared<service::dnsManager>(service::hostDnsDeps(host, service::NetshNew(host)));
  testsupport::TempDir logDir_;
  base::log::LoggerPtr activityLog_;
  // Only records the answers the proxy relays, unless learnRoutes_.
  std::shared_ptr<testsupport::FqdnRecordingProvider> pr;
  std::shared_ptr<TunnelManager> mgr;
  bool learnRoutes_ = false;
  std::string tcpPort_;
  platform::WgAdapterPtr adapter_;
};

TEST_F(DnsRoutingE2E, TunnelNamesGoToTheTierExcludedAndOtherNamesToTheHostServers) {
  auto r = pr->SetupTunnels(tunnel(false));
  ASSERT_EQ(r.ErrorCode, 0) << r.ErrorDescription;
  struct Case {
    std::string name, want;
  } cases[] = {
      {"git.corp.test", "10.1.2.3\n"},      // private domain: the tier
      {"www.inc.test", "10.7.7.7\n"},       // public include: the tier
      {"www.exc.test", "192.0.2.50\n"},     // public exclude: the host's servers
      {"www.public.test", "192.0.2.99\n"},  // no match: the host's servers
  };
  for (const auto& c : cases) EXPECT_EQ(dig(c.name), c.want) << c.name;
  EXPECT_EQ(kdigTcp("git.corp.test"), "10.1.2.3\n");

  // Every relayed answer reached the tunnel manager, name and addresses.
  auto names = pr->names();
  auto has = [&](const std::string& n, const std::string& ip) {
    return std::find(names.begin(), names.end(), std::pair{n, std::vector<std::string>{ip}}) != names.end();
  };
  EXPECT_TRUE(has("www.inc.test", "10.7.7.7"));
  EXPECT_TRUE(has("www.exc.test", "192.0.2.50"));
  EXPECT_TRUE(has("git.corp.test", "10.1.2.3"));

  // Without DNS filtering no IPv6 answers are given, and the tier is not asked.
  std::string v6 = dig("git.corp.test", "AAAA", "+comments");
  EXPECT_NE(v6.find("status: NOERROR"), std::string::npos) << v6;
  EXPECT_NE(v6.find("ANSWER: 0, AUTHORITY: 1"), std::string::npos) << v6;
  EXPECT_EQ(tier_->log().find("query[AAAA]"), std::string::npos) << tier_->log();
}

// Every query leaves its trail in the DNS activity log: the lines for one
// name under the private domain, in order, as an operator reads them.
TEST_F(DnsRoutingE2E, TheActivityLogCarriesEveryLineOfAQuery) {
  ASSERT_EQ(pr->SetupTunnels(tunnel(false)).ErrorCode, 0);
  ASSERT_EQ(dig("git.corp.test"), "10.1.2.3\n");
  auto recs = activityRecords("fqdns and ips in the dns response, fqdn:git.corp.test");
  auto first = std::find_if(recs.begin(), recs.end(), [](const std::string& r) {
    return r.find("udp handler is handling dns request") != std::string::npos;
  });
  ASSERT_NE(first, recs.end());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*first, m, std::regex(R"(requestID:(\d+))")));
  const std::string id = m[1];
  const std::string stamp = R"(^\[\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [+-]\d{4}\] \[INFO\] \([a-z]+\.[^ ]+:\d+\) )";
  const std::vector<std::string> want = {
      "udp handler is handling dns request, requestID:" + id + "$",
      "ipv6 resolution disabled, dns filter not enabled OR service tunnel dns server configured$",
      R"(matching domain found, domain:"corp.test" subDomain:git.corp.test$)",
      R"(access-tier IPs are \["127.0.0.21:53"\] for private domain:git.corp.test$)",
      "querying upstreams, requestID:" + id + R"(, name servers:\[127.0.0.21:53\]$)",
      "received response, requestID:" + id +
          R"(, name server:127.0.0.21:53, protocol:udp, rtt:[0-9.]+(ms|µs|ns|s), code:NOERROR, answers:1, extra:1$)",
      "dns resolve success, requestID:" + id + R"(, rtt:[0-9.]+(ms|µs|ns|s)$)",
      "requestID:" + id + R"(, Source IP:127.0.0.1, Host:git.corp.test., Question Type:1, IP Addresses:\[10.1.2.3\]$)",
      "process dns response:;; opcode: QUERY, status: NOERROR, id: " + id +
          R"(\n(.|\n)*;git.corp.test.\tIN\t A\n(.|\n)*git.corp.test.\t0\tIN\tA\t10.1.2.3\n*$)",
      R"(fqdns and ips in the dns response, fqdn:git.corp.test, ips:\["10.1.2.3"\]$)",
  };
  std::vector<std::string> got(first, recs.end());
  ASSERT_GE(got.size(), want.size()) << ::testing::PrintToString(got);
  for (size_t i = 0; i < want.size(); ++i)
    EXPECT_TRUE(std::regex_search(got[i], std::regex(stamp + want[i]))) << "line " << i << ": " << got[i];
}

TEST_F(DnsRoutingE2E, TunnelDnsServersAnswerAllButExcludedNames) {
  auto r = pr->SetupTunnels(tunnel(true));
  ASSERT_EQ(r.ErrorCode, 0) << r.ErrorDescription;
  EXPECT_EQ(dig("git.corp.test"), "10.3.3.3\n");
  EXPECT_EQ(dig("www.public.test"), "10.3.3.3\n");
  EXPECT_EQ(dig("www.exc.test"), "192.0.2.50\n");
  EXPECT_EQ(tier_->log().find("query[A] git.corp.test"), std::string::npos) << "the tier was asked";
}

// The proxy on its real address, so that the host's DNS server after the
// takeover is where clients find it.
class DnsTakeoverE2E : public DnsRoutingE2E {
 protected:
  DnsTakeoverE2E() { dnsListen_ = "127.0.0.5:53"; }
  std::string hostDnsServer() {
    return sim->with([](platform::sim::SimMachine& m) {
      auto servers = m.adapterByName("Ethernet")->dnsServers();
      return servers.empty() ? std::string() : servers[0].str();
    });
  }
  std::string kdigHost(const std::string& name) {
    return run(*kdig_, {"@" + hostDnsServer(), "-p", "53", "+short", "+retry=0", "+timeout=3", name, "A"});
  }
};

TEST_F(DnsTakeoverE2E, QueriesToTheHostsServerReachTheTierAndTheRecordedHostServers) {
  // The access tier serves the tunnel's DNS.
  auto cfg = tunnel(false);
  cfg.EndUserConfig.NameResolution = NameResolutionInfo{std::vector<std::string>{"127.0.0.21"}, {}};
  auto r = pr->SetupTunnels(cfg);
  ASSERT_EQ(r.ErrorCode, 0) << r.ErrorDescription;
  ASSERT_EQ(hostDnsServer(), "127.0.0.5");
  EXPECT_EQ(items(hostDns_->GetPrimaryDnsConfig().Nameservers), std::vector<std::string>{"127.0.0.22"});

  EXPECT_EQ(kdigHost("git.corp.test"), "10.1.2.3\n");
  EXPECT_NE(tier_->log().find("query[A] git.corp.test"), std::string::npos) << tier_->log();
  EXPECT_EQ(kdigHost("www.exc.test"), "192.0.2.50\n");
  EXPECT_NE(host_->log().find("query[A] www.exc.test"), std::string::npos) << host_->log();

  pr->DeleteTunnels();
  EXPECT_EQ(hostDnsServer(), "127.0.0.22") << "the DHCP servers are back";
}

TEST_F(DnsRoutingE2E, DeletedTunnelLeavesNoProxyAnswering) {
  ASSERT_EQ(pr->SetupTunnels(tunnel(false)).ErrorCode, 0);
  auto [ip, port] = proxyAddr();
  ASSERT_FALSE(port.empty());
  ASSERT_EQ(dig("git.corp.test"), "10.1.2.3\n");
  pr->DeleteTunnels();
  // Closed by the time the delete returns.
  auto out = run(*dig_, {"@" + ip, "-p", port, "git.corp.test", "A", "+short", "+tries=1", "+time=1"});
  EXPECT_EQ(out.find("10.1.2.3"), std::string::npos) << out;
}

// The tunnel manager itself behind the proxy: what the answers teach it
// ends up on the simulated host.
class DomainRoutesE2E : public DnsRoutingE2E {
 protected:
  DomainRoutesE2E() { learnRoutes_ = true; }
  std::vector<std::string> allowedIPs() {
    return sim->with([](platform::sim::SimMachine& m) {
      std::vector<std::string> out;
      for (const auto& p : m.adapterByName("wgd")->wgConfig.peers)
        for (const auto& a : p.allowedIPs) out.push_back(a.str());
      return out;
    });
  }
  bool allows(const std::string& cidr) {
    auto a = allowedIPs();
    return std::find(a.begin(), a.end(), cidr) != a.end();
  }
  platform::Luid wgLuid() {
    return sim->with([](platform::sim::SimMachine& m) { return m.adapterByName("wgd")->luid; });
  }
};

TEST_F(DomainRoutesE2E, AnswersBecomeAllowedIPsAndRoutesUntilTheTunnelIsDeleted) {
  ASSERT_EQ(mgr->SetupTunnels(tunnel(false)).ErrorCode, 0);
  const platform::Luid eth = ethernetLuid(), wg = wgLuid();
  EXPECT_EQ(kdig("www.inc.test"), "10.7.7.7\n");
  EXPECT_EQ(kdig("www.exc.test"), "192.0.2.50\n");
  EXPECT_EQ(kdig("git.corp.test"), "10.1.2.3\n");

  // Included: the tier's peer carries the address and the tunnel routes it,
  // before the client has the answer (its first packet must not miss).
  EXPECT_TRUE(allows("10.7.7.7/32"));
  EXPECT_TRUE(hasRoute("10.7.7.7/32", "10.200.0.100", wg));
  // Excluded: routed via the default gateway, not into the tunnel.
  EXPECT_TRUE(hasRoute("192.0.2.50/32", "192.168.1.1", eth));
  EXPECT_FALSE(allows("192.0.2.50/32"));
  // Private domains are the tier's CIDRs' business: no address of their own.
  EXPECT_FALSE(allows("10.1.2.3/32"));
  for (const auto& r : routes()) EXPECT_NE(r.destination.str(), "10.1.2.3/32");

  mgr->DeleteTunnels();
  EXPECT_FALSE(allows("10.7.7.7/32"));
  for (const auto& r : routes()) {
    EXPECT_NE(r.destination.str(), "10.7.7.7/32");
    EXPECT_NE(r.destination.str(), "192.0.2.50/32");
  }
}

// Answers that arrive together for new addresses (one applies the batch,
// the others wait for it, also those whose address another queued): every
// client gets its answer only once its address is routed.
TEST_F(DomainRoutesE2E, EveryAnswerOfABurstArrivesAfterItsRoute) {
  ASSERT_EQ(mgr->SetupTunnels(tunnel(false)).ErrorCode, 0);
  const platform::Luid wg = wgLuid();
  auto [ip, port] = proxyAddr();
  std::vector<std::thread> clients;
  std::mutex mu;
  std::vector<std::string> wrong;
  mgr->withLockForTest([&] {
    for (int i = 0; i < 8; ++i)
      clients.emplace_back([&, i] {
        auto name = fmt::format("n{}.inc.test", i);
        auto got = kdigAt(ip, port, name);
        std::lock_guard lk(mu);
        if (got != "10.7.7.7\n") wrong.push_back(name + " answered " + got);
        else if (!allows("10.7.7.7/32") || !hasRoute("10.7.7.7/32", "10.200.0.100", wg))
          wrong.push_back(name + " arrived before its route");
      });
    // At least the first answer is queued and waits for this lock (each
    // name is new to the cache, so others may queue beside it).
    testsupport::eventually([&] { return mgr->pendingLearntForTest() >= 1; });
    EXPECT_GE(mgr->pendingLearntForTest(), 1u);
  });
  for (auto& t : clients) t.join();
  EXPECT_TRUE(wrong.empty()) << fmt::format("{}", fmt::join(wrong, "; "));
}

// A tunnel deleted while an answer for one of its domains waits for the
// manager's lock: the delete does not wait for that answer (whose work
// needs the lock), and that work leaves nothing of the deleted tunnel
// behind.
TEST_F(DomainRoutesE2E, DeletingTheTunnelWhileAnAnswerWaitsForTheManagerEnds) {
  ASSERT_EQ(mgr->SetupTunnels(tunnel(false)).ErrorCode, 0);
  auto [ip, port] = proxyAddr();
  std::future<std::string> answer;
  mgr->deleteTunnelsAfterForTest([&] {
    answer = std::async(std::launch::async, [&] { return kdigAt(ip, port, "late.inc.test"); });
    testsupport::eventually([&] { return mgr->pendingLearntForTest() >= 1; });
    ASSERT_EQ(mgr->pendingLearntForTest(), 1u);
  });
  // The proxy's address no longer answers.
  auto out = kdigAt(ip, port, "git.corp.test");
  EXPECT_EQ(out.find("10.1.2.3"), std::string::npos) << out;
  // The held answer had no socket left to go out on.
  (void)answer.get();
  // Joins the closed proxy, so the held answer's work is done.
  mgr->stopDnsProxyForTest();
  EXPECT_EQ(mgr->pendingLearntForTest(), 0u);
  EXPECT_FALSE(allows("10.7.7.7/32"));
  for (const auto& r : routes()) EXPECT_NE(r.destination.str(), "10.7.7.7/32");
}

}  // namespace

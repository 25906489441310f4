// Tunnel set-up and tear-down end to end on the simulated PC.
#include <gtest/gtest.h>

#include <future>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/files.h"
#include "crypto/base64.h"
#include "dns/client.h"
#include "dns/proxy.h"
#include "manager_harness.h"
#include "platform/winmodel/machine_file.h"
#include "service/tunnel/manager.h"
#include "service/tunnel/wgclient.h"
#include "support/tiers.h"

namespace {

using namespace simpc;
using namespace service;
using namespace std::chrono_literals;

// The same seed gives the same key text, so tests can recognise a peer or private key by its seed.
std::string key(uint8_t seed) { return testsupport::wgKey(seed); }

// The domain is in mixed case on purpose: one test checks that it is stored as "corp.example",
// another that a change of case alone is no change.
EnduserFacingAccessTierInfo tier(const std::string& endpoint, uint8_t keySeed, const std::string& tunnelIP,
                                 std::vector<std::string> cidrs) {
  auto t = testsupport::accessTier(keySeed, endpoint, tunnelIP);
  t.CIDRs = std::move(cidrs);
  t.Domains = std::vector<std::string>{"Corp.Example"};
  return t;
}

EndUserServiceTunnelConfig twoTiers() {
  return testsupport::serviceTunnel("st-42", {tier("192.0.2.10", 1, "10.200.0.1", {"10.10.0.0/16"}),
                                              tier("192.0.2.11", 2, "10.200.0.2", {"10.11.0.0/16", "10.12.0.0/24"})});
}

class TunnelTest : public ManagerTest {
 protected:
  // Every test starts with a manager whose proxy port is 0, which lets the system pick a free one.
  // A test that needs a particular port calls make() again.
  TunnelTest() { make(); }
  // A new manager (and adapter) with the test's timings and `dnsListen`.
  void make(const std::string& dnsListen = "127.0.0.1:0") {
    // The fixture lets go of the old adapter and manager before it starts their successors on the
    // same simulated machine.
    adapter.reset();
    pr.reset();
    auto deps = managerDeps();
    deps.settings.dnsListenAddress = dnsListen;
    startManager(std::move(deps));
  }
  SimAdapter wg() { return adapterRow(); }
  std::vector<std::string> tunnelRoutes() {
    std::vector<std::string> out;
    Luid l = wg().luid;
    for (const auto& r : routes())
      if (r.luid == l && r.nextHop.str() == "10.200.0.100") out.push_back(r.destination.str());
    return out;
  }
  // A missing file reads as empty text, so a search in it fails the expectation instead of the
  // read.
  std::string savedFile() { return base::readFile(pr->configFilePath()).value_or(""); }
  void unreachable(const std::string& ip) {
    sim->with([&](SimMachine& m) { m.unreachableEndpoints.insert(*IPv4::parse(ip)); });
  }
  // Everything the machine keeps (adapters with addresses and MTU, routes,
  // neighbours, DNS settings, NRPT rules, proxy) and the peers of every
  // WireGuard device: what a set-up may change.
  std::string hostState() {
    return sim->with([](SimMachine& live) {
      // Cache flushes are acts, not state a tear-down could undo.
      SimMachine m = live;
      // The counter is cleared in the copy, so taking a snapshot never alters the live machine.
      m.dnsCacheFlushes = 0;
      std::string peers;
      for (const auto& [luid, a] : m.adapters)
        for (const auto& p : a.wgConfig.peers) peers += fmt::format("{} peer {}\n", a.name, crypto::wgKeyString(p.publicKey));
      // Peers are added as text, one line each with the adapter's name, so a single peer left
      // behind makes two snapshots differ.
      return encodeMachine(m) + "\n" + peers;
    });
  }
  // Keys come in the device's order, so comparing the whole vector checks number, order and
  // identity at once.
  std::vector<std::string> peerKeys() {
    std::vector<std::string> out;
    for (const auto& p : wg().wgConfig.peers) out.push_back(crypto::wgKeyString(p.publicKey));
    return out;
  }
  std::string hostChangesPath() { return host->paths->resolve(kHostChangesPath); }
};

TEST_F(TunnelTest, SetUpConfiguresTheHostAndDeleteRemovesIt) {
  auto r = pr->SetupTunnels(twoTiers());
  ASSERT_EQ(r.ErrorCode, 0) << r.ErrorDescription;
  // A successful set-up answers with the tiers' addresses, in tier order.
  EXPECT_EQ(r.Data, base::json::Json::parse(R"(["192.0.2.10","192.0.2.11"])"));

  auto a = wg();
  EXPECT_NE(std::find(a.addresses.begin(), a.addresses.end(), *IPv4Prefix::parse("10.200.0.100/32")),
            a.addresses.end());
  ASSERT_EQ(a.wgConfig.peers.size(), 2u);
  EXPECT_EQ(crypto::wgKeyString(*a.wgConfig.privateKey), key(0x42));
  std::vector<std::string> ips;
  for (const auto& p : a.wgConfig.peers[1].allowedIPs) ips.push_back(p.str());
  // A peer's allowed addresses begin with the tier's own tunnel address as a /32, followed by its
  // CIDRs in the order given.
  EXPECT_EQ(ips, (std::vector<std::string>{"10.200.0.2/32", "10.11.0.0/16", "10.12.0.0/24"}));
  EXPECT_EQ(a.wgConfig.peers[0].endpoint->addr.str(), "192.0.2.10");
  auto rt = tunnelRoutes();
  // Five routes are wanted: a /32 for each of the two tiers, plus the one CIDR of the first and
  // the two of the second.
  for (const char* want : {"10.200.0.1/32", "10.10.0.0/16", "10.200.0.2/32", "10.11.0.0/16", "10.12.0.0/24"})
    EXPECT_NE(std::find(rt.begin(), rt.end(), want), rt.end()) << want;
  EXPECT_EQ(a.mtu, kTunnelMTU);
  EXPECT_EQ(pr->HandleTunnelStatus().Status, "Configured");
  // This matches the saved text literally, including the space after the colon, so a change in
  // JSON layout breaks it.
  EXPECT_NE(savedFile().find("\"service_tunnel_id\": \"st-42\""), std::string::npos);
  // Domains are kept lower-cased.
  EXPECT_EQ(items(items(pr->GetServiceTunnelConfig().AccessTiers)[0].Domains)[0], "corp.example");

  pr->DeleteTunnels();
  // wg() returns a copy, so the adapter has to be read again to see what the tear-down did.
  a = wg();
  EXPECT_EQ(std::find(a.addresses.begin(), a.addresses.end(), *IPv4Prefix::parse("10.200.0.100/32")),
            a.addresses.end());
  EXPECT_TRUE(a.wgConfig.peers.empty());
  EXPECT_TRUE(tunnelRoutes().empty());
  EXPECT_EQ(pr->HandleTunnelStatus().Status, "NotConfigured");
  // With no tunnel the tiers are saved as null, not as an empty list.
  EXPECT_NE(savedFile().find("\"access_tiers\": null"), std::string::npos);
}

TEST_F(TunnelTest, TheStatusAnswersWhileAConfiguringOperationHoldsTheManager) {
  ASSERT_EQ(pr->SetupTunnels(twoTiers()).ErrorCode, 0);
  // Held as a host event's processing holds it: the status does not wait.
  pr->withLockForTest([&] {
    // The status is asked from another thread because this one is inside the manager's lock.
    // Twenty seconds is only an upper bound for a slow machine.
    auto status = std::async(std::launch::async, [&] { return pr->HandleTunnelStatus(); });
    ASSERT_EQ(status.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(status.get().Status, "Configured");
  });
}

TEST_F(TunnelTest, TheSameConfigurationTwiceChangesNothing) {
  ASSERT_EQ(pr->SetupTunnels(twoTiers()).ErrorCode, 0);
  // Taken after the first set-up, so an equal count later shows that the repeated request ran no
  // command at all.
  size_t commands = sim->commandsRun().size();
  auto again = twoTiers();
  // Only letter case differs: the same configuration once validated.
  (*(*again.AccessTiers)[0].Domains)[0] = "CORP.example";
  auto r = pr->SetupTunnels(again);
  EXPECT_EQ(r.ErrorCode, 0);
  // Both outcomes return code 0; null data is what tells "nothing to do" from a set-up that was
  // carried out, which returns the addresses.
  EXPECT_TRUE(r.Data.is_null());
  EXPECT_EQ(sim->commandsRun().size(), commands);

  // An added empty list is a change.
  auto changed = twoTiers();
  (*changed.AccessTiers)[0].PublicCIDRs = IncludeExclude{std::vector<std::string>{}, std::nullopt};
  auto r2 = pr->SetupTunnels(changed);
  EXPECT_EQ(r2.ErrorCode, 0);
  EXPECT_FALSE(r2.Data.is_null());
}

TEST_F(TunnelTest, InvalidConfigurationIsRefusedAndTheTunnelStays) {
  ASSERT_EQ(pr->SetupTunnels(twoTiers()).ErrorCode, 0);
  struct Case {
    // Each function damages one field of an otherwise valid configuration. An empty tier list and
    // an unset one must give the same error.
    std::function<void(EndUserServiceTunnelConfig&)> spoil;
    std::string error;
  } cases[] = {
      {[](auto& c) { (*c.AccessTiers)[1].SiteName = ""; }, "access tier sitename not specified"},
      {[](auto& c) { (*c.AccessTiers)[0].CName = ""; }, "access tier cname not specified"},
      {[](auto& c) { c.AccessTiers = std::vector<EnduserFacingAccessTierInfo>{}; }, "missing access tier configs"},
      {[](auto& c) { c.AccessTiers.reset(); }, "missing access tier configs"},
  };
  for (const auto& c : cases) {
    auto cfg = twoTiers();
    // A different ID makes a wrongly adopted configuration visible: the status would then report
    // "other" instead of "st-42".
    cfg.ServiceTunnelID = "other";
    c.spoil(cfg);
    auto r = pr->SetupTunnels(cfg);
    EXPECT_EQ(r.ErrorCode, ErrCodeInvalidRequest);
    EXPECT_EQ(r.ErrorDescription, c.error);
    EXPECT_EQ(pr->HandleTunnelStatus().ServiceTunnelID, "st-42");
    EXPECT_EQ(wg().wgConfig.peers.size(), 2u);
  }
}

TEST_F(TunnelTest, NoAnsweringTierMeansTunnelDownAndNothingLeft) {
  // Both tiers have to be silent, since one that answers is enough for success. The addresses
  // resolve and the configuration is valid, so the failure is a tunnel that is down, not an
  // invalid request.
  unreachable("192.0.2.10");
  unreachable("192.0.2.11");
  auto r = pr->SetupTunnels(twoTiers());
  EXPECT_EQ(r.ErrorCode, ErrCodeTunnelDown);
  EXPECT_EQ(r.ErrorDescription, "Tunnel status is DOWN");
  EXPECT_EQ(pr->HandleTunnelStatus().Status, "NotConfigured");
  EXPECT_TRUE(wg().wgConfig.peers.empty());
  EXPECT_TRUE(tunnelRoutes().empty());
  EXPECT_NE(savedFile().find("\"access_tiers\": null"), std::string::npos);
}

TEST_F(TunnelTest, OneAnsweringTierIsEnough) {
  unreachable("192.0.2.11");
  auto r = pr->SetupTunnels(twoTiers());
  EXPECT_EQ(r.ErrorCode, 0) << r.ErrorDescription;
  auto tunnel = pr->GetServiceTunnelConfig();
  // Health is judged against the configuration the manager now holds: one of its two tiers
  // answers, hence "PartiallyHealthy".
  auto h = getServiceTunnelHealthStatus(*wgClient, "wgt", &tunnel);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->health, "PartiallyHealthy");
}

TEST_F(TunnelTest, BadKeyOrUnresolvableTiersFailBeforeAnythingIsInForce) {
  auto badKey = twoTiers();
  // A WireGuard key is 32 bytes, written as 44 base64 characters, so this text cannot be one. The
  // code expected is that of a failed operation, not of an invalid request.
  badKey.EndUserConfig.WireguardPrivateKey = "short";
  auto r = pr->SetupTunnels(badKey);
  EXPECT_EQ(r.ErrorCode, ErrCodeOperationFailed);
  EXPECT_EQ(pr->HandleTunnelStatus().Status, "NotConfigured");

  auto nowhere = twoTiers();
  // The .invalid top-level domain is reserved and never resolves.
  for (auto& t : *nowhere.AccessTiers) t.CName = "no-such-host.invalid";
  r = pr->SetupTunnels(nowhere);
  EXPECT_EQ(r.ErrorCode, ErrCodeOperationFailed);
  EXPECT_EQ(pr->HandleTunnelStatus().Status, "NotConfigured");
}

TEST_F(TunnelTest, AlwaysOnFileFollowsTheRule) {
  // Not in force: a file left from before goes.
  EndUserServiceTunnelConfig old;
  // An empty configuration will do, because this half checks only whether the file is still there.
  ASSERT_TRUE(storeAlwaysONTunnelConfig(pr->alwaysOnFilePath(), &old));
  ASSERT_EQ(pr->SetupTunnels(twoTiers()).ErrorCode, 0);
  EXPECT_FALSE(std::filesystem::exists(pr->alwaysOnFilePath()));

  // In force: every configuration is kept.
  BaseConfig trusted;
  trusted.TrustedNetworksConfig =
      TrustedNetworksConfig{std::vector<std::string>{"aa-bb-cc-dd-ee-ff"}, std::nullopt, true, false};
  // The base configuration must be accepted before the next set-up, which decides by it whether to
  // keep the file.
  auto r = pr->HandleBaseConfig(trusted);
  ASSERT_EQ(r.ErrorCode, 0) << r.ErrorDescription;
  auto next = twoTiers();
  // The new ID makes this a changed configuration, so the set-up is carried out and not skipped as
  // a repeat. It also shows that the file holds this configuration and not the earlier one.
  next.ServiceTunnelID = "st-43";
  ASSERT_EQ(pr->SetupTunnels(next).ErrorCode, 0);
  EXPECT_EQ(getAlwaysONTunnelConfig(pr->alwaysOnFilePath()).value().ServiceTunnelID, "st-43");
  pr->DeleteTunnels();
  // Deleting the tunnel removes the file even while the rule is in force.
  EXPECT_FALSE(std::filesystem::exists(pr->alwaysOnFilePath()));
}

TEST_F(TunnelTest, DeleteWithNothingConfiguredOnlySaves) {
  size_t commands = sim->commandsRun().size();
  pr->DeleteTunnels();
  // Nothing was configured, so no command may run, yet the state file must still be written.
  EXPECT_EQ(sim->commandsRun().size(), commands);
  EXPECT_NE(savedFile().find("\"device_name\": \"wgt\""), std::string::npos);
}

// Asks the running proxy (UDP) for `name`; the reply's rcode, or -1.
int askProxy(const std::shared_ptr<TunnelManager>& pr, const net::RuntimePtr& rt, const std::string& name) {
  // No proxy and no reply both give -1, which is no DNS response code and so cannot pass for an
  // answer.
  auto proxy = pr->dnsProxyForTest();
  if (!proxy) return -1;
  // The proxy is asked for its address because the configured port is 0 and the real one is known
  // only once it listens.
  std::string addr = proxy->UdpAddr();
  dns::ClientSettings cs;
  cs.net = "udp";
  cs.dialTimeout = cs.readTimeout = cs.writeTimeout = 2s;
  dns::Message q;
  q.hdr.id = 7;
  q.SetQuestion(name, dns::TypeA);
  auto r = dns::Client(cs, rt).Exchange(q, addr);
  return r.msg ? r.msg->hdr.rcode : -1;
}

TEST_F(TunnelTest, SetUpStartsTheDnsProxyAndDeleteStopsIt) {
  auto cfg = twoTiers();
  // The server is given without a port; the proxy's configuration below must show it with :53
  // added.
  cfg.EndUserConfig.NameResolution = NameResolutionInfo{std::vector<std::string>{"10.53.0.1"}, std::nullopt};
  ASSERT_EQ(pr->SetupTunnels(cfg).ErrorCode, 0);
  // This reference is kept across the second set-up. Were the old proxy freed, the new one could
  // be given the same address and the comparison of pointers would prove nothing.
  std::shared_ptr<dns::DnsProxy> proxy = pr->dnsProxyForTest();
  ASSERT_TRUE(proxy);
  ASSERT_TRUE(proxy->config().nameResolution);
  EXPECT_EQ(proxy->config().nameResolution->NameServers, std::vector<std::string>{"10.53.0.1:53"});
  EXPECT_FALSE(proxy->config().preDnsHandler) << "no DNS filter without filtering";

  // A new configuration replaces the proxy. Without tunnel DNS servers and
  // with a host that has no DNS servers, a public name gets the empty reply.
  sim->with([](SimMachine& m) { m.adapterByName("Ethernet")->dhcpDns.clear(); });
  ASSERT_EQ(pr->SetupTunnels(twoTiers()).ErrorCode, 0);
  {
    // The block ends this reference before DeleteTunnels is called, so the test does not keep the
    // running proxy alive through the tear-down.
    auto next = pr->dnsProxyForTest();
    ASSERT_TRUE(next);
    EXPECT_NE(next, proxy);
    EXPECT_FALSE(next->config().nameResolution);
  }
  EXPECT_EQ(askProxy(pr, rt, "www.public.test."), dns::RcodeSuccess);

  pr->DeleteTunnels();
  EXPECT_FALSE(pr->dnsProxyForTest());
  proxy.reset();
}

TEST_F(TunnelTest, WithDnsFilteringOnSetUpLeavesTheProxyAlone) {
  // The base configuration is put in place directly, so the set-up is the only request made here.
  // It must succeed and still leave the manager without a proxy.
  pr->adoptBaseConfigForTest(BaseConfig{true, "dev-1", std::vector<std::string>{"198.51.100.53"}});
  ASSERT_EQ(pr->SetupTunnels(twoTiers()).ErrorCode, 0);
  EXPECT_FALSE(pr->dnsProxyForTest());
}

TEST_F(TunnelTest, ProxyThatCannotListenFailsSetUpWith3003) {
  // Hold the UDP port the proxy wants.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // The zeroed address leaves the port at 0, so bind picks a free one and getsockname then tells
  // which.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // The manager is rebuilt to listen on the very port that is now taken.
  make("127.0.0.1:" + std::to_string(ntohs(a.sin_port)));

  // The socket stays open until the set-up has returned; closing it earlier would let the proxy
  // start.
  auto r = pr->SetupTunnels(twoTiers());
  ::close(fd);
  EXPECT_EQ(r.ErrorCode, ErrCodeDnsProxyStart);
  EXPECT_NE(r.ErrorDescription.find(dns::ErrUDPBindFailed.text()), std::string::npos) << r.ErrorDescription;
  // The proxy's failure undoes the rest too: no peer, route or configured status may remain.
  EXPECT_EQ(pr->HandleTunnelStatus().Status, "NotConfigured");
  EXPECT_TRUE(wg().wgConfig.peers.empty());
  EXPECT_TRUE(tunnelRoutes().empty());
  EXPECT_FALSE(pr->dnsProxyForTest());
}

// Private key, local address, peer key, endpoint and prefix all differ from those of twoTiers(),
// so anything left over from a refused set-up stands out.
EndUserServiceTunnelConfig oneTier() {
  EndUserServiceTunnelConfig c;
  c.ServiceTunnelID = "st-7";
  c.EndUserConfig.WireguardPrivateKey = key(0x43);
  c.EndUserConfig.LocalIpAddress = "10.201.0.100";
  c.AccessTiers = std::vector<EnduserFacingAccessTierInfo>{tier("192.0.2.20", 7, "10.201.0.1", {"10.20.0.0/16"})};
  return c;
}

// Holds a loopback port, UDP and TCP both, until destroyed: the proxy needs
// both, and another process may take a TCP port of the same number.
struct HeldPort {
  HeldPort() {
    // The system picks a free UDP port, then TCP is tried on the same number. If that is taken,
    // both sockets are closed and another port is tried, up to 50 times; a TCP socket that is
    // bound ends the loop.
    for (int tries = 0; tries < 50 && tcp < 0; ++tries) {
      udp = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      ::getsockname(udp, reinterpret_cast<sockaddr*>(&a), &len);
      int t = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        tcp = t;
        port = ntohs(a.sin_port);
      } else {
        ::close(t);
        ::close(udp);
        // Marks the socket as closed, so the destructor does not close a descriptor number that
        // may since belong to something else.
        udp = -1;
      }
    }
  }
  ~HeldPort() {
    ::close(tcp);
    ::close(udp);
  }
  int udp = -1, tcp = -1;
  uint16_t port = 0;
};

// Every point at which a set-up can fail: the refusal leaves the host as it
// was before the request, and the next set-up holds exactly its own peers.
TEST_F(TunnelTest, ARefusedSetUpLeavesTheHostAsItWas) {
  struct Case {
    std::string name;
    // Prepares the failure (before the host state is taken) and returns
    // what ends it.
    std::function<std::function<void()>(EndUserServiceTunnelConfig&)> arrange;
    int64_t code;
  } cases[] = {
      {"bad CIDR in the last tier",
       [](EndUserServiceTunnelConfig& c) {
         (*c.AccessTiers)[1].CIDRs = std::vector<std::string>{"10.11.0.0/99"};
         // An empty function means there is nothing to end: the fault is in this configuration
         // only, and the loop skips the call.
         return std::function<void()>{};
       },
       ErrCodeOperationFailed},
      {"no tier resolves",
       [](EndUserServiceTunnelConfig& c) {
         for (auto& t : *c.AccessTiers) t.CName = "no-such-host.invalid";
         return std::function<void()>{};
       },
       ErrCodeOperationFailed},
      {"device configuration fails",
       [this](EndUserServiceTunnelConfig&) {
         // Nothing ends this fault, yet the set-up that follows must succeed, so the failed
         // attempt has to use it up.
         sim->injectFault("wg.SetConfiguration", "A device attached to the system is not functioning.");
         return std::function<void()>{};
       },
       ErrCodeOperationFailed},
      {"DNS proxy port taken",
       [this](EndUserServiceTunnelConfig&) {
         // The holder is shared because std::function copies what it captures, and a copied
         // HeldPort would close the same descriptors twice.
         auto held = std::make_shared<HeldPort>();
         make("127.0.0.1:" + std::to_string(held->port));
         return std::function<void()>{[held]() mutable { held.reset(); }};
       },
       ErrCodeDnsProxyStart},
      {"no tier answers",
       [this](EndUserServiceTunnelConfig&) {
         unreachable("192.0.2.10");
         unreachable("192.0.2.11");
         return std::function<void()>{[this] { sim->with([](SimMachine& m) { m.unreachableEndpoints.clear(); }); }};
       },
       ErrCodeTunnelDown},
  };
  // The cases share one machine, so each must leave it ready for the next. The manager made for
  // the taken port also serves the case after it.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = twoTiers();
    cfg.MTU = 1280;  // the MTU goes back too
    auto end = c.arrange(cfg);
    // Taken after arrange, which may have rebuilt the manager; a snapshot from before would count
    // that as the set-up's doing.
    std::string before = hostState();
    auto r = pr->SetupTunnels(cfg);
    EXPECT_EQ(r.ErrorCode, c.code) << r.ErrorDescription;
    EXPECT_EQ(hostState(), before);
    EXPECT_EQ(pr->HandleTunnelStatus().Status, "NotConfigured");
    // No record may remain, or the next start would have changes to undo that are already undone.
    EXPECT_FALSE(std::filesystem::exists(hostChangesPath()));
    // The obstacle goes before the next set-up, which uses the same manager and so the same proxy
    // port.
    if (end) end();

    auto ok = pr->SetupTunnels(oneTier());
    ASSERT_EQ(ok.ErrorCode, 0) << ok.ErrorDescription;
    EXPECT_EQ(ok.Data, base::json::Json::parse(R"(["192.0.2.20"])"));
    // A peer left by the refused attempt, with seed 1 or 2, would show up beside seed 7.
    EXPECT_EQ(peerKeys(), std::vector<std::string>{key(7)});
    pr->DeleteTunnels();
    EXPECT_EQ(hostState(), before) << "tear-down is set-up's inverse";
  }
}

TEST_F(TunnelTest, ARefusedSetUpAfterATunnelLeavesWhatItsTearDownLeft) {
  // Taken before any tunnel exists, so it is the state both the refusal and the final tear-down
  // must return to.
  std::string before = hostState();
  ASSERT_EQ(pr->SetupTunnels(twoTiers()).ErrorCode, 0);
  auto bad = twoTiers();
  bad.ServiceTunnelID = "st-43";
  (*bad.AccessTiers)[1].CIDRs = std::vector<std::string>{"10.11.0.0/99"};
  EXPECT_EQ(pr->SetupTunnels(bad).ErrorCode, ErrCodeOperationFailed);
  // The earlier tunnel does not come back. A request that fails validation leaves st-42 running,
  // but this one fails later, when st-42 has already been taken down.
  EXPECT_EQ(hostState(), before);
  pr->DeleteTunnels();
  // Deleting once more, with no tunnel left, must change nothing.
  EXPECT_EQ(hostState(), before);
}

TEST_F(TunnelTest, HostRoutesWithAnExcludedPrefixSurviveSetUpAndTearDown) {
  // The LAN's own on-link route, and a static route of the user's.
  Luid eth = ethernetLuid();
  sim->with([&](SimMachine& m) {
    m.addRoute(ForwardRow{eth, 4, *IPv4Prefix::parse("203.0.113.0/24"), *IPv4::parse("192.168.1.1"), 1, IpProtoNetmgmt});
  });
  std::string before = hostState();
  auto cfg = twoTiers();
  (*cfg.AccessTiers)[0].PublicCIDRs = IncludeExclude{std::vector<std::string>{"198.51.100.0/24"},
                                                     std::vector<std::string>{"192.168.1.0/24", "203.0.113.0/24"}};
  ASSERT_EQ(pr->SetupTunnels(cfg).ErrorCode, 0);
  auto rt = tunnelRoutes();
  // The included public prefix goes through the tunnel, while the two excluded ones equal routes
  // the host already has. Those must be neither replaced now nor removed with the tunnel.
  EXPECT_NE(std::find(rt.begin(), rt.end(), "198.51.100.0/24"), rt.end());
  EXPECT_TRUE(hasRoute("192.168.1.0/24", "0.0.0.0", eth));
  EXPECT_TRUE(hasRoute("203.0.113.0/24", "192.168.1.1", eth));
  EXPECT_TRUE(std::filesystem::exists(hostChangesPath())) << "the tunnel's changes are on record";

  pr->DeleteTunnels();
  EXPECT_TRUE(hasRoute("192.168.1.0/24", "0.0.0.0", eth));
  EXPECT_TRUE(hasRoute("203.0.113.0/24", "192.168.1.1", eth));
  EXPECT_EQ(hostState(), before);
  // Searching backwards from position 0 tests only the start of the text, so this checks that no
  // command line begins with "route ".
  for (const auto& cmd : sim->commandsRun()) EXPECT_NE(cmd.rfind("route ", 0), 0u) << cmd;
  EXPECT_FALSE(std::filesystem::exists(hostChangesPath()));
}

// A run that ends without its clean-up (killed) leaves its record; the next
// start-up removes exactly what it holds. Here the adapter outlives the run,
// so every recorded change is still there to remove.
TEST_F(TunnelTest, TheNextStartRemovesExactlyWhatACrashedRunAdded) {
  Luid eth = ethernetLuid();
  // The user's route to a prefix the tunnel carries too.
  sim->with([&](SimMachine& m) {
    // The destination equals the first tier's CIDR, so a clean-up that went by prefix alone would
    // take the user's route as well. Adapter and next hop tell the two apart.
    m.addRoute(ForwardRow{eth, 4, *IPv4Prefix::parse("10.10.0.0/16"), *IPv4::parse("192.168.1.1"), 1, IpProtoNetmgmt});
  });
  // Cache flushes are acts, not state to undo.
  auto state = [this] {
    // Works on a copy, as hostState() does, but leaves out the list of peers.
    return sim->with([](SimMachine& m) {
      SimMachine copy = m;
      copy.dnsCacheFlushes = 0;
      return encodeMachine(copy);
    });
  };
  std::string before = state();
  auto cfg = twoTiers();
  cfg.MTU = 1280;
  ASSERT_EQ(pr->SetupTunnels(cfg).ErrorCode, 0);
  // Only the manager is dropped; the fixture still holds the adapter, so its addresses, routes and
  // MTU stay as the tunnel set them.
  pr.reset();  // no tear-down

  // The new manager has no memory of the earlier set-up, so what to remove has to come from the
  // record on disk.
  auto next = std::make_shared<TunnelManager>(managerDeps());
  next->DelFromExcRouteStore();
  EXPECT_EQ(state(), before);
  EXPECT_TRUE(hasRoute("10.10.0.0/16", "192.168.1.1", eth));
  // The record goes once its changes are undone, so a later start does not act on it again.
  EXPECT_FALSE(std::filesystem::exists(hostChangesPath()));
}

}  // namespace

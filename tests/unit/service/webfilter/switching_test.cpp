// URL filtering switched by the tunnel manager on a simulated PC (PAC by
// WinHTTP), with a loopback agent: restarts, clean-up, the per-request
// decision and exclude-domain updates.
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "platform/sim/sim_host.h"
#include "service/tunnel/manager.h"
#include "support/log_capture.h"
#include "support/proxytool_peers.h"
#include "support/runtime.h"
#include "support/swg_agent.h"
#include "support/table_resolver.h"
#include "support/tempdir.h"
#include "urlfilter/local_proxy_server.h"

namespace {

using namespace platform;
using namespace platform::sim;
using namespace service;
using namespace testsupport;
using namespace std::chrono_literals;

// Runs a real TunnelManager against a simulated PC and a loopback agent. Tests switch URL
// filtering through the manager, then look at the proxy it holds and at the WinHTTP setting of the
// simulated machine.
class SwitchingTest : public RuntimeTest {
 protected:
  SwitchingTest() {
    // This flag lives outside the fixture, so it must be set before the manager configures
    // anything and cleared again in the destructor; otherwise it would carry over into later tests
    // of the same process.
    configurePACByWinHttp = true;
    std::filesystem::create_directories(dir.path() / "ProgramData/Corvel/corvelwgs");
    auto scm = std::make_shared<SimScm>(true, [](const std::string&, const ServiceStatus&) {});
    scm->setHandleSignals(false);
    sim = SimHost::create(std::make_shared<EnvPaths>(dir.str()), scm, SimMachine::defaultWindowsHost());
    // The host shares this resolver with the fixture, so a test can add names after the manager
    // has been built.
    sim->host()->resolver = resolver;
    ManagerDeps deps;
    deps.host = sim->host();
    deps.runtime = rt;
    deps.deviceName = "wg0";
    deps.commands = NetshNew(sim->host());
    deps.localProxyLogger = std::make_shared<base::log::Logger>();
    // The loopback agent defines this token, so what the proxy presents can be checked against
    // what the agent received.
    deps.reportingToken = [] { return base::Result<std::string>(SwgAgent::kToken); };
    deps.settings.urlFilter.proxy.agentRoots = agent.roots();
    deps.settings.urlFilter.cportal.agentRoots = agent.roots();
    // With the first check an hour away and a period of a day, no portal check falls due while a
    // test runs. The check URL stays on loopback in any case.
    deps.settings.urlFilter.cportal.firstCheck = 1h;
    deps.settings.urlFilter.cportal.portalPeriod = 24h;
    deps.settings.urlFilter.cportal.connectivityCheckURL = "http://127.0.0.1:9/generate_204";
    mgr = std::make_shared<TunnelManager>(std::move(deps));
  }
  ~SwitchingTest() override {
    // Cleaning up comes before the flag is cleared, so that the PAC setting is undone by the same
    // method that made it. The simulated PC and the agent are members and still exist here.
    mgr->CleanupConfigs();
    configurePACByWinHttp = false;
  }
  // The default listen port 0 lets the system choose a free one, so tests do not collide;
  // proxyPort() finds out which it was.
  BaseConfig base(bool enabled, const std::string& agentAddr, const std::string& pac = "http://pac.test/proxy.pac",
                  const std::string& listen = "127.0.0.1:0") {
    BaseConfig b;
    b.URLFilterCfg = URLFilterDetails{enabled, pac, listen, agentAddr};
    return b;
  }
  std::string pacUrlInForce() {
    auto s = sim->with([](SimMachine& m) { return m.winHttpAdvProxy; });
    return s ? (*base::json::parse(*s))["AutoconfigUrl"].get<std::string>() : "<none>";
  }
  uint16_t proxyPort() {
    auto p = std::dynamic_pointer_cast<urlfilter::LocalProxyServer>(mgr->localProxyForTest());
    if (!p) return 0;
    auto a = p->listeningAddress();
    return static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
  }

  TempDir dir;
  std::shared_ptr<TableResolver> resolver = std::make_shared<TableResolver>();
  SwgAgent agent;
  SimHostPtr sim;
  // Declared last and so destroyed first, while the host, the agent and the resolver it was given
  // still exist.
  std::shared_ptr<TunnelManager> mgr;
};

TEST_F(SwitchingTest, SameConfigurationTwiceKeepsTheRunningProxy) {
  ASSERT_TRUE(mgr->switchURLFilterForTest(base(true, agent.address())));
  auto first = mgr->localProxyForTest();
  ASSERT_TRUE(first);
  EXPECT_EQ(pacUrlInForce(), "http://pac.test/proxy.pac");
  ASSERT_TRUE(mgr->switchURLFilterForTest(base(true, agent.address())));
  // The same pointer means that the proxy was left running, not replaced by an equal one.
  EXPECT_EQ(mgr->localProxyForTest(), first);
}

TEST_F(SwitchingTest, NewAgentAddressRestartsTheProxy) {
  ASSERT_TRUE(mgr->switchURLFilterForTest(base(true, agent.address())));
  // Holding this pointer keeps the first proxy's memory in use, so the second cannot get the same
  // address and the comparison below is reliable. The port must be read now too, as proxyPort()
  // asks whichever proxy is current.
  auto first = mgr->localProxyForTest();
  const uint16_t oldPort = proxyPort();
  ASSERT_TRUE(mgr->switchURLFilterForTest(base(true, "127.0.0.1:" + std::to_string(freePort()))));
  auto second = mgr->localProxyForTest();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_LT(connectLoopback(oldPort), 0) << "the old listener is closed";
}

TEST_F(SwitchingTest, SwitchingOffRemovesProxyAndGivesThePacSettingBack) {
  ASSERT_TRUE(mgr->switchURLFilterForTest(base(true, agent.address())));
  ASSERT_TRUE(mgr->switchURLFilterForTest(base(false, agent.address())));
  EXPECT_FALSE(mgr->localProxyForTest());
  EXPECT_EQ(pacUrlInForce(), "<none>") << "the machine had no WinHTTP proxy setting";
}

TEST_F(SwitchingTest, SwitchingOffRestoresTheMachinesOwnWinHttpSetting) {
  const std::string own =
      R"({"Proxy":"proxy.corp.test:3128","ProxyBypass":"","AutoconfigUrl":"http://wpad.corp.test/x.pac","AutoDetect":false})";
  // The machine's setting has to be there before the first switch, because that is when the
  // manager records what to put back.
  sim->with([&](SimMachine& m) { m.winHttpAdvProxy = own; });
  ASSERT_TRUE(mgr->switchURLFilterForTest(base(true, agent.address())));
  EXPECT_EQ(pacUrlInForce(), "http://pac.test/proxy.pac");
  // A second configuration keeps the first one's record of what was there.
  ASSERT_TRUE(mgr->switchURLFilterForTest(base(true, agent.address(), "http://pac.test/other.pac")));
  EXPECT_EQ(pacUrlInForce(), "http://pac.test/other.pac");
  ASSERT_TRUE(mgr->switchURLFilterForTest(base(false, agent.address())));
  // The whole text must come back, so the proxy server and the other fields are restored along
  // with the URL.
  EXPECT_EQ(sim->with([](SimMachine& m) { return m.winHttpAdvProxy; }), own);
}

// A proxy that cannot listen is an error: no PAC setting points at it, no
// proxy is recorded, and the same configuration sent again tries again.
TEST_F(SwitchingTest, AFailedListenAppliesNoPacAndTheSameConfigurationRetries) {
  // This socket occupies the port, so the proxy cannot listen there. It is closed before the
  // second attempt, which uses the identical configuration; had the failed one been remembered as
  // applied, that attempt would change nothing.
  int busy = listenLoopback(0);
  const std::string listen = "127.0.0.1:" + std::to_string(boundPort(busy));
  auto r = mgr->switchURLFilterForTest(base(true, agent.address(), "http://pac.test/proxy.pac", listen));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("failed to start local proxy"), std::string::npos) << r.error().text();
  EXPECT_FALSE(mgr->localProxyForTest());
  EXPECT_EQ(pacUrlInForce(), "<none>");
  ::close(busy);
  ASSERT_TRUE(mgr->switchURLFilterForTest(base(true, agent.address(), "http://pac.test/proxy.pac", listen)));
  EXPECT_TRUE(mgr->localProxyForTest());
  EXPECT_EQ(pacUrlInForce(), "http://pac.test/proxy.pac");
  // A fixed port in the configuration is kept as it is, unlike port 0, which stands for any free
  // one.
  EXPECT_EQ("127.0.0.1:" + std::to_string(proxyPort()), listen);
  int fd = connectLoopback(proxyPort());
  EXPECT_GE(fd, 0) << "the proxy listens now";
  if (fd >= 0) ::close(fd);
}

TEST_F(SwitchingTest, EmptyAgentAddressFailsAndRunsNothing) {
  auto r = mgr->switchURLFilterForTest(base(true, ""));
  ASSERT_FALSE(r);
  // The filter is enabled and has a PAC URL, so the missing agent address alone makes the start
  // fail.
  EXPECT_EQ(r.error().text(), "failed to start local proxy, err: swg agent forward address is not set");
  EXPECT_FALSE(mgr->localProxyForTest());
}

TEST_F(SwitchingTest, MissingTokenFailsTheStart) {
  // These dependencies have no reportingToken, unlike the fixture's. The manager then has to
  // obtain the token itself, and that ends at a key which the simulated PC does not provide.
  ManagerDeps deps;
  deps.host = sim->host();
  deps.runtime = rt;
  deps.commands = NetshNew(sim->host());
  auto m = std::make_shared<TunnelManager>(std::move(deps));
  auto r = m->switchURLFilterForTest(base(true, agent.address()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("failed to get reporting token, err:failed to read key from hardware id"))
      << r.error().text();
}

// The steps build on each other. The handler is created once, before the updates, so its answers
// must follow the manager's current state and not a copy taken at creation.
TEST_F(SwitchingTest, DecisionPerTarget) {
  ASSERT_TRUE(mgr->switchURLFilterForTest(base(true, agent.address())));
  auto pre = mgr->newPreProxyHandler();
  EXPECT_EQ(pre->CheckProxyToTarget("www.public.test"), urlfilter::kActionChain);

  EndUserServiceTunnelConfig t;
  EnduserFacingAccessTierInfo at;
  // The tier lists corp.test and the test asks for git.corp.test: a listed domain covers the names
  // below it.
  at.Domains = std::vector<std::string>{"corp.test"};
  t.AccessTiers = std::vector<EnduserFacingAccessTierInfo>{at};
  mgr->adoptTunnelConfigForTest(t);
  EXPECT_EQ(pre->CheckProxyToTarget("git.corp.test"), urlfilter::kActionTarget) << "tunnel private domain";

  mgr->URLFilterExcDomainsHandler(URLFilterExcDomains{std::vector<std::string>{"bank.test"}, std::nullopt});
  EXPECT_EQ(pre->CheckProxyToTarget("www.bank.test"), urlfilter::kActionTarget) << "excluded";

  resolver->set("portal.example", {"203.0.113.4"});
  EXPECT_EQ(pre->CheckProxyToTarget("portal.example"), urlfilter::kActionChain);
  mgr->AcFQDNsHandler(ATAddress{{"203.0.113.4"}});
  EXPECT_EQ(pre->CheckProxyToTarget("portal.example"), urlfilter::kActionTarget) << "an access tier's address";

  mgr->SetSwgAgentNotReachable(true);
  EXPECT_EQ(pre->CheckProxyToTarget("www.public.test"), urlfilter::kActionTarget) << "agent unreachable";
}

// Dropped means dropped altogether: a log line, no file on disk and no effect on later lookups of
// names below bank.test.
TEST_F(SwitchingTest, ExcludeUpdateWithoutProxyIsDropped) {
  LogCapture logs;
  mgr->URLFilterExcDomainsHandler(URLFilterExcDomains{std::vector<std::string>{"bank.test"}, std::nullopt});
  EXPECT_TRUE(logs.waitFor("local proxy was not enabled, bypass domain api was called:[\"bank.test\"]"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "ProgramData/Corvel/corvelwgs/urlfilter_excdomains"));
  EXPECT_FALSE(mgr->IsFQDNServedByCvlFeatures("www.bank.test"));
}

TEST_F(SwitchingTest, ExcludeDomainsOutliveTheProxy) {
  ASSERT_TRUE(mgr->switchURLFilterForTest(base(true, agent.address())));
  // The update is sent while the proxy runs, since without one it would be dropped. The list must
  // then survive switching off and on, although the new proxy receives no update of its own.
  mgr->URLFilterExcDomainsHandler(URLFilterExcDomains{std::nullopt, std::vector<std::string>{"corp-saas.test"}});
  ASSERT_TRUE(mgr->switchURLFilterForTest(base(false, agent.address())));
  ASSERT_TRUE(mgr->switchURLFilterForTest(base(true, agent.address())));
  EXPECT_TRUE(mgr->IsFQDNServedByCvlFeatures("app.corp-saas.test"));
}

TEST_F(SwitchingTest, ChainedConnectThroughTheManagersProxy) {
  ASSERT_TRUE(mgr->switchURLFilterForTest(base(true, agent.address())));
  int fd = connectLoopback(proxyPort());
  ASSERT_GE(fd, 0);
  sendAll(fd, "CONNECT www.public.test:443 HTTP/1.1\r\nHost: www.public.test:443\r\n\r\n");
  EXPECT_TRUE(recvHead(fd).starts_with("HTTP/1.1 200"));
  // Once the 200 has arrived the connection is a plain tunnel, and the loopback agent sends back
  // what it receives.
  sendAll(fd, "hi");
  EXPECT_EQ(recvN(fd, 2), "hi");
  ::close(fd);
  ASSERT_EQ(agent.heads().size(), 1u);
  // The client sent no such header, so the proxy added it, with the token that the manager got
  // from reportingToken.
  EXPECT_NE(agent.heads()[0].find("Proxy-Authorization: Bearer tok-3f9a"), std::string::npos);
}

}  // namespace

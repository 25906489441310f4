// URL filtering against real programs on loopback: curl fetches https pages
// of `openssl s_server` through the URL-filter proxy that the tunnel manager
// switched on; the web-filtering agent is tinyproxy behind a token-checking
// TLS front. Excluded names go direct, the others through the agent; the
// agent's reachability flips new CONNECTs to direct and back.
#include <gtest/gtest.h>

#include "platform/sim/sim_host.h"
#include "service/tunnel/manager.h"
#include "support/proxytool_peers.h"
#include "support/proxytool_tls.h"
#include "support/requirements.h"
#include "support/runtime.h"
#include "support/tempdir.h"
#include "urlfilter/local_proxy_server.h"

namespace {

namespace fs = std::filesystem;
namespace ts = testsupport;
using namespace std::chrono_literals;
using namespace service;

// The front gets this token on its command line and the manager gets it from reportingToken, so
// both ends of the agent connection agree by construction.
constexpr char kToken[] = "e2e-bearer-5c1d";

// A proxied fetch runs from curl to proxyAddress_, on to the front at agentPort_, then tinyproxy
// at tinyPort_ and the page server at pagePort_; a direct one skips the middle two. gtest builds a
// new fixture for each test, so the counts read from front.log start with that test.
class UrlFilterE2E : public ts::RuntimeTest {
 protected:
  void SetUp() override {
    for (const char* p : {"curl", "tinyproxy", "openssl"})
      if (ts::findProgram(p).empty()) SKIP_UNPROVIDED(std::string(p) + " is not installed");
    if (::access("/usr/bin/python3", X_OK) != 0) SKIP_UNPROVIDED("/usr/bin/python3 is missing");
    // One certificate serves the page server and the front, and is also the trust root for curl
    // and for the manager's agent connections.
    pem_ = ts::makeCertificate("localhost", -60, 3600);
    ts::writeText(dir_.path() / "cert.pem", pem_.cert);
    ts::writeText(dir_.path() / "key.pem", pem_.key, 0600);

    // The page server.
    pagePort_ = ts::freePort();
    ts::writeText(dir_.path() / "index.html", "<html>corvel e2e page</html>\n");
    // With -WWW, s_server answers requests with files relative to its current directory, which is
    // why index.html is written into dir_.
    page_ = std::make_unique<ts::Daemon>(
        ts::findProgram("openssl"),
        std::vector<std::string>{"s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(pagePort_), "-cert",
                                 (dir_.path() / "cert.pem").string(), "-key", (dir_.path() / "key.pem").string(),
                                 "-WWW"},
        dir_.path());
    ASSERT_TRUE(ts::waitForPort(pagePort_)) << page_->output();

    // The agent: tinyproxy that may reach only the page port, behind the front.
    tinyPort_ = ts::freePort();
    // Once a ConnectPort is listed, tinyproxy refuses CONNECT to other ports, so the page's port,
    // picked at run time, must be named. LogLevel Info keeps the CONNECT lines that the first test
    // looks for.
    ts::writeText(dir_.path() / "tinyproxy.conf",
                  "Port " + std::to_string(tinyPort_) + "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\n" +
                      "ConnectPort " + std::to_string(pagePort_) + "\nLogLevel Info\nLogFile \"" +
                      (dir_.path() / "tinyproxy.log").string() + "\"\nMaxClients 50\n");
    // The -d option keeps tinyproxy in the foreground, so the process held by tiny_ is the proxy
    // itself and not a parent that exits at once.
    tiny_ = std::make_unique<ts::Daemon>(ts::findProgram("tinyproxy"),
                                         std::vector<std::string>{"-d", "-c", (dir_.path() / "tinyproxy.conf").string()},
                                         dir_.path());
    ASSERT_TRUE(ts::waitForPort(tinyPort_)) << tiny_->output();
    // The port is chosen here and not in startFront(), because the manager is configured with it
    // once and a restarted front must come back at the same address.
    agentPort_ = ts::freePort();
    startFront();

    // The service's side: a simulated PC, the manager, PAC by WinHTTP.
    configurePACByWinHttp = true;
    fs::create_directories(dir_.path() / "root/ProgramData/Corvel/corvelwgs");
    auto scm = std::make_shared<platform::sim::SimScm>(true, [](const std::string&, const platform::ServiceStatus&) {});
    scm->setHandleSignals(false);
    sim_ = platform::sim::SimHost::create(std::make_shared<platform::EnvPaths>((dir_.path() / "root").string()), scm,
                                          platform::sim::SimMachine::defaultWindowsHost());
    ManagerDeps deps;
    deps.host = sim_->host();
    deps.runtime = rt;
    deps.commands = NetshNew(sim_->host());
    deps.localProxyLogger = std::make_shared<base::log::Logger>();
    deps.reportingToken = [] { return base::Result<std::string>(kToken); };
    auto roots = std::vector<crypto::X509Ptr>{*crypto::parseFirstPemCertificate(pem_.cert, "no cert")};
    // Both users of the agent, the proxy and the reachability checker, need this root, since the
    // front presents a certificate that no public authority signed.
    deps.settings.urlFilter.proxy.agentRoots = roots;
    deps.settings.urlFilter.cportal.agentRoots = roots;
    // Short intervals let the checker notice a stopped or returned front well inside the 30 s that
    // the second test waits.
    deps.settings.urlFilter.cportal.firstCheck = 10ms;
    deps.settings.urlFilter.cportal.afterReachable = 50ms;
    deps.settings.urlFilter.cportal.afterUnreachable = 50ms;
    // The agent is asked to reach the page server's host.
    deps.settings.urlFilter.cportal.connectivityCheckURL = "http://localhost/generate_204";
    mgr_ = std::make_shared<TunnelManager>(std::move(deps));
    BaseConfig b;
    // Port 0 lets the system pick the proxy's port, so the real address is read back from
    // listeningAddress() below. The agent is addressed as localhost, the name its certificate was
    // made for.
    b.URLFilterCfg = URLFilterDetails{true, "http://127.0.0.1:1/proxy.pac", "127.0.0.1:0",
                                      "localhost:" + std::to_string(agentPort_)};
    ASSERT_TRUE(mgr_->switchURLFilterForTest(b));
    auto p = std::dynamic_pointer_cast<urlfilter::LocalProxyServer>(mgr_->localProxyForTest());
    ASSERT_TRUE(p);
    proxyAddress_ = p->listeningAddress();
  }
  void TearDown() override {
    // mgr_ is still null when SetUp() ended early. Cleaning up here, before the members are
    // destroyed, means the daemons and the simulated host still exist.
    if (mgr_) mgr_->CleanupConfigs();
    // The switch is global to the process, so leaving it on would change later tests.
    configurePACByWinHttp = false;
  }
  // The new process starts before the assignment destroys the old Daemon, so a running front must
  // be stopped first or the port is still taken.
  void startFront() {
    front_ = std::make_unique<ts::Daemon>(
        "/usr/bin/python3",
        std::vector<std::string>{std::string(CORVEL_SOURCE_DIR) + "/tests/e2e/urlfilter/token_front.py", "--port",
                                 std::to_string(agentPort_), "--cert", (dir_.path() / "cert.pem").string(), "--key",
                                 (dir_.path() / "key.pem").string(), "--token", kToken, "--upstream",
                                 std::to_string(tinyPort_), "--log", (dir_.path() / "front.log").string()},
        dir_.path());
    ASSERT_TRUE(ts::waitForPort(agentPort_)) << front_->output();
  }
  // curl through the URL-filter proxy; the page's body, or the failure.
  std::string fetch(const std::string& host) {
    // Curl's own 20 s limit ends before the 30 s given to runCommand, so a hang comes back as
    // curl's error. The failure text can't equal the page, so a comparison with the page fails and
    // shows the reason.
    std::string out;
    int rc = ts::runCommand({"curl", "-sS", "--max-time", "20", "--cacert", (dir_.path() / "cert.pem").string(),
                             "--proxy", "http://" + proxyAddress_,
                             "https://" + host + ":" + std::to_string(pagePort_) + "/index.html"},
                            &out, 30s);
    return rc == 0 ? out : "curl failed (" + std::to_string(rc) + "): " + out;
  }
  std::string frontLog() { return ts::readFile(dir_.path() / "front.log"); }
  // Counts line feeds in the front's log. The tests rely on one line for each page fetch that goes
  // through the agent and none for the periodic checks.
  size_t chained() {
    std::string l = frontLog();
    return static_cast<size_t>(std::count(l.begin(), l.end(), '\n'));
  }

  // Declared first and so destroyed last, after the daemons that keep their files and logs in it.
  ts::TempDir dir_;
  ts::Pem pem_;
  uint16_t pagePort_ = 0, tinyPort_ = 0, agentPort_ = 0;
  std::unique_ptr<ts::Daemon> page_, tiny_, front_;
  platform::sim::SimHostPtr sim_;
  std::shared_ptr<TunnelManager> mgr_;
  std::string proxyAddress_;
};

// Both names lead to the same page server, so the body is the same on either route and only the
// count tells them apart: 1 after the first fetch, still 1 after the direct one, 2 after the last.
TEST_F(UrlFilterE2E, OtherNamesGoThroughTheAgentExcludedNamesGoDirect) {
  EXPECT_EQ(fetch("127.0.0.1"), "<html>corvel e2e page</html>\n");
  EXPECT_EQ(chained(), 1u) << "through the agent";
  EXPECT_NE(ts::readFile(dir_.path() / "tinyproxy.log").find("CONNECT"), std::string::npos);

  mgr_->URLFilterExcDomainsHandler(URLFilterExcDomains{std::nullopt, std::vector<std::string>{"localhost"}});
  EXPECT_EQ(fetch("localhost"), "<html>corvel e2e page</html>\n");
  EXPECT_EQ(chained(), 1u) << "the excluded name went direct";
  EXPECT_EQ(fetch("127.0.0.1"), "<html>corvel e2e page</html>\n");
  EXPECT_EQ(chained(), 2u);
}

TEST_F(UrlFilterE2E, StoppedAgentSwitchesToDirectAndBack) {
  // Wait for the checker's first verdict: reachable.
  auto until = [&](bool want) { return ts::eventually([&] { return mgr_->GetSwgAgentNotReachable() == want; }, 30s); };
  EXPECT_EQ(fetch("127.0.0.1"), "<html>corvel e2e page</html>\n");
  EXPECT_EQ(chained(), 1u);
  front_->stop();
  // The flag says "not reachable", so until(true) waits for the outage and until(false) for the
  // agent's return.
  ASSERT_TRUE(until(true)) << "two failed checks mark the agent unreachable";
  EXPECT_EQ(fetch("127.0.0.1"), "<html>corvel e2e page</html>\n") << "direct while the agent is away";
  startFront();
  ASSERT_TRUE(until(false));
  EXPECT_EQ(fetch("127.0.0.1"), "<html>corvel e2e page</html>\n");
  // One fetch before the stop, none while direct and one after the restart make 2, so this also
  // shows that the middle fetch did not use the agent.
  EXPECT_EQ(chained(), 2u) << "through the agent again";
}

}  // namespace

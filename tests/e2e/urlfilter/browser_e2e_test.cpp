// A real browser through the URL filter: headless Chromium finds the
// URL-filter proxy through the PAC URL the service wrote into the (simulated)
// machine's settings and loads an https page of `openssl s_server` through
// the web-filtering agent (tinyproxy behind the token-checking TLS front).
//
// Chromium talks to outside hosts on its own, so the whole scene runs in
// network, mount and PID namespaces of its own with only the loopback
// interface: the outer test starts this binary again under `unshare` to run
// the inner one. When the outer ends (or kills it), the PID namespace takes
// every process of the scene with it.
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "crypto/base64.h"
#include "crypto/tls_context.h"
#include "platform/sim/sim_host.h"
#include "service/tunnel/manager.h"
#include "service/webfilter/pac.h"
#include "support/log_capture.h"
#include "support/proxytool_peers.h"
#include "support/proxytool_tls.h"
#include "support/requirements.h"
#include "support/runtime.h"
#include "support/subprocess.h"
#include "support/tempdir.h"
#include "urlfilter/local_proxy_server.h"

namespace {

namespace fs = std::filesystem;
namespace ts = testsupport;
using namespace std::chrono_literals;
using namespace service;

// Set by the outer test for the inner one: the folder to work in, and the
// namespaces the outer runs in (the inner refuses to run in those).
constexpr char kDirEnv[] = "CORVEL_BROWSER_E2E_DIR";
constexpr char kOuterNsEnv[] = "CORVEL_BROWSER_E2E_OUTER_NS";
// Chromium sends loopback names straight, past any PAC: the page gets a
// name of its own, which the namespace's hosts file maps to 127.0.0.1.
constexpr char kPageName[] = "page.corvel.test";
constexpr char kMarker[] = "corvel browser page 41c7";
constexpr char kToken[] = "browser-bearer-3b9e";

std::string namespaceIds() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/ns/net", ec).string() + " " + fs::read_symlink("/proc/self/ns/mnt", ec).string();
}

// What --ignore-certificate-errors-spki-list takes: base64 of the SHA-256 of
// the certificate's SubjectPublicKeyInfo.
std::string spkiHash(const std::string& certPem) {
  auto cert = crypto::parseFirstPemCertificate(certPem, "no certificate");
  if (!cert) return {};
  unsigned char* der = nullptr;
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert->get()), &der);
  if (n <= 0) return {};
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<size_t>(n), md);
  OPENSSL_free(der);
  return crypto::base64Encode(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

TEST(UrlFilterBrowser, ChromiumLoadsAPageThroughTheAgentInANamespaceOfItsOwn) {
  if (!ts::isRoot()) SKIP_UNPROVIDED("needs root: the browser runs in a network namespace of its own");
  for (const char* p : {"chromium", "unshare", "ip", "mount", "tinyproxy", "openssl"})
    if (ts::findProgram(p).empty()) SKIP_UNPROVIDED(std::string(p) + " is not installed");
  if (::access("/usr/bin/python3", X_OK) != 0) SKIP_UNPROVIDED("/usr/bin/python3 is missing");
  ts::TempDir dir;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec) << ec.message();
  ts::Child inner(ts::findProgram("unshare"),
                  {"--net", "--pid", "--fork", "--kill-child", "--mount-proc", "--", self.string(),
                   "--gtest_filter=UrlFilterBrowserInside.*", "--gtest_also_run_disabled_tests"},
                  {{kDirEnv, dir.str()}, {kOuterNsEnv, namespaceIds()}});
  // Killed with everything it started when this does not end in time.
  const int rc = inner.wait(240s);
  const std::string out = inner.stdoutText() + inner.stderrText();
  ASSERT_EQ(rc, 0) << (rc < 0 ? "the inner run did not end in time\n" : "") << out;
  EXPECT_NE(out.find("[       OK ] UrlFilterBrowserInside.DISABLED_"), std::string::npos) << out;
}

// The inner run. Disabled so that it runs only when the outer test asks for
// it; it also checks that it is not in the outer's namespaces before it
// touches /etc/hosts.
class UrlFilterBrowserInside : public ts::RuntimeTest {
 protected:
  void SetUp() override {
    const char* d = std::getenv(kDirEnv);
    const char* outer = std::getenv(kOuterNsEnv);
    if (!d || !outer) GTEST_SKIP() << "runs only inside the namespaces UrlFilterBrowser makes";
    ASSERT_NE(namespaceIds(), outer) << "not in namespaces of its own";
    dir_ = d;
  }
  void TearDown() override {
    if (mgr_) mgr_->CleanupConfigs();
  }

  // The service's side: a simulated PC, the manager with URL filtering on,
  // its PAC setting by the registry; the proxy's log goes to `proxyLog_`.
  void startService(const std::string& pacURL, uint16_t agentPort) {
    configurePACByWinHttp = false;
    fs::create_directories(dir_ / "root/ProgramData/Corvel/corvelwgs");
    auto scm = std::make_shared<platform::sim::SimScm>(true, [](const std::string&, const platform::ServiceStatus&) {});
    scm->setHandleSignals(false);
    sim_ = platform::sim::SimHost::create(std::make_shared<platform::EnvPaths>((dir_ / "root").string()), scm,
                                          platform::sim::SimMachine::defaultWindowsHost());
    // The proxy-setting keys every Windows machine has (the service opens
    // them, never creates them).
    for (const char* key : {kInternetSettingsKey, kConnectionsKey, kProxyPolicyKey})
      ASSERT_TRUE(sim_->host()->registry->CreateKey(platform::Hive::LocalMachine, key));
    ManagerDeps deps;
    deps.host = sim_->host();
    deps.runtime = rt;
    deps.commands = NetshNew(sim_->host());
    deps.localProxyLogger = std::make_shared<base::log::Logger>();
    deps.localProxyLogger->AddFilter("capture", base::log::Level::Finest, proxyLog_);
    deps.reportingToken = [] { return base::Result<std::string>(kToken); };
    auto roots = std::vector<crypto::X509Ptr>{*crypto::parseFirstPemCertificate(pem_.cert, "no cert")};
    deps.settings.urlFilter.proxy.agentRoots = roots;
    deps.settings.urlFilter.cportal.agentRoots = roots;
    deps.settings.urlFilter.cportal.connectivityCheckURL = "http://localhost/generate_204";
    mgr_ = std::make_shared<TunnelManager>(std::move(deps));
    BaseConfig b;
    // The listen address left empty: the default, as users get it.
    b.URLFilterCfg = URLFilterDetails{true, pacURL, "", "localhost:" + std::to_string(agentPort)};
    ASSERT_TRUE(mgr_->switchURLFilterForTest(b));
  }

  fs::path dir_;
  ts::Pem pem_;
  std::unique_ptr<ts::Daemon> page_, tiny_, front_;
  std::shared_ptr<ts::CaptureWriter> proxyLog_ = std::make_shared<ts::CaptureWriter>();
  platform::sim::SimHostPtr sim_;
  std::shared_ptr<TunnelManager> mgr_;
};

TEST_F(UrlFilterBrowserInside, DISABLED_ChromiumFetchesThePageThroughTheAgent) {
  std::string out;
  ASSERT_EQ(ts::runCommand({"ip", "link", "set", "lo", "up"}, &out), 0) << out;
  ASSERT_EQ(ts::runCommand({"ip", "-o", "link", "show"}, &out), 0) << out;
  ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << "only the loopback interface: " << out;
  ts::writeText(dir_ / "hosts", std::string("127.0.0.1 localhost\n127.0.0.1 ") + kPageName + "\n");
  ASSERT_EQ(ts::runCommand({"mount", "--bind", (dir_ / "hosts").string(), "/etc/hosts"}, &out), 0) << out;

  pem_ = ts::makeCertificate(kPageName, -60, 3600, nullptr, false,
                             std::string("DNS:") + kPageName + ",DNS:localhost,IP:127.0.0.1");
  ts::writeText(dir_ / "cert.pem", pem_.cert);
  ts::writeText(dir_ / "key.pem", pem_.key, 0600);

  // The page server.
  const uint16_t pagePort = ts::freePort();
  ts::writeText(dir_ / "index.html", std::string("<html><body><p>") + kMarker + "</p></body></html>\n");
  page_ = std::make_unique<ts::Daemon>(
      ts::findProgram("openssl"),
      std::vector<std::string>{"s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(pagePort), "-cert",
                               (dir_ / "cert.pem").string(), "-key", (dir_ / "key.pem").string(), "-WWW"},
      dir_);
  ASSERT_TRUE(ts::waitForPort(pagePort)) << page_->output();

  // The agent: tinyproxy that reaches only the page (a loopback address, on
  // its port), behind the token-checking front.
  const uint16_t tinyPort = ts::freePort();
  ts::writeText(dir_ / "allowed", std::string("^page\\.corvel\\.test$\n"));
  ts::writeText(dir_ / "tinyproxy.conf",
                "Port " + std::to_string(tinyPort) + "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\nConnectPort " +
                    std::to_string(pagePort) + "\nFilter \"" + (dir_ / "allowed").string() +
                    "\"\nFilterDefaultDeny Yes\nLogLevel Info\nLogFile \"" + (dir_ / "tinyproxy.log").string() +
                    "\"\nMaxClients 50\n");
  tiny_ = std::make_unique<ts::Daemon>(ts::findProgram("tinyproxy"),
                                       std::vector<std::string>{"-d", "-c", (dir_ / "tinyproxy.conf").string()}, dir_);
  ASSERT_TRUE(ts::waitForPort(tinyPort)) << tiny_->output();
  const uint16_t agentPort = ts::freePort();
  front_ = std::make_unique<ts::Daemon>(
      "/usr/bin/python3",
      std::vector<std::string>{std::string(CORVEL_SOURCE_DIR) + "/tests/e2e/urlfilter/token_front.py", "--port",
                               std::to_string(agentPort), "--cert", (dir_ / "cert.pem").string(), "--key",
                               (dir_ / "key.pem").string(), "--token", kToken, "--upstream", std::to_string(tinyPort),
                               "--log", (dir_ / "front.log").string()},
      dir_);
  ASSERT_TRUE(ts::waitForPort(agentPort)) << front_->output();

  // The PAC file, served where the configuration says; the proxy listens on
  // its default address.
  ts::HttpStub pac([](const std::string&) {
    return std::make_pair(200, std::string("function FindProxyForURL(url, host) { return \"PROXY ") +
                                   kDefaultLocalListenAddress + "\"; }\n");
  });
  const std::string pacURL = "http://127.0.0.1:" + std::to_string(pac.port()) + "/proxy.pac";
  ASSERT_NO_FATAL_FAILURE(startService(pacURL, agentPort));
  auto proxy = std::dynamic_pointer_cast<urlfilter::LocalProxyServer>(mgr_->localProxyForTest());
  ASSERT_TRUE(proxy);
  ASSERT_EQ(proxy->listeningAddress(), kDefaultLocalListenAddress);

  // The browser takes the PAC URL from the machine's settings.
  auto setting = sim_->host()->registry->GetValue(platform::Hive::LocalMachine, kInternetSettingsKey, "AutoConfigURL");
  ASSERT_TRUE(setting) << setting.error().text();
  ASSERT_TRUE(std::holds_alternative<std::string>(*setting));
  const std::string machinePac = std::get<std::string>(*setting);
  ASSERT_EQ(machinePac, pacURL);

  const std::string hash = spkiHash(pem_.cert);
  ASSERT_FALSE(hash.empty());
  const std::string target = std::string(kPageName) + ":" + std::to_string(pagePort);
  fs::create_directories(dir_ / "home");
  ts::Child chromium(ts::findProgram("chromium"),
                     {"--headless=new", "--no-sandbox", "--proxy-pac-url=" + machinePac,
                      "--disable-background-networking", "--disable-component-update", "--no-first-run",
                      "--user-data-dir=" + (dir_ / "profile").string(),
                      // Trusts the page's (and only the page's) key.
                      "--ignore-certificate-errors-spki-list=" + hash, "--dump-dom",
                      "https://" + target + "/index.html"},
                     {{"HOME", (dir_ / "home").string()}});
  const int rc = chromium.wait(120s);
  const std::string dom = chromium.stdoutText();
  EXPECT_EQ(rc, 0) << chromium.stderrText();
  EXPECT_NE(dom.find(kMarker), std::string::npos) << "DOM: " << dom << "\nstderr: " << chromium.stderrText();
  EXPECT_FALSE(pac.heads().empty()) << "the PAC file was never fetched";

  // The proxy chained the page's CONNECT through the agent.
  EXPECT_TRUE(proxyLog_->waitFor("proxying " + target + " through swg-agent:localhost:" + std::to_string(agentPort)));
  EXPECT_TRUE(proxyLog_->waitFor("hijack succeeded to " + target));
  EXPECT_NE(ts::readFile(dir_ / "front.log").find(target + "\n"), std::string::npos) << "the agent took the token";
}

}  // namespace

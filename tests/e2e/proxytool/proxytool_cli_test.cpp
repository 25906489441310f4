// corvelproxy's command line as a user meets it: exit statuses, the usage
// text, the files it makes, and the start-up failures.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/proxytool_peers.h"
#include "support/proxytool_tls.h"
#include "support/subprocess.h"
#include "support/tempdir.h"

namespace ts = testsupport;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs the corvelproxy binary as a child process and judges it by exit status, the two output
// streams and the log files it leaves. Home and configuration folders lie in a temporary
// directory, and a stub HTTP server takes the place of the desktop application's login endpoint,
// so a test can count login prompts. SetUp creates the configuration folder but no login files;
// tests add or remove files there before calling run, which waits for the program to end.
class ProxyCli : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = ts::binDir() + "/corvelproxy";
    if (::access(bin_.c_str(), X_OK) != 0) GTEST_SKIP() << "corvelproxy not built";
    fs::create_directories(dir_.path() / "config/corvelapp");
    login_ = std::make_unique<ts::HttpStub>([](const std::string&) { return std::pair{200, std::string()}; });
  }
  // Needs login_, so it can be called only after SetUp has started the stub and its port is known.
  std::map<std::string, std::string> env() const {
    return {{"HOME", (dir_.path() / "home").string()},
            {"XDG_CONFIG_HOME", (dir_.path() / "config").string()},
            {"CORVEL_APP_LOGIN_PORT", std::to_string(login_->port())}};
  }
  struct Run {
    int status;
    std::string out, err;
  };
  // Blocks until the child ends, for at most 30 seconds, and then collects both streams. It suits
  // invocations that stop by themselves, not a listener that keeps serving.
  Run run(const std::vector<std::string>& args) {
    ts::Child c(bin_, args, env());
    int st = c.wait(30s);
    return {st, c.stdoutText(), c.stderrText()};
  }
  // Lies under HOME, not under the configuration folder. SetUp does not create it, so its
  // existence tells whether a run got as far as logging.
  fs::path logDir() const { return dir_.path() / "home/AppData/Roaming/corvelapp/logs/corvelproxy"; }

  std::string bin_;
  ts::TempDir dir_;
  std::unique_ptr<ts::HttpStub> login_;
};

struct CliCase {
  std::vector<std::string> args;
  int status;
  std::string errPrefix;  // standard error starts with this, then the usage text
};

class ProxyCliOutcomes : public ProxyCli, public ::testing::WithParamInterface<CliCase> {};

TEST_P(ProxyCliOutcomes, ExitStatusAndUsage) {
  Run r = run(GetParam().args);
  EXPECT_EQ(r.status, GetParam().status) << r.err;
  // An empty errPrefix means the usage text has to be the very first output, with no message
  // before it.
  EXPECT_TRUE(r.err.starts_with(GetParam().errPrefix + "Usage:\n\t[SSH proxy] " + bin_ + " dest_host dest_port\n"))
      << r.err;
  EXPECT_EQ(r.out, "");
  // Nothing was started, so there is no log.
  EXPECT_FALSE(fs::exists(logDir()));
}

// Bad arguments still exit with 0 and an unknown flag with 2. Port 0 parses but is refused, while
// 65536 is one above the 16-bit maximum of 65535 and fails in the parser. The two empty hosts show
// the argument order: proxy pair first, destination pair second.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyCliOutcomes,
    ::testing::Values(CliCase{{"--help"}, 0, ""}, CliCase{{}, 0, ""}, CliCase{{"-c", "-d", "-l", "1", "h", "1"}, 0, ""},
                      CliCase{{"-d", "-l", "9", "a", "1", "b", "2"}, 0, ""},
                      CliCase{{"h", "0"}, 0, "invalid port number 0\n"},
                      CliCase{{"h", "65536"}, 0, "strconv.ParseUint: parsing \"65536\": value out of range\n"},
                      CliCase{{"h", "abc"}, 0, "strconv.ParseUint: parsing \"abc\": invalid syntax\n"},
                      CliCase{{"-d", "-l", "8080", "", "443"}, 0, "empty proxy host\n"},
                      CliCase{{"-d", "tier", "443", "", "22"}, 0, "empty dest host\n"},
                      CliCase{{"--bogus", "h", "1"}, 2, "unknown flag: --bogus\n"}));

TEST_F(ProxyCli, LoggedOutSshProxyFailsAndNamesTheCaFileFirst) {
  Run r = run({"127.0.0.1", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("User is not logged in: stat " + (dir_.path() / "config/corvelapp/login-cacert.pem").string()),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Try again once you have logged into the Corvel App successfully"), std::string::npos);
  EXPECT_EQ(r.out, "");
  std::string log = ts::readFile(logDir() / "proxy.log");
  EXPECT_NE(log.find("[EROR]"), std::string::npos);
  EXPECT_NE(log.find("CheckCert returned: stat "), std::string::npos) << log;
  // The failed check must also have asked the desktop application for a login.
  ASSERT_FALSE(login_->heads().empty());
  // Owner-only folders and log.
  struct stat st {};
  ASSERT_EQ(::stat(logDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((logDir() / "proxy.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_.path() / "config/corvelapp").c_str(), &st), 0);
  // SetUp made this folder with default permissions, so 0700 shows that the program itself
  // tightened it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The login check against certificates outside their validity window.
TEST_F(ProxyCli, ExpiredAndNotYetValidCertificates) {
  struct Case {
    long notBefore, notAfter;
    std::string logText;
    bool prompt;
  };
  const fs::path cfg = dir_.path() / "config/corvelapp";
  // The CA is valid for a day either way, which leaves the leaf's dates as the one reason to fail.
  ts::Pem ca = ts::makeCertificate("CA", -86400, 86400, nullptr, true);
  // The first leaf ran out one second ago and must prompt for a login; the second becomes valid in
  // an hour and must not, since a new login is not asked for in that case.
  for (const Case& c : {Case{-7200, -1, "CheckCert returned: certificate has expired", true},
                        Case{3600, 7200, "CheckCert returned: certificate is not yet valid", false}}) {
    ts::Pem leaf = ts::makeCertificate("user", c.notBefore, c.notAfter, &ca);
    ts::writeText(cfg / "login-cacert.pem", ca.cert);
    ts::writeText(cfg / "login-cert.pem", leaf.cert);
    ts::writeText(cfg / "login-key.pem", leaf.key, 0600);
    // The stub keeps its requests across both rounds, so the count is taken as a difference: 1 for
    // the expired leaf, then 0.
    size_t before = login_->heads().size();
    Run r = run({"-l", std::to_string(ts::freePort()), "127.0.0.1", "1"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Try again once you have logged into the Corvel App successfully"), std::string::npos);
    EXPECT_EQ(r.err.find("User is not logged in: certificate has expired") != std::string::npos, c.prompt) << r.err;
    EXPECT_EQ(login_->heads().size() - before, c.prompt ? 1u : 0u);
    // The listener never opened.
    EXPECT_EQ(r.out, "");
    bool logged = false;
    // The log's name depends on the port, so the whole folder is searched. The two expected texts
    // differ, and the first round's log cannot satisfy the second.
    for (const auto& e : fs::directory_iterator(logDir()))
      logged = logged || ts::readFile(e.path()).find(c.logText) != std::string::npos;
    EXPECT_TRUE(logged) << c.logText;
  }
}

TEST_F(ProxyCli, MissingConfigurationFolderStopsTheStart) {
  fs::remove_all(dir_.path() / "config/corvelapp");
  Run r = run({"127.0.0.1", "1"});
  EXPECT_EQ(r.status, 1);
  // This failure is reported on standard output, unlike the login errors above.
  EXPECT_TRUE(r.out.starts_with("Failed to set file/folder permissions: stat ")) << r.out;
}

TEST_F(ProxyCli, InvalidIncludeDomainPatternStopsModeFour) {
  uint16_t port = ts::freePort();
  // The list is split at the comma: "ok" is a valid pattern, and "(" is an unclosed group that
  // cannot compile.
  Run r = run({"-d", "-l", std::to_string(port), "-i", "ok,(", "tier", "443"});
  EXPECT_EQ(r.status, 1);
  std::string log = ts::readFile(logDir() / ("proxy-port-" + std::to_string(port) + ".log"));
  EXPECT_NE(log.find("invalid domain regexp: (, error: "), std::string::npos) << log;
  EXPECT_NE(log.find("Mode is: HTTP CONNECT Proxy Daisy Chain"), std::string::npos) << log;
}

TEST_F(ProxyCli, ListenPortInUseEndsTheTcpListener) {
  auto pki = ts::TestPki::make(dir_.path());
  ASSERT_TRUE(pki);
  // With a valid login in place the start gets past the certificate check and reaches the point
  // where it opens the port.
  pki->installLogin(dir_.path() / "config/corvelapp");
  // Port 0 lets the system choose, and boundPort reads the choice back. The socket stays open
  // until the child has ended, so the port is certain to be taken.
  int busy = ts::listenLoopback(0);
  uint16_t port = ts::boundPort(busy);
  Run r = run({"-l", std::to_string(port), "127.0.0.1", "1"});
  ::close(busy);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Failed to open listener: listen tcp 127.0.0.1:" + std::to_string(port)), std::string::npos)
      << r.err;
  std::string log = ts::readFile(logDir() / ("proxy-port-" + std::to_string(port) + ".log"));
  EXPECT_NE(log.find("Mode is: TCP Proxy"), std::string::npos) << log;
}

}  // namespace

// The URL-filter proxy of a running corvelwgs against local clients that do
// not play by the rules. The service is configured through its control API
// and trusts the test's agents through SSL_CERT_FILE. Each row checks what
// the client gets, and that the process's descriptors come back to where
// they were, its memory stays put and it idles while clients wait.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "support/proxytool_peers.h"
#include "support/proc_stats.h"
#include "support/proxytool_tls.h"
#include "support/subprocess.h"
#include "support/swg_agent.h"
#include "support/tempdir.h"
#include "support/url_filter_service.h"

namespace {

namespace ts = testsupport;
using namespace std::chrono_literals;

// Starts the real service as a child process, sends it awkward client requests and judges both the
// answers and the process itself. The fixture writes the root certificate and token, launches the
// service and points it at a chosen agent. The one test then runs a table of rows in order against
// that single process, with descriptor and memory baselines taken anew for each row. Row order
// matters, because the agent set by one row stays in force for those after it.
constexpr std::chrono::seconds kStartLimit{120};

std::string program() { return ts::binDir() + "/corvelwgs"; }

using ts::cpuSeconds;
using ts::openDescriptors;
using ts::residentKiB;

// A client connection with a receive limit well above the proxy's own.
int dial(uint16_t port) {
  // A negative result is passed on unchanged, so callers must check it before use.
  int fd = ts::connectLoopback(port);
  if (fd < 0) return fd;
  // With 60 seconds here, a receive that returns 0 means the proxy closed the connection, while a
  // timeout gives -1.
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}
// Sends `request` and reads the answer until the proxy closes.
std::string askProxy(uint16_t port, const std::string& request) {
  int fd = dial(port);
  // This text matches no expected status line, so a refused connection shows up as a failed check
  // in the row.
  if (fd < 0) return "no connection";
  ts::sendAll(fd, request);
  std::string answer = ts::recvAll(fd);
  ::close(fd);
  return answer;
}

class UrlFilterHostileClients : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping leaves svc_ null, and TearDown still runs after a skip, hence its null check.
    if (::access(program().c_str(), X_OK) != 0) GTEST_SKIP() << program() << " is not built";
    ca_ = ts::makeCertificate("Corvel Test Root", -60, 3600, nullptr, true, "DNS:root.corvel.test");
    // The only root the service is given: certificates from leaf() chain to it, a self-signed one
    // does not. It has to be on disk before the process starts.
    ts::writeText(root_.path() / "roots.pem", ca_.cert);
    ts::writeReportingToken(root_.path(), kToken);
    svc_ = std::make_unique<ts::Child>(
        program(), std::vector<std::string>{"-l", std::to_string(apiPort_), "wghostileurl"},
        std::map<std::string, std::string>{{"CORVEL_DATA_ROOT", root_.str()},
                                           {"CORVEL_SCM", "sim"},
                                           {"CORVEL_API_SIGNING_KEY", apitest::kKey},
                                           {"CORVEL_DNS_PROXY_ADDRESS", "127.0.0.1:0"},
                                           {"SSL_CERT_FILE", (root_.path() / "roots.pem").string()},
                                           // Freed memory held back would hide what stays.
                                           {"ASAN_OPTIONS", "quarantine_size_mb=1"}});
    // Waits for the service to report itself running, so that the first control API call finds it
    // ready.
    ASSERT_TRUE(svc_->waitForStderr("status Running", kStartLimit)) << svc_->stderrText();
  }
  void TearDown() override {
    if (!svc_) return;
    // A clean stop is part of the test: the process must exit with 0 on SIGTERM within the start
    // limit.
    svc_->signal(SIGTERM);
    EXPECT_EQ(svc_->wait(kStartLimit), 0) << svc_->stderrText();
  }
  // URL filtering on, through `agent`.
  void configure(const std::string& agent) {
    // May be called again to switch agents; the proxy keeps the same listen address throughout. A
    // failed ASSERT here leaves only this helper, so the calling row carries on.
    auto [status, body] = ts::apiCall(apiPort_, "POST", "/tun/baseconfig", ts::urlFilterBaseConfig(listen(), agent));
    ASSERT_EQ(status, 200) << body << log();
    ASSERT_TRUE(ts::waitForPort(proxyPort_)) << log();
  }
  std::string listen() const { return "127.0.0.1:" + std::to_string(proxyPort_); }
  std::string log() const {
    return ts::readFile(root_.path() /
                        ("ProgramData/Corvel/corvelwgs/corvelwgs-port-" + std::to_string(apiPort_) + ".log"));
  }
  // Descriptors back to `baseline` within a few seconds (checks of the
  // agent may hold one or two for a moment).
  bool descriptorsBackTo(size_t baseline) {
    // Fewer descriptors than the baseline also pass; only a lasting surplus fails, after 20
    // seconds of polling.
    return ts::eventually([&] { return openDescriptors(svc_->pid()) <= baseline; }, 20s);
  }
  // Needs ca_, so call it only after SetUp has made the root.
  ts::Pem leaf(const std::string& san) { return ts::makeCertificate("agent", -60, 3600, &ca_, false, san); }

  static constexpr const char* kToken = "tok-hostile-7d2e";
  // Declared before svc_, so the child object is destroyed first and the folder it works in goes
  // last.
  ts::TempDir root_;
  ts::Pem ca_;
  uint16_t apiPort_ = ts::freePort();
  uint16_t proxyPort_ = ts::freePort();
  std::unique_ptr<ts::Child> svc_;
};

// The lambdas capture the test's locals by reference, so rows must not outlive the agents and the
// page stub.
struct Row {
  const char* name;
  // Runs the row against the proxy and checks its outcome.
  std::function<void()> run;
};

TEST_F(UrlFilterHostileClients, EveryRowEndsAsItShouldAndLeavesTheProcessAsItWas) {
  ts::HttpStub page([](const std::string&) { return std::make_pair(200, std::string("the page")); });
  ts::SilentAgent trusted(true, leaf("DNS:localhost"));
  // Right name, but no chain to the trusted root. The next agent is the reverse: a good chain with
  // the wrong name. Each one therefore tests a single reason for refusal.
  ts::SilentAgent selfSigned(true, "DNS:localhost");
  ts::SilentAgent otherName(true, leaf("DNS:other.corvel.test"));
  configure(trusted.address());
  const pid_t pid = svc_->pid();
  const std::string proxy = listen();
  const std::string api = "127.0.0.1:" + std::to_string(apiPort_);

  const std::vector<Row> rows = {
      {"plain request to the proxy itself",
       [&] {
         // With a relative target the destination comes from Host, which here is the proxy's own
         // address; it must answer 403 rather than connect to itself.
         auto a = askProxy(proxyPort_, "GET / HTTP/1.1\r\nHost: " + proxy + "\r\n\r\n");
         EXPECT_TRUE(a.starts_with("HTTP/1.1 403")) << a;
       }},
      {"plain request to the control API",
       [&] {
         auto a = askProxy(proxyPort_, "GET /tun/testme HTTP/1.1\r\nHost: " + api + "\r\n\r\n");
         EXPECT_TRUE(a.starts_with("HTTP/1.1 403")) << a;
       }},
      {"absolute form names the proxy, Host another",
       [&] {
         // Together with the next row this shows that the absolute target decides, not Host: the
         // proxy's address in the target gives 403, while the same address in Host alone gives
         // 200.
         auto a = askProxy(proxyPort_, "GET http://" + proxy + "/ HTTP/1.1\r\nHost: www.corvel.test\r\n\r\n");
         EXPECT_TRUE(a.starts_with("HTTP/1.1 403")) << a;
       }},
      {"absolute form names a page, Host the proxy",
       [&] {
         auto a = askProxy(proxyPort_, "GET http://127.0.0.1:" + std::to_string(page.port()) +
                                           "/ HTTP/1.1\r\nHost: " + proxy + "\r\n\r\n");
         EXPECT_TRUE(a.starts_with("HTTP/1.1 200")) << a;
         EXPECT_NE(a.find("the page"), std::string::npos) << a;
       }},
      {"CONNECT to the proxy itself",
       [&] {
         auto a =
             askProxy(proxyPort_, "CONNECT " + proxy + " HTTP/1.1\r\nHost: " + proxy + "\r\nConnection: close\r\n\r\n");
         EXPECT_TRUE(a.starts_with("HTTP/1.1 403")) << a;
       }},
      {"client leaves while the agent leg waits",
       [&] {
         // Uses dial directly because askProxy would block waiting for an answer.
         int fd = dial(proxyPort_);
         ASSERT_GE(fd, 0);
         ts::sendAll(fd, "CONNECT leaving.corvel.test:443 HTTP/1.1\r\nHost: leaving.corvel.test:443\r\n\r\n");
         // Leaves out the closing blank line, since the proxy adds its Proxy-Authorization header
         // after these lines and this text is matched as a prefix.
         const std::string sent =
             std::string("CONNECT leaving.corvel.test:443 HTTP/1.1\r\nHost: leaving.corvel.test:443\r\n");
         // Closing the client only after the agent has the request makes sure the agent leg is
         // really open and waiting.
         ASSERT_TRUE(trusted.waitHead(sent)) << log();
         // The trusted agent is the one that gets the token.
         for (const auto& h : trusted.heads()) {
           if (h.starts_with(sent)) {
             EXPECT_NE(h.find(std::string("Proxy-Authorization: Bearer ") + kToken), std::string::npos) << h;
           }
         }
         ::close(fd);
         EXPECT_TRUE(trusted.closedByProxy(sent)) << "the proxy ended the agent leg";
       }},
      {"agent with an untrusted certificate",
       [&] {
         configure(selfSigned.address());
         auto a = askProxy(proxyPort_,
                           "CONNECT www.corvel.test:443 HTTP/1.1\r\nHost: www.corvel.test:443\r\n"
                           "Connection: close\r\n\r\n");
         EXPECT_TRUE(a.starts_with("HTTP/1.1 502")) << a;
         // Waits for the agent's connection to end first; otherwise an empty list could just mean
         // that nothing had arrived yet.
         ASSERT_TRUE(selfSigned.waitEnded(1));
         EXPECT_TRUE(selfSigned.heads().empty()) << "the bearer token went to an untrusted agent";
       }},
      {"agent whose certificate names another host",
       [&] {
         configure(otherName.address());
         auto a = askProxy(proxyPort_,
                           "CONNECT www.corvel.test:443 HTTP/1.1\r\nHost: www.corvel.test:443\r\n"
                           "Connection: close\r\n\r\n");
         EXPECT_TRUE(a.starts_with("HTTP/1.1 502")) << a;
         ASSERT_TRUE(otherName.waitEnded(1));
         EXPECT_TRUE(otherName.heads().empty()) << "the bearer token went to an agent of another name";
       }},
      {"500 idle connections",
       [&] {
         std::vector<int> idle;
         for (int i = 0; i < 500; ++i)
           if (int fd = dial(proxyPort_); fd >= 0) idle.push_back(fd);
         ASSERT_EQ(idle.size(), 500u);
         // Sampled after all connections are open, so the figure covers waiting rather than
         // connecting.
         const double cpu0 = cpuSeconds(pid);
         const auto t0 = std::chrono::steady_clock::now();
         // The first connections are closed once their head time is up.
         char c;
         EXPECT_EQ(::recv(idle.front(), &c, 1, 0), 0) << "an idle client is closed by the proxy";
         const double used = cpuSeconds(pid) - cpu0;
         const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
         // The limit is 5% of one core: over a 20 second wait, less than 1 CPU second.
         EXPECT_LT(used / wall, 0.05) << used << " CPU seconds in " << wall << " s";
         RecordProperty("idle CPU", fmt::format("{:.3f} s in {:.1f} s", used, wall));
         for (int fd : idle) ::close(fd);
       }},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Taken per row, so a leak is reported under the row that caused it. A row's own agent switch
    // falls inside the measurement.
    const size_t fds = openDescriptors(pid);
    const long rss = residentKiB(pid);
    row.run();
    EXPECT_TRUE(descriptorsBackTo(fds)) << openDescriptors(pid) << " descriptors open, " << fds << " before";
    // Read after the descriptor wait, so connections still closing are less likely to count. The
    // limit is 16 MiB per row, and shrinking gives a negative number, which passes.
    const long grown = residentKiB(pid) - rss;
    EXPECT_LT(grown, 16 * 1024) << "resident memory grew by " << grown << " KiB";
    RecordProperty(row.name, fmt::format("descriptors {} -> {}, resident KiB {} -> {}", fds, openDescriptors(pid), rss,
                                         rss + grown));
  }
  // Still serving.
  auto a = askProxy(proxyPort_, "GET http://127.0.0.1:" + std::to_string(page.port()) + "/ HTTP/1.1\r\n\r\n");
  // The agent configured last is one the proxy refuses, yet the page must still arrive, as plain
  // http requests do not depend on it.
  EXPECT_NE(a.find("the page"), std::string::npos) << a;
  // Looks again at the end to catch a token sent after that agent's own row had finished.
  for (const auto& h : selfSigned.heads()) EXPECT_EQ(h.find(kToken), std::string::npos);
}

}  // namespace

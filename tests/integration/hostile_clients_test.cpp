// The corvelwgs program against local clients that do not play by the rules:
// clients without the key that declare or send large bodies, more idle
// connections than the process has descriptors, and what a killed write
// leaves behind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/proxytool_peers.h"
#include "support/subprocess.h"
#include "support/tempdir.h"
#include "unit/service/api_test_support.h"
#include "unit/service/api_tls_client.h"

namespace {

using testsupport::Child;
using namespace std::chrono_literals;

const std::filesystem::path kDataDir = "ProgramData/Corvel/corvelwgs";

std::string program() { return testsupport::binDir() + "/corvelwgs"; }

// Fields of /proc/<pid>: CPU time used (seconds) and peak resident memory.
double cpuSeconds(pid_t pid) {
  std::string stat = testsupport::readFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && in >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}
long residentKiB(pid_t pid) {
  std::istringstream in(testsupport::readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

class HostileClientsTest : public ::testing::Test {
 protected:
  void start(std::vector<std::string> wrapper = {}, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> args = wrapper;
    std::string prog = program();
    if (!wrapper.empty()) {
      args.erase(args.begin());
      args.push_back(program());
      prog = wrapper[0];
    }
    for (const auto& a : {std::string("--listenport"), std::to_string(port), std::string("wghostile")})
      args.push_back(a);
    env.insert({{"CORVEL_DATA_ROOT", root.str()}, {"CORVEL_SCM", "sim"}, {"CORVEL_API_SIGNING_KEY", apitest::kKey}});
    child = std::make_unique<Child>(prog, args, env);
    ASSERT_TRUE(child->waitForStderr("status Running")) << child->stderrText();
    ASSERT_TRUE(waitServing()) << log();
  }
  // A signed keep-alive request answered with 200, within `limit`.
  bool waitServing(std::chrono::seconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (keepAlive() == 200) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  int keepAlive() {
    apitest::TlsClient c(port);
    if (!c.ok()) return 0;
    c.setReadLimit(30s);
    c.send(apitest::rawRequest(apitest::signedRequest("GET", "/tun/testme")));
    auto all = apitest::parseResponses(c.readAll());
    return all.empty() ? 0 : all[0].status;
  }
  std::string log() { return testsupport::readFile(dataDir() / ("corvelwgs-port-" + std::to_string(port) + ".log")); }
  std::filesystem::path dataDir() { return root.path() / kDataDir; }

  testsupport::TempDir root;
  uint16_t port = testsupport::freePort();
  // A wrapper (prlimit) execs the service in the same process.
  std::unique_ptr<Child> child;
};

TEST_F(HostileClientsTest, StaleTemporaryFilesAreRemovedAtStart) {
  std::filesystem::create_directories(dataDir());
  const auto stale = dataDir() / ".cwgsconfig.tmp-Ab3dE9";
  std::ofstream(stale) << R"({"WireguardPrivateKey":"yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk="})";
  std::ofstream(dataDir() / "notes.txt") << "kept";
  start();
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(dataDir() / "notes.txt"));
  EXPECT_NE(log().find("Removed stale temporary file " + stale.string()), std::string::npos) << log();
}

// Unsigned clients declaring bodies just under the limit and sending most
// of them: each is answered from its header, and no body is buffered.
TEST_F(HostileClientsTest, UnsignedBodiesAreNeverBuffered) {
  // Memory freed and held back by the sanitizer would hide what matters
  // here: what stays buffered.
  start({}, {{"ASAN_OPTIONS", "quarantine_size_mb=1"}});
  const pid_t svc = child->pid();
  const long before = residentKiB(svc);
  std::vector<std::thread> clients;
  std::vector<std::string> answers(6);
  for (size_t i = 0; i < answers.size(); ++i)
    clients.emplace_back([&, i] {
      apitest::TlsClient c(port);
      if (!c.ok()) return;
      c.setReadLimit(30s);
      c.sendSome("POST /tun/config HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
                 std::to_string(32 * 1024 * 1024 - 1) + "\r\n\r\n");
      // The answer comes from the header alone; the body is pushed anyway.
      answers[i] = c.readUntil("\r\n\r\n");
      const std::string chunk(1 << 20, 'x');
      for (int mb = 0; mb < 31 && c.sendSome(chunk); ++mb) {
      }
    });
  for (auto& t : clients) t.join();
  const long after = residentKiB(svc);
  for (const auto& a : answers) EXPECT_TRUE(a.starts_with("HTTP/1.1 400 Bad Request\r\n")) << a;
  ASSERT_GT(before, 0);
  // Buffered, the bodies would be 186 MiB.
  EXPECT_LT(after - before, 64 * 1024) << "KiB before " << before << ", after " << after;
  EXPECT_EQ(keepAlive(), 200);
}

// More idle connections than descriptors: the accept loop waits instead of
// spinning, the log keeps its history and its backup count, and the service
// serves again once the connections go.
TEST_F(HostileClientsTest, OutOfDescriptorsTheServiceIdlesAndRecovers) {
  start({"/usr/bin/prlimit", "--nofile=48:48", "--"});
  const pid_t svc = child->pid();
  const std::string firstLine = log().substr(0, log().find('\n'));
  ASSERT_FALSE(firstLine.empty());

  std::vector<int> idle;
  for (int i = 0; i < 80; ++i)
    if (int fd = testsupport::connectLoopback(port); fd >= 0) idle.push_back(fd);
  ASSERT_GT(idle.size(), 48u);
  // Let the service run into its limit, then measure a quiet stretch.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (log().find("Too many open files") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  ASSERT_NE(log().find("Too many open files"), std::string::npos) << log();
  const double cpu0 = cpuSeconds(svc);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(4s);
  const double used = cpuSeconds(svc) - cpu0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(used / wall, 0.05) << used << " CPU seconds in " << wall << " s";

  for (int fd : idle) ::close(fd);
  EXPECT_TRUE(waitServing()) << log();
  const std::string now = log();
  EXPECT_TRUE(now.starts_with(firstLine)) << "the log lost its earlier lines";
  int backups = 0;
  for (const auto& e : std::filesystem::directory_iterator(dataDir()))
    if (e.path().filename().string().starts_with("corvelwgs-port-" + std::to_string(port) + "-")) ++backups;
  EXPECT_LE(backups, 2);
}

}  // namespace

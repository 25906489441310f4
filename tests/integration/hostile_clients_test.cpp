// The corvelwgs program against local clients that do not play by the rules:
// clients without the key that declare or send large bodies, more idle
// connections than the process has descriptors, and what a killed write
// leaves behind; and against access tiers that misbehave on the web tunnel.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "crypto/base64.h"
#include "support/eventually.h"
#include "support/proc_stats.h"
#include "support/proxytool_peers.h"
#include "support/proxytool_tls.h"
#include "support/requirements.h"
#include "support/subprocess.h"
#include "support/tempdir.h"
#include "unit/service/api_test_support.h"
#include "unit/service/api_tls_client.h"

namespace {

using testsupport::Child;
using namespace std::chrono_literals;

const std::filesystem::path kDataDir = "ProgramData/Corvel/corvelwgs";

std::string program() { return testsupport::binDir() + "/corvelwgs"; }

using testsupport::cpuSeconds;
using testsupport::residentKiB;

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
    return testsupport::eventually([&] { return keepAlive() == 200; }, limit);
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
  testsupport::eventually([&] { return log().find("Too many open files") != std::string::npos; }, 30s);
  ASSERT_NE(log().find("Too many open files"), std::string::npos) << log();
  const double cpu0 = cpuSeconds(svc);
  const auto t0 = std::chrono::steady_clock::now();
  // The quiet stretch whose CPU time is measured.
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

// ---- Hostile access tiers and the control API's socket ---------------------------

size_t descriptors(pid_t pid) { return testsupport::openDescriptors(pid); }

// Inodes of a process's sockets.
std::set<unsigned long> socketInodes(pid_t pid) {
  std::set<unsigned long> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.starts_with("socket:[")) out.insert(std::stoul(target.substr(8)));
  }
  return out;
}

struct BoundSocket {
  std::string address;  // text form
  uint16_t port = 0;
  bool operator==(const BoundSocket&) const = default;
};

// The local addresses of a process's sockets in /proc/net/<table> ("tcp",
// "tcp6", "udp"), only those in `state` (hex, "0A" listening) when given.
std::vector<BoundSocket> processSockets(pid_t pid, const std::string& table, const std::string& state = "") {
  const auto inodes = socketInodes(pid);
  std::istringstream in(testsupport::readFile("/proc/net/" + table));
  std::vector<BoundSocket> out;
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
    f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (!f || !inodes.contains(std::stoul(inode)) || (!state.empty() && st != state)) continue;
    const auto colon = local.find(':');
    const std::string hex = local.substr(0, colon);
    // The kernel prints each 32-bit word of the address in host order.
    unsigned char bytes[16] = {};
    for (size_t i = 0; i < hex.size() / 2 && i < 16; ++i) {
      const size_t word = i / 4, inWord = i % 4;
      bytes[word * 4 + (3 - inWord)] = static_cast<unsigned char>(std::stoul(hex.substr(i * 2, 2), nullptr, 16));
    }
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(hex.size() == 8 ? AF_INET : AF_INET6, bytes, text, sizeof text);
    out.push_back({text, static_cast<uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16))});
  }
  return out;
}

bool isLoopback(const std::string& address) { return address.starts_with("127.") || address == "::1"; }

// Connection open times ("open N T") and close codes ("closed N CODE") the
// tier printed.
std::vector<double> openTimes(const std::string& out) {
  std::vector<double> t;
  static const std::regex re(R"(^open \d+ ([0-9.]+)$)");
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (std::smatch m; std::regex_match(line, m, re)) t.push_back(std::stod(m[1]));
  return t;
}

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kTierName = "webtunnel.acme.vxe-internal";

class HostilePeers;
struct HostilePeerCase {
  const char* name;
  const char* tierMode;  // the access tier's behaviour; nullptr: no web tunnel
  void (*check)(HostilePeers&);
};

class HostilePeers : public HostileClientsTest, public ::testing::WithParamInterface<HostilePeerCase> {
 public:
  // For the rows' checks.
  using HostileClientsTest::child;
  using HostileClientsTest::log;
  using HostileClientsTest::port;
  // A loopback address of this process and row: parallel runs do not meet.
  std::string tierAddress() const {
    const auto pid = static_cast<unsigned>(::getpid());
    const size_t row = std::hash<std::string>{}(GetParam().name) % 100;
    return fmt::format("127.{}.{}.{}", 100 + row, pid % 250 + 1, pid / 250 % 250 + 1);
  }
  bool waitTier(const std::string& text, std::chrono::seconds limit = 90s) {
    return testsupport::eventually([&] { return tier->stdoutText().find(text) != std::string::npos; }, limit);
  }
  bool waitLog(const std::string& text, std::chrono::seconds limit = 60s) {
    return testsupport::eventually([&] { return log().find(text) != std::string::npos; }, limit);
  }
  // One signed request with a JSON body; its status and body.
  std::pair<int, std::string> post(const std::string& path, const std::string& body) {
    apitest::TlsClient c(port);
    if (!c.ok()) return {0, "no connection"};
    c.setReadLimit(60s);
    auto req = apitest::signedRequest("POST", path, body);
    req.headers.emplace_back("Content-Type", "application/json");
    c.send(apitest::rawRequest(req));
    auto all = apitest::parseResponses(c.readAll());
    if (all.size() != 1) return {0, "no answer"};
    return {all[0].status, all[0].body};
  }
  // The tier on port 443 of its address, then a tunnel to it over the web tunnel.
  void setUpWebTunnel(const char* mode) {
    const auto pki = root.path() / "pki";
    std::filesystem::create_directories(pki);
    const auto corvel = root.path() / "ProgramData/Corvel";
    std::filesystem::create_directories(corvel);
    std::ofstream(corvel / "login-key.pem") << client.key;
    std::ofstream(corvel / "login-cert.pem") << client.cert;
    std::ofstream(corvel / "login-cacert.pem") << ca.cert;
    std::ofstream(pki / "tier.pem") << tierCert.cert;
    std::ofstream(pki / "tier-key.pem") << tierCert.key;
    std::ofstream(pki / "ca.pem") << ca.cert;
    const auto ready = root.path() / "tier-ready";
    tier = std::make_unique<Child>(
        kPython,
        std::vector<std::string>{std::string(CORVEL_SOURCE_DIR) + "/tests/e2e/webtunnel/hostile_tier.py", mode,
                                 tierAddress(), "443", (pki / "tier.pem").string(), (pki / "tier-key.pem").string(),
                                 (pki / "ca.pem").string(), ready.string(), std::to_string(kBigMessage)},
        std::map<std::string, std::string>{});
    ASSERT_TRUE(testsupport::eventually([&] { return std::filesystem::exists(ready); }, 30s)) << tier->stderrText();

    auto [bs, bb] = post("/tun/baseconfig", R"({"is_dnsfilter_enabled": false, "external_device_id": "",
      "nameservers": [], "org_name": "acme"})");
    ASSERT_EQ(bs, 200) << bb;
    auto [ws, wb] = post("/tun/webtunnel", R"({"enable": true})");
    ASSERT_EQ(ws, 200) << wb;
    const std::string key = crypto::base64Encode(std::string(32, '\x42'));
    const std::string peer = crypto::base64Encode(std::string(32, '\x01'));
    auto [ts, tb] = post("/tun/config", fmt::format(R"({{"enduser_config": {{"wireguard_private_key": "{}",
      "local_ip_address": "10.200.0.100"}}, "access_tiers": [{{"access_tier_id": "at-1", "udp_port_number": 51820,
      "tunnel_ip_address": "10.200.0.1", "wireguard_public_key": "{}", "cname": "{}", "site_name": "east"}}],
      "service_tunnel_id": "st-hostile"}})",
                                                    key, peer, tierAddress()));
    ASSERT_EQ(ts, 200) << tb;
    ASSERT_TRUE(waitTier("open 1 ")) << tier->stdoutText() << tier->stderrText() << log();
  }

  // A bigger message than any buffer should ever hold.
  static constexpr size_t kBigMessage = 96u << 20;

  testsupport::Pem ca = testsupport::makeCertificate("Test CA", -60, 3600, nullptr, true);
  testsupport::Pem client = testsupport::makeCertificate("device", -60, 3600, &ca);
  testsupport::Pem tierCert =
      testsupport::makeCertificate("tier", -60, 3600, &ca, false, std::string("DNS:") + kTierName);
  std::unique_ptr<Child> tier;
};

TEST_P(HostilePeers, TheServiceHoldsAndItsDescriptorsAndMemoryStayBounded) {
  const auto& c = GetParam();
  if (c.tierMode) {
    if (!testsupport::isRoot())
      SKIP_UNPROVIDED("web tunnel hostile-peer tests need root: the access tier listens on port 443");
    if (::access(kPython, X_OK) != 0 || testsupport::Child(kPython, {"-c", "import websockets"}, {}).wait() != 0)
      SKIP_UNPROVIDED("web tunnel hostile-peer tests need /usr/bin/python3 with python3-websockets");
  }
  // Freed memory held back by the sanitizer would hide what stays buffered.
  start({}, {{"ASAN_OPTIONS", "quarantine_size_mb=1"}, {"CORVEL_DNS_PROXY_ADDRESS", "127.0.0.1:0"}});
  if (c.tierMode) ASSERT_NO_FATAL_FAILURE(setUpWebTunnel(c.tierMode));
  const pid_t svc = child->pid();
  const size_t fds0 = descriptors(svc);
  const long rss0 = residentKiB(svc);
  ASSERT_GT(rss0, 0);

  ASSERT_NO_FATAL_FAILURE(c.check(*this));

  const size_t fds = descriptors(svc);
  const long rss = residentKiB(svc);
  EXPECT_LE(fds, fds0 + 8) << "descriptors before " << fds0 << ", after " << fds;
  EXPECT_LT(rss - rss0, 32 * 1024) << "KiB before " << rss0 << ", after " << rss;
  EXPECT_EQ(keepAlive(), 200);
}

// The first connection brings a message too long for a datagram (dropped
// and counted) and one far over the cap (the connection is closed with
// 1009 and redialled); the bridge carries traffic on the next one.
void oversizedMessages(HostilePeers& t) {
  ASSERT_TRUE(t.waitTier("closed 1 1009")) << t.tier->stdoutText();
  // Counted and dropped, whatever the socket said (the simulated host's
  // WireGuard has no socket of its own).
  EXPECT_TRUE(t.waitLog("dropped 1 messages (1 in all), the last 65535 bytes long")) << t.log();
  EXPECT_NE(t.log().find("[webtunnel] Error writing to UDP: "), std::string::npos);
  ASSERT_TRUE(t.waitTier("open 2 ")) << t.tier->stdoutText();
  // Stand in for WireGuard: a datagram to the bridge's reserved port travels
  // as one message on the new connection.
  // UDP may drop a probe: one is sent every round until one arrives.
  const bool arrived = testsupport::eventually(
      [&] {
        for (const auto& s : processSockets(t.child->pid(), "udp"))
          if (s.address == "127.0.0.1") {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(s.port);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::sendto(fd, "probe", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            ::close(fd);
          }
        return t.tier->stdoutText().find("message 2 5 70726f6265") != std::string::npos;
      },
      30s);
  EXPECT_TRUE(arrived) << t.tier->stdoutText();
  EXPECT_EQ(t.log().find("exiting..."), std::string::npos) << "the bridge ended";
}

// A tier that accepts and closes at once is redialled no faster than the
// back-off's minimum of 2 s, however fast it closes.
void acceptsAndClosesAtOnce(HostilePeers& t) {
  ASSERT_TRUE(t.waitTier("open 5 ")) << t.tier->stdoutText();
  const auto opens = openTimes(t.tier->stdoutText());
  ASSERT_GE(opens.size(), 5u);
  for (size_t i = 1; i < opens.size(); ++i)
    EXPECT_GE(opens[i] - opens[i - 1], 1.5) << "connections " << i << " and " << i + 1;
  EXPECT_TRUE(t.waitLog("will dial again in")) << t.log();
  EXPECT_EQ(t.log().find("exiting..."), std::string::npos) << "the bridge ended";
}

// The control API listens on 127.0.0.1 only, and nothing of the process
// listens beyond loopback.
void apiOnLoopbackOnly(HostilePeers& t) {
  const pid_t pid = t.child->pid();
  const auto v4 = processSockets(pid, "tcp", "0A");
  const auto v6 = processSockets(pid, "tcp6", "0A");
  EXPECT_NE(std::find(v4.begin(), v4.end(), BoundSocket{"127.0.0.1", t.port}), v4.end());
  for (const auto& s : v4) {
    EXPECT_TRUE(isLoopback(s.address)) << s.address << ":" << s.port;
    if (s.port == t.port) EXPECT_EQ(s.address, "127.0.0.1");
  }
  for (const auto& s : v6) {
    EXPECT_TRUE(isLoopback(s.address)) << s.address << ":" << s.port;
    EXPECT_NE(s.port, t.port) << s.address;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostilePeers,
    ::testing::Values(HostilePeerCase{"OversizedMessages", "oversize", oversizedMessages},
                      HostilePeerCase{"TierAcceptsAndClosesAtOnce", "close", acceptsAndClosesAtOnce},
                      HostilePeerCase{"ControlApiListensOnLoopbackOnly", nullptr, apiOnLoopbackOnly}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

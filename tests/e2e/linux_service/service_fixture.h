#pragma once
// corvelwgs on the Linux backend, as a user runs it: in a network namespace
// of its own (the device), joined by a veth pair to a second namespace (the
// access tier, running wireguard-go configured with `wg`). The tunnel is
// configured through the signed control API (scripts/signed-request); the
// namespace's addresses, routes, links and resolv.conf are compared with
// `ip` before and after.
//
//   device 10.231.0.1 (vdev) <-> 10.231.0.2 (vat) access tier
//   tunnel 10.232.0.100 (the device) -> 10.232.0.1 (the tier), 10.233.0.0/24 behind it

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "e2e/platform_linux/netns.h"
#include "platform/linux/system.h"
#include "platform/wg_uapi.h"
#include "support/requirements.h"
#include "support/subprocess.h"
#include "support/tempdir.h"

#ifndef CORVEL_SOURCE_DIR
#define CORVEL_SOURCE_DIR "."
#endif

namespace linuxsvc {

using namespace std::chrono_literals;

inline std::string b64(const platform::WgKey& k) {
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, k.data(), static_cast<int>(k.size()));
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

inline platform::WgKey privateKey() {
  platform::WgKey k{};
  EXPECT_EQ(RAND_bytes(k.data(), static_cast<int>(k.size())), 1);
  k[0] &= 248;
  k[31] = static_cast<uint8_t>((k[31] & 127) | 64);
  return k;
}

inline std::string which(const std::string& prog) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    std::string p = std::string(dir) + "/" + prog;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return prog;
}

// Polls `cond` until it holds or `limit` passes; for state another process
// changes, which gives no event to wait on.
inline bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  return testsupport::eventually(cond, limit);
}

// The service manager's side of the notification protocol.
class NotifySocket {
 public:
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path_.c_str(), sizeof sa.sun_path - 1);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }
  // Waits for a message containing `text`; every message is kept.
  bool waitFor(const std::string& text, std::chrono::milliseconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (size_t i = seen_; i < messages_.size(); ++i)
        if (messages_[i].find(text) != std::string::npos) {
          seen_ = i + 1;
          return true;
        }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) messages_.emplace_back(buf, static_cast<size_t>(n));
    }
  }
  const std::vector<std::string>& messages() const { return messages_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
  std::vector<std::string> messages_;
  size_t seen_ = 0;
};

// The namespace's network as `ip` lists it, without interface indexes
// (an interface made again gets a new one) and counters.
inline std::string netState(const e2e::Netns& ns) {
  std::string out = "addresses:\n";
  std::regex index(R"(^\d+: )");
  auto lines = [&](const std::string& text, auto&& keep) {
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line)) keep(std::regex_replace(line, index, ""));
  };
  lines(ns.ip({"-4", "-o", "addr", "show"}).output, [&](const std::string& l) { out += l + "\n"; });
  out += "routes:\n" + ns.ip({"-4", "route", "show", "table", "all"}).output;
  out += "links:\n";
  lines(ns.ip({"-o", "link", "show"}).output, [&](const std::string& l) {
    // name, flags and MTU
    std::smatch m;
    if (std::regex_search(l, m, std::regex(R"(^(\S+) (<[^>]*>) mtu (\d+))"))) out += m.str(0) + "\n";
  });
  out += "resolv.conf:\n" + ns.exec({"cat", "/etc/resolv.conf"}).output;
  return out;
}

class LinuxServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto why = e2e::missingPrerequisite({"ip", "wg", "wireguard-go", "ping", "curl", "openssl"});
    if (!why.empty()) SKIP_UNPROVIDED("corvelwgs on the Linux backend is not tested: " + why);
    if (!e2e::tunAvailable())
      GTEST_SKIP() << "corvelwgs on the Linux backend is not tested: /dev/net/tun is unavailable";
    ASSERT_TRUE(dev_.ok()) << dev_.error();
    ASSERT_TRUE(at_.ok()) << at_.error();
    // Each namespace resolves through its own resolv.conf (ip netns exec
    // binds /etc/netns/<name>/resolv.conf over /etc/resolv.conf).
    for (const auto* ns : {&dev_, &at_}) {
      std::filesystem::create_directories("/etc/netns/" + ns->name());
      std::ofstream("/etc/netns/" + ns->name() + "/resolv.conf", std::ios::binary) << originalResolvConf();
    }
    ASSERT_EQ(dev_.ip({"link", "add", "vdev", "type", "veth", "peer", "name", "vat", "netns", at_.name()}).status, 0);
    ASSERT_EQ(dev_.ip({"addr", "add", "10.231.0.1/24", "dev", "vdev"}).status, 0);
    ASSERT_EQ(at_.ip({"addr", "add", "10.231.0.2/24", "dev", "vat"}).status, 0);
    ASSERT_EQ(dev_.ip({"link", "set", "vdev", "up"}).status, 0);
    ASSERT_EQ(at_.ip({"link", "set", "vat", "up"}).status, 0);
    ASSERT_EQ(dev_.ip({"route", "add", "default", "via", "10.231.0.2"}).status, 0);

    // The access tier: wireguard-go, configured by hand with `wg`.
    tierWg_ = std::make_unique<e2e::WireGuardGo>(at_, e2e::uniqueName("cvt"));
    ASSERT_TRUE(tierWg_->waitReady()) << tierWg_->log();
    tierKey_ = privateKey();
    deviceKey_ = privateKey();
    auto keyFile = dir_.path() / "tier.key";
    std::ofstream(keyFile) << b64(tierKey_) << "\n";
    auto devPub = platform::uapi::publicKeyOf(deviceKey_);
    ASSERT_TRUE(devPub);
    auto r = at_.exec({"wg", "set", tierWg_->ifname(), "private-key", keyFile.string(), "listen-port", "51820", "peer",
                       b64(*devPub), "allowed-ips", "10.232.0.100/32"});
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_EQ(at_.ip({"addr", "add", "10.232.0.1/24", "dev", tierWg_->ifname()}).status, 0);
    ASSERT_EQ(at_.ip({"link", "set", tierWg_->ifname(), "up"}).status, 0);
    adapter_ = e2e::uniqueName("cvd");
    before_ = netState(dev_);
  }

  void TearDown() override {
    service_.reset();
    for (const auto* ns : {&dev_, &at_}) {
      std::error_code ec;
      std::filesystem::remove_all("/etc/netns/" + ns->name(), ec);
    }
  }

  // Both namespaces' resolv.conf before anything runs.
  virtual std::string originalResolvConf() const { return "# the device's own\nnameserver 10.231.0.2\n"; }
  // The device's resolv.conf, read from outside the namespace.
  std::string deviceResolvConf() const { return testsupport::readFile("/etc/netns/" + dev_.name() + "/resolv.conf"); }

  // Starts corvelwgs in the device namespace as the systemd unit of
  // packaging/ does (its environment and command line, with this build's
  // binary, a data root and adapter name of the test's), and waits until
  // it says it is ready.
  void startService() {
    notify_ = std::make_unique<NotifySocket>((dir_.path() / ("notify" + std::to_string(starts_++))).string());
    ASSERT_TRUE(notify_->ok());
    std::map<std::string, std::string> env;
    std::vector<std::string> exec;
    std::ifstream unit(std::string(CORVEL_SOURCE_DIR) + "/packaging/corvelwgs.service");
    for (std::string line; std::getline(unit, line);) {
      if (line.starts_with("Environment=")) {
        auto kv = line.substr(12);
        env[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
      } else if (line.starts_with("ExecStart=")) {
        std::stringstream words(line.substr(10));
        for (std::string w; words >> w;) exec.push_back(w);
      }
    }
    ASSERT_GE(exec.size(), 2u) << "no ExecStart in the unit";
    exec.front() = testsupport::binDir() + "/corvelwgs";
    exec.back() = adapter_;
    exec.insert(exec.begin(), {"netns", "exec", dev_.name()});
    env["CORVEL_DATA_ROOT"] = data_.path().string();
    env["CORVEL_API_SIGNING_KEY"] = kSigningKey;
    env["NOTIFY_SOCKET"] = notify_->path();
    service_ = std::make_unique<testsupport::Child>(which("ip"), exec, env);
    ASSERT_TRUE(notify_->waitFor("READY=1")) << service_->stderrText() << log();
  }

  // One signed request, as the desktop application sends it.
  std::string api(const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::string> argv{"env",  "CORVEL_API_SIGNING_KEY=" + std::string(kSigningKey),
                                  "bash", std::string(CORVEL_SOURCE_DIR) + "/scripts/signed-request",
                                  "8119", method,
                                  path};
    if (!body.empty()) argv.push_back(body);
    auto r = dev_.exec(argv, 90s);
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
  }

  // The README's example body, with this test's keys.
  std::string tunnelConfig() const {
    auto text = testsupport::readFile(std::string(CORVEL_SOURCE_DIR) + "/packaging/tunnel-example.json");
    auto put = [&](const std::string& placeholder, const std::string& value) {
      auto at = text.find(placeholder);
      EXPECT_NE(at, std::string::npos) << placeholder;
      if (at != std::string::npos) text.replace(at, placeholder.size(), value);
    };
    put("DEVICE_PRIVATE_KEY", b64(deviceKey_));
    put("ACCESS_TIER_PUBLIC_KEY", b64(platform::uapi::publicKeyOf(tierKey_).value_or(platform::WgKey{})));
    return text;
  }

  std::string log() const {
    return testsupport::readFile(data_.path() / "ProgramData/Corvel/corvelwgs/corvelwgs-port-8119.log");
  }

  // The log is written by a background writer: a line shows up a moment
  // after the work it tells of.
  bool waitForLog(const std::string& text, std::chrono::milliseconds limit = 20s) {
    return waitUntil([&] { return log().find(text) != std::string::npos; }, limit);
  }

  bool waitLinkGone(const std::string& name, std::chrono::milliseconds limit = 20s) {
    return waitUntil([&] { return dev_.ip({"link", "show", name}).status != 0; }, limit);
  }

  static constexpr const char* kSigningKey = "e2e-linux-signing-key";
  testsupport::TempDir dir_, data_;
  e2e::Netns dev_, at_;
  std::unique_ptr<e2e::WireGuardGo> tierWg_;
  platform::WgKey tierKey_{}, deviceKey_{};
  std::string adapter_;
  std::string before_;
  std::unique_ptr<NotifySocket> notify_;
  std::unique_ptr<testsupport::Child> service_;
  int starts_ = 0;
};

}  // namespace linuxsvc

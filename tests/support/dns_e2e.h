#pragma once
// Real DNS programs as test peers: finding them, free loopback ports,
// configuration files in the test's folder, bounded readiness waits.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "dns/client.h"
#include "support/eventually.h"
#include "support/subprocess.h"
#include "support/tempdir.h"

namespace testsupport {

// Full path of an installed program, or nothing.
inline std::optional<std::string> findProgram(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty()) continue;
    auto p = std::filesystem::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return std::nullopt;
}

// A loopback port free for both UDP and TCP at the time of the call.
inline uint16_t freeDnsPort() {
  for (int tries = 0; tries < 50; ++tries) {
    int u = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(u, reinterpret_cast<sockaddr*>(&a), &len);
    int t = ::socket(AF_INET, SOCK_STREAM, 0);
    bool ok = ::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(t);
    ::close(u);
    if (ok) return ntohs(a.sin_port);
  }
  return 0;
}

inline void writeText(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p) << text;
}

// Asks `addr` until it answers (any rcode) or `limit` passes.
inline bool waitForDns(const net::RuntimePtr& rt, const std::string& addr, const std::string& net = "udp",
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  dns::ClientSettings s;
  s.net = net;
  s.dialTimeout = s.readTimeout = s.writeTimeout = std::chrono::milliseconds(200);
  dns::Client c(s, rt);
  return eventually(
      [&] {
        dns::Message q;
        q.hdr.id = 1;
        q.SetQuestion("ready.probe.", dns::TypeA);
        return !c.Exchange(q, addr).err;
      },
      limit);
}

// Waits until something accepts TCP connections on the port.
inline bool waitForTcp(uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return eventually(
      [&] {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
      },
      limit);
}

// dnsmasq on loopback with the given extra configuration lines; killed by
// pid when the object goes (Child's destructor).
class Dnsmasq {
 public:
  Dnsmasq(const std::string& program, uint16_t port, const std::string& extra)
      : Dnsmasq(program, "127.0.0.1", port, extra) {}
  // On another loopback address (port 53 there needs root).
  Dnsmasq(const std::string& program, const std::string& ip, uint16_t port, const std::string& extra)
      : ip_(ip), port_(port) {
    writeText(dir_.path() / "dnsmasq.conf",
              "port=" + std::to_string(port) + "\nlisten-address=" + ip +
                  "\nbind-interfaces\nno-resolv\nno-hosts\nuser=root\npid-file=\n" + extra);
    child_ = std::make_unique<Child>(
        program, std::vector<std::string>{"--keep-in-foreground", "--conf-file=" + (dir_.path() / "dnsmasq.conf").string(),
                                          "--log-facility=-"},
        std::map<std::string, std::string>{});
  }
  std::string addr() const { return ip_ + ":" + std::to_string(port_); }
  uint16_t port() const { return port_; }
  Child& child() { return *child_; }

 private:
  TempDir dir_;
  std::string ip_;
  uint16_t port_;
  std::unique_ptr<Child> child_;
};

// A self-signed certificate for `name` (and 127.0.0.1) made by openssl.
inline bool makeCert(const std::string& openssl, const std::filesystem::path& dir, const std::string& name) {
  Child c(openssl,
          {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=" + name, "-addext",
           "subjectAltName=DNS:" + name + ",IP:127.0.0.1", "-keyout", (dir / "key.pem").string(), "-out",
           (dir / "cert.pem").string()},
          {});
  return c.wait(std::chrono::seconds(30)) == 0;
}

}  // namespace testsupport

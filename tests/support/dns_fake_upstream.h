#pragma once
// Scripted DNS peers for tests: a UDP and TCP name server on loopback that
// answers as the test's script says (or stays silent), written on plain
// sockets so that it does not share code with what it tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "support/log_capture.h"
#include "dns/message.h"

namespace testsupport {

struct DnsScriptReply {
  DnsScriptReply() = default;
  DnsScriptReply(std::optional<dns::Message> m, std::chrono::milliseconds d = {}, std::optional<dns::Bytes> r = {})
      : msg(std::move(m)), delay(d), raw(std::move(r)) {}
  std::optional<dns::Message> msg;  // nothing: stay silent
  std::chrono::milliseconds delay{0};
  std::optional<dns::Bytes> raw;    // sent instead of msg when set
  std::vector<dns::Bytes> before;   // sent first, as separate messages
};

class DnsFakeUpstream {
 public:
  // Called for each request with its sequence number (from 0).
  using Script = std::function<DnsScriptReply(const dns::Message& req, int n)>;

  // Binds UDP and TCP on one loopback port (clients fall back from one to
  // the other on the same address); throws when that cannot be done.
  explicit DnsFakeUpstream(Script script) : script_(std::move(script)) {
    bindPair();
    thread_ = std::thread([this] { run(); });
  }
  ~DnsFakeUpstream() {
    stop_ = true;
    thread_.join();
    ::close(udp_);
    ::close(tcp_);
  }

  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  uint16_t port() const { return port_; }

  std::vector<dns::Message> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  std::vector<std::string> transports() const {
    std::lock_guard lk(mu_);
    return transports_;
  }
  int count() const {
    std::lock_guard lk(mu_);
    return static_cast<int>(requests_.size());
  }
  // Waits (bounded) until `n` requests arrived.
  bool waitCount(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return static_cast<int>(requests_.size()) >= n; });
  }

  // Helpers for scripts.
  static dns::Message reply(const dns::Message& req, uint16_t rcode, std::vector<dns::RR> answers = {}) {
    dns::Message m;
    m.SetReply(req, rcode);
    m.hdr.recursionAvailable = true;
    m.answer = std::move(answers);
    m.compress = true;
    return m;
  }

 private:
  // TCP on a port the system picks, then UDP on the same number; a number
  // taken for UDP only means another pair.
  void bindPair() {
    for (int attempt = 0; attempt < 100; ++attempt) {
      tcp_ = ::socket(AF_INET, SOCK_STREAM, 0);
      udp_ = ::socket(AF_INET, SOCK_DGRAM, 0);
      if (tcp_ < 0 || udp_ < 0) break;
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (::bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(tcp_, 16) != 0 ||
          ::getsockname(tcp_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        break;
      if (::bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        port_ = ntohs(a.sin_port);
        return;
      }
      if (errno != EADDRINUSE) break;
      ::close(tcp_);
      ::close(udp_);
    }
    std::string why = std::strerror(errno);
    if (tcp_ >= 0) ::close(tcp_);
    if (udp_ >= 0) ::close(udp_);
    throw std::runtime_error("DnsFakeUpstream: binding UDP and TCP on one loopback port failed: " + why);
  }

  std::vector<dns::Bytes> handle(const uint8_t* p, size_t n, const char* transport) {
    dns::Message req;
    if (dns::Unpack({p, n}, req)) return {};
    int seq;
    {
      std::lock_guard lk(mu_);
      seq = static_cast<int>(requests_.size());
      requests_.push_back(req);
      transports_.push_back(transport);
    }
    cv_.notify_all();
    DnsScriptReply r = script_(req, seq);
    if (r.delay.count() > 0) std::this_thread::sleep_for(r.delay);
    std::vector<dns::Bytes> out = r.before;
    if (r.raw) {
      out.push_back(*r.raw);
    } else if (r.msg) {
      dns::Bytes wire;
      if (!dns::Pack(*r.msg, wire)) out.push_back(std::move(wire));
    }
    return out;
  }

  static bool readFull(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
      pollfd pf{fd, POLLIN, 0};
      if (::poll(&pf, 1, 2000) <= 0) return false;
      ssize_t got = ::recv(fd, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  void serveTcp(int c) {
    while (!stop_) {
      uint8_t len[2];
      if (!readFull(c, len, 2)) break;
      dns::Bytes body(size_t(len[0]) << 8 | len[1]);
      if (!readFull(c, body.data(), body.size())) break;
      for (const auto& out : handle(body.data(), body.size(), "tcp")) {
        uint8_t hdr[2] = {static_cast<uint8_t>(out.size() >> 8), static_cast<uint8_t>(out.size())};
        ::send(c, hdr, 2, MSG_NOSIGNAL);
        ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      }
    }
    ::close(c);
  }

  void run() {
    uint8_t buf[65535];
    while (!stop_) {
      pollfd fds[2] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
      if (::poll(fds, 2, 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n > 0)
          for (const auto& out : handle(buf, static_cast<size_t>(n), "udp"))
            ::sendto(udp_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
      if (fds[1].revents & POLLIN) {
        int c = ::accept(tcp_, nullptr, nullptr);
        if (c >= 0) serveTcp(c);
      }
    }
  }

  Script script_;
  int udp_ = -1, tcp_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<dns::Message> requests_;
  std::vector<std::string> transports_;
};

// A logger whose records a test can read back.
class DnsLogCapture {
 public:
  DnsLogCapture() : logger_(std::make_shared<base::log::Logger>()), w_(std::make_shared<testsupport::CaptureWriter>()) {
    logger_->AddFilter("capture", base::log::Level::Finest, w_);
  }
  ~DnsLogCapture() { logger_->Close(); }
  base::log::LoggerPtr logger() const { return logger_; }
  bool waitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return w_->waitFor(text, limit);
  }
  bool contains(const std::string& text) { return w_->contains(text); }
  // Flushes: logs a marker and waits for it.
  void sync() {
    std::string marker = "capture-sync-" + std::to_string(++syncs_);
    logger_->Log(base::log::Level::Critical, "test", marker);
    waitFor(marker);
  }
  std::vector<std::string> lines() { return w_->lines(); }

 private:
  base::log::LoggerPtr logger_;
  std::shared_ptr<testsupport::CaptureWriter> w_;
  int syncs_ = 0;
};

inline std::array<uint8_t, 4> ip4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }

}  // namespace testsupport

#pragma once
// A scripted DNS-over-TLS server on loopback: each accepted connection runs
// the test's script on a thread of its own, reading queries and writing
// answers in whatever order the script says. Plain sockets and OpenSSL, so
// it shares no code with the client it tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <csignal>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dns/message.h"
#include "support/dns_e2e.h"
#include "support/proxytool_tls.h"
#include "support/tempdir.h"

namespace testsupport {

class DotScriptServer {
 public:
  // One accepted connection as the script sees it. Reads give up after
  // `kReadLimit`, so that a broken client cannot hang a test.
  class Conn {
   public:
    static constexpr std::chrono::seconds kReadLimit{10};

    Conn(int fd, std::shared_ptr<SSL> ssl, int index) : fd_(fd), ssl_(std::move(ssl)), index_(index) {}
    int index() const { return index_; }

    // The next query as it came (the id the client put on the wire), or
    // nothing at the end of the connection.
    std::optional<dns::Message> read() {
      uint8_t len[2];
      if (!readFull(len, 2)) return std::nullopt;
      dns::Bytes body(size_t(len[0]) << 8 | len[1]);
      if (!readFull(body.data(), body.size())) return std::nullopt;
      dns::Message m;
      if (dns::Unpack(body, m)) return std::nullopt;
      return m;
    }
    // Whether a query starts to arrive within `d`.
    bool readable(std::chrono::milliseconds d) {
      if (SSL_pending(ssl_.get()) > 0) return true;
      pollfd pf{fd_, POLLIN, 0};
      return ::poll(&pf, 1, static_cast<int>(d.count())) > 0;
    }
    bool send(const dns::Message& m) {
      dns::Bytes w;
      if (dns::Pack(m, w)) return false;
      return sendRaw(w);
    }
    bool sendRaw(const dns::Bytes& w) {
      std::string frame{static_cast<char>(w.size() >> 8), static_cast<char>(w.size())};
      frame.append(w.begin(), w.end());
      return tlsWrite(ssl_.get(), frame);
    }
    // Ends the connection without close-notify, as a crashed server would.
    void drop() { ::shutdown(fd_, SHUT_RDWR); }

   private:
    bool readFull(uint8_t* p, size_t n) {
      while (n > 0) {
        size_t got = 0;
        if (SSL_read_ex(ssl_.get(), p, n, &got) != 1) {
          ERR_clear_error();
          return false;
        }
        p += got;
        n -= got;
      }
      return true;
    }
    int fd_;
    std::shared_ptr<SSL> ssl_;
    int index_;
  };
  using Script = std::function<void(Conn&)>;

  // A certificate for "dot.test" (and 127.0.0.1) whose PEM file caFile()
  // names, so that the client can trust it.
  explicit DotScriptServer(Script script)
      : pem_(makeCertificate("dot.test", -60, 3600, nullptr, false, "DNS:dot.test,IP:127.0.0.1")),
        tls_(pem_),
        script_(std::move(script)) {
    // A write to a client that has gone must fail, not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    writeText(dir_.path() / "ca.pem", pem_.cert);
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 64) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("DotScriptServer: cannot listen");
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~DotScriptServer() {
    stop_ = true;
    acceptor_.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard lk(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
      conns.swap(threads_);
    }
    for (auto& t : conns) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_);
  }

  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string caFile() const { return (dir_.path() / "ca.pem").string(); }
  int accepted() const { return accepted_; }
  // Waits (bounded) until every connection's script has returned.
  bool waitScriptsDone(std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return done_ == accepted_; });
  }

  // An answer with one A record for the question, carrying the query's id.
  static dns::Message answer(const dns::Message& q, std::array<uint8_t, 4> addr) {
    dns::Message m;
    m.SetReply(q, dns::RcodeSuccess);
    m.answer.push_back(dns::makeA(q.question.at(0).name, 60, addr));
    return m;
  }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd pf{listen_, POLLIN, 0};
      if (::poll(&pf, 1, 20) <= 0) continue;
      int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) continue;
      timeval tv{static_cast<time_t>(Conn::kReadLimit.count()), 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      int index = accepted_++;
      std::lock_guard lk(mu_);
      fds_.push_back(fd);
      threads_.emplace_back([this, fd, index] {
        if (auto ssl = tls_.accept(fd)) {
          Conn c(fd, ssl, index);
          script_(c);
          SSL_shutdown(ssl.get());
        }
        ::shutdown(fd, SHUT_RDWR);
        std::lock_guard lk2(mu_);
        ++done_;
        cv_.notify_all();
      });
    }
  }

  TempDir dir_;
  Pem pem_;
  BlockingTlsServer tls_;
  Script script_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  int done_ = 0;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
};

}  // namespace testsupport

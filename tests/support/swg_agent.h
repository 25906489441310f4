#pragma once
// The web-filtering agent as the URL filter meets it: TLS on loopback, a
// CONNECT that must carry the bearer token, then an echo of the tunnel.
// `early` rides in the same write as the 200 answer. While `down` is set
// every CONNECT gets 503; a wrong token gets 407 with a body.

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/tls_context.h"
#include "support/proxytool_peers.h"
#include "support/proxytool_tls.h"

namespace testsupport {

class SwgAgent {
 public:
  static constexpr const char* kToken = "tok-3f9a";

  explicit SwgAgent(std::string early = "")
      : pem_(makeCertificate("agent", -60, 3600)),
        tls_(pem_),
        server_([this, early](int fd) {
          auto ssl = tls_.accept(fd);
          if (!ssl) return;
          std::string head = tlsReadHead(ssl.get());
          {
            std::lock_guard lk(mu_);
            heads_.push_back(head);
          }
          if (down) {
            tlsWrite(ssl.get(), "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
            return;
          }
          if (!tokenFree && head.find(std::string("\r\nProxy-Authorization: Bearer ") + kToken + "\r\n") == std::string::npos) {
            tlsWrite(ssl.get(), "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 9\r\n\r\nbad token");
            return;
          }
          tlsWrite(ssl.get(), "HTTP/1.1 200 OK\r\n\r\n" + early);
          char buf[4096];
          size_t n = 0;
          while (SSL_read_ex(ssl.get(), buf, sizeof buf, &n) == 1)
            if (!tlsWrite(ssl.get(), std::string(buf, n))) break;
          SSL_shutdown(ssl.get());
        }) {}
  std::string address() const { return "localhost:" + std::to_string(server_.port()); }
  std::vector<crypto::X509Ptr> roots() const { return {*crypto::parseFirstPemCertificate(pem_.cert, "no cert")}; }
  std::vector<std::string> heads() {
    std::lock_guard lk(mu_);
    return heads_;
  }
  std::atomic<bool> down{false};
  // Reachability checks carry no token.
  std::atomic<bool> tokenFree{false};

 private:
  Pem pem_;
  BlockingTlsServer tls_;
  std::mutex mu_;
  std::vector<std::string> heads_;
  ThreadServer server_;
};

// An agent that accepts and then stays silent: records, per connection, the
// CONNECT head it got (with TLS, after the handshake) and whether the proxy
// closed the connection (rather than the agent's own 20 s receive limit
// ending it).
class SilentAgent {
 public:
  explicit SilentAgent(bool tls, const std::string& san = "DNS:localhost,IP:127.0.0.1")
      : SilentAgent(tls, makeCertificate("agent", -60, 3600, nullptr, false, san)) {}
  // Serves `pem` (a certificate and its key).
  SilentAgent(bool tls, Pem pem) : pem_(std::move(pem)), tls_(pem_), server_([this, tls](int fd) { serve(fd, tls); }) {}
  std::string address() const { return "localhost:" + std::to_string(server_.port()); }
  std::vector<crypto::X509Ptr> roots() const { return {*crypto::parseFirstPemCertificate(pem_.cert, "no cert")}; }
  // Waits (bounded) until `n` connections ended.
  bool waitEnded(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(60), [&] { return ended_ >= n; });
  }
  // Waits (bounded) until a head containing `text` arrived.
  bool waitHead(const std::string& text) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(60), [&] { return find(text) != nullptr; });
  }
  // Waits (bounded) until the connection whose head contains `text` ended;
  // true when the proxy closed it.
  bool closedByProxy(const std::string& text) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(60), [&] { return find(text) && find(text)->ended; });
    const Conn* c = find(text);
    return c && c->ended && c->closedByPeer;
  }
  std::vector<std::string> heads() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& c : conns_) out.push_back(c.head);
    return out;
  }

 private:
  struct Conn {
    std::string head;
    bool ended = false, closedByPeer = false;
  };
  const Conn* find(const std::string& text) const {
    for (const auto& c : conns_)
      if (c.head.find(text) != std::string::npos) return &c;
    return nullptr;
  }
  void serve(int fd, bool tls) {
    char c;
    bool closed = false;
    size_t index = SIZE_MAX;
    auto recordHead = [&](std::string head) {
      std::lock_guard lk(mu_);
      conns_.push_back(Conn{std::move(head)});
      index = conns_.size() - 1;
      cv_.notify_all();
    };
    if (tls) {
      auto ssl = tls_.accept(fd);
      if (ssl) {
        recordHead(tlsReadHead(ssl.get()));
        size_t n = 0;
        if (SSL_read_ex(ssl.get(), &c, 1, &n) != 1) {
          const int e = SSL_get_error(ssl.get(), 0);
          closed = e != SSL_ERROR_WANT_READ && !(e == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK));
        }
      }
    } else {
      recordHead("");
      ssize_t n = 0;
      while ((n = ::recv(fd, &c, 1, 0)) > 0) {
      }
      closed = n == 0;
    }
    std::lock_guard lk(mu_);
    ++ended_;
    if (index != SIZE_MAX) {
      conns_[index].ended = true;
      conns_[index].closedByPeer = closed;
    }
    cv_.notify_all();
  }
  Pem pem_;
  BlockingTlsServer tls_;
  std::mutex mu_;
  std::condition_variable cv_;
  int ended_ = 0;
  std::vector<Conn> conns_;
  ThreadServer server_;
};

}  // namespace testsupport

#pragma once
// The web-filtering agent as the URL filter meets it: TLS on loopback, a
// CONNECT that must carry the bearer token, then an echo of the tunnel.
// `early` rides in the same write as the 200 answer. While `down` is set
// every CONNECT gets 503; a wrong token gets 407 with a body.

#include <atomic>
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

}  // namespace testsupport

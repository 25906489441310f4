#pragma once
// A small blocking HTTPS client over OpenSSL for the server tests: sends
// raw request bytes and reads what comes back.

#include <arpa/inet.h>
#include <signal.h>
#include <sys/time.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace apitest {

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// Splits `raw` into responses (bodies by Content-Length).
inline std::vector<HttpResponse> parseResponses(std::string raw) {
  std::vector<HttpResponse> out;
  while (!raw.empty()) {
    const auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos) break;
    HttpResponse r;
    std::string head = raw.substr(0, end);
    raw.erase(0, end + 4);
    r.status = std::stoi(head.substr(9, 3));
    size_t p = head.find("\r\n");
    while (p != std::string::npos) {
      size_t q = head.find("\r\n", p + 2);
      std::string line = head.substr(p + 2, q == std::string::npos ? std::string::npos : q - p - 2);
      const auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
      p = q;
    }
    const size_t len = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    r.body = raw.substr(0, len);
    raw.erase(0, len);
    out.push_back(std::move(r));
  }
  return out;
}

class TlsClient {
 public:
  // `alpn`: protocols offered in wire format; empty offers none.
  explicit TlsClient(uint16_t port, const std::string& alpn = {}) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    ssl_ = SSL_new(ctx_);
    if (!alpn.empty())
      SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(alpn.data()), static_cast<unsigned>(alpn.size()));
    SSL_set_fd(ssl_, fd_);
    ok_ = SSL_connect(ssl_) == 1;
  }
  ~TlsClient() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  bool ok() const { return ok_; }
  // Reads give up after `limit` without bytes, so that a server that never
  // answers fails the test instead of hanging it.
  void setReadLimit(std::chrono::seconds limit) {
    timeval tv{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // Writes without SIGPIPE; false once the server has closed.
  bool sendSome(const std::string& bytes) {
    ::signal(SIGPIPE, SIG_IGN);
    return send(bytes);
  }

  bool send(const std::string& bytes) { return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) > 0; }

  // Reads until the text holds `marker` or the connection ends.
  std::string readUntil(const std::string& marker) {
    std::string got;
    char buf[4096];
    while (marker.empty() || got.find(marker) == std::string::npos) {
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  std::string readAll() { return readUntil({}); }

  std::string alpnSelected() const {
    const unsigned char* p = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl_, &p, &len);
    return std::string(reinterpret_cast<const char*>(p), len);
  }
  std::string peerCertificatePem() const {
    X509* c = SSL_get1_peer_certificate(ssl_);
    if (!c) return {};
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, c);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(b);
    X509_free(c);
    return out;
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool ok_ = false;
};

// The raw text of a request with its signature headers.
inline std::string rawRequest(const service::Request& r, bool close = true) {
  std::string out = r.method + " " + r.target + " HTTP/1.1\r\n";
  for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
  if (!r.body.empty() || r.method == "POST" || r.method == "PUT") out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  if (close) out += "Connection: close\r\n";
  return out + "\r\n" + r.body;
}

}  // namespace apitest

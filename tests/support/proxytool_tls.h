#pragma once
// Certificates made with OpenSSL for the proxy tool's unit tests (any
// validity window, including expired and not-yet-valid ones), and a
// blocking TLS server side for loopback test servers.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace testsupport {

struct Pem {
  std::string cert;
  std::string key;
};

namespace detail {
inline std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}
inline void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}
}  // namespace detail

// A P-256 certificate valid from now+notBefore to now+notAfter (seconds),
// signed by `issuer` (self-signed when null). Server certificates name
// `san` (localhost and 127.0.0.1 by default).
inline Pem makeCertificate(const std::string& cn, long notBefore, long notAfter, const Pem* issuer = nullptr,
                           bool isCa = false, const std::string& san = "DNS:localhost,IP:127.0.0.1") {
  static long serial = 1000;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(x), notBefore);
  X509_gmtime_adj(X509_getm_notAfter(x), notAfter);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* issuerCert = x;
  EVP_PKEY* issuerKey = key;
  if (issuer) {
    BIO* cb = BIO_new_mem_buf(issuer->cert.data(), static_cast<int>(issuer->cert.size()));
    issuerCert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(issuer->key.data(), static_cast<int>(issuer->key.size()));
    issuerKey = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
  }
  X509_set_issuer_name(x, X509_get_subject_name(issuerCert));
  if (isCa) {
    detail::addExt(x, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    detail::addExt(x, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    detail::addExt(x, issuerCert, NID_subject_alt_name, san.c_str());
  }
  X509_sign(x, issuerKey, EVP_sha256());
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(out, x);
  Pem p;
  p.cert = detail::bioText(out);
  BIO_free(out);
  out = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  p.key = detail::bioText(out);
  BIO_free(out);
  if (issuer) {
    X509_free(issuerCert);
    EVP_PKEY_free(issuerKey);
  }
  X509_free(x);
  EVP_PKEY_free(key);
  return p;
}

// Server side of TLS on a blocking socket, for test servers on threads.
class BlockingTlsServer {
 public:
  // `clientCa`: when set, a client certificate signed by it is demanded.
  explicit BlockingTlsServer(const Pem& server, const std::string& clientCa = {}) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(server.cert.data(), static_cast<int>(server.cert.size()));
    X509* c = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(server.key.data(), static_cast<int>(server.key.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    SSL_CTX_use_certificate(ctx_, c);
    SSL_CTX_use_PrivateKey(ctx_, k);
    X509_free(c);
    EVP_PKEY_free(k);
    if (!clientCa.empty()) {
      BIO* ab = BIO_new_mem_buf(clientCa.data(), static_cast<int>(clientCa.size()));
      X509* ca = PEM_read_bio_X509(ab, nullptr, nullptr, nullptr);
      BIO_free(ab);
      X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), ca);
      X509_free(ca);
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
  }
  ~BlockingTlsServer() { SSL_CTX_free(ctx_); }
  BlockingTlsServer(const BlockingTlsServer&) = delete;
  BlockingTlsServer& operator=(const BlockingTlsServer&) = delete;

  // A finished handshake on `fd`, or null.
  std::shared_ptr<SSL> accept(int fd) const {
    SSL* s = SSL_new(ctx_);
    SSL_set_fd(s, fd);
    if (SSL_accept(s) != 1) {
      SSL_free(s);
      ERR_clear_error();
      return nullptr;
    }
    return std::shared_ptr<SSL>(s, SSL_free);
  }

 private:
  SSL_CTX* ctx_ = nullptr;
};

inline bool tlsWrite(SSL* s, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    size_t n = 0;
    if (SSL_write_ex(s, data.data() + off, data.size() - off, &n) != 1) return false;
    off += n;
  }
  return true;
}

// Reads until the head's blank line.
inline std::string tlsReadHead(SSL* s) {
  std::string out;
  char c;
  size_t n = 0;
  while (out.find("\r\n\r\n") == std::string::npos && SSL_read_ex(s, &c, 1, &n) == 1) out += c;
  return out;
}

// Reads until close-notify (or the connection ends).
inline std::string tlsReadAll(SSL* s) {
  std::string out;
  char buf[16384];
  size_t n = 0;
  while (SSL_read_ex(s, buf, sizeof buf, &n) == 1) out.append(buf, n);
  return out;
}

}  // namespace testsupport

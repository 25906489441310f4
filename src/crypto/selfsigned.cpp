/*
 * Creates an RSA key and a certificate signed with that same key, and returns both as PEM text.
 * newCertTemplate() collects the host name, interface addresses and validity period;
 * SelfSignedCert() turns a template into an X509 object, signs it and writes out the two PEM
 * blocks. OpenSSL objects are held by unique_ptr aliases, so the early error returns free them,
 * and failures are reported through sslError() with OpenSSL's own reason when it has one.
 */
#include "crypto/selfsigned.h"

#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#ifndef _WIN32
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>
#endif

#include <memory>

#include <fmt/format.h>

namespace crypto {
namespace {

// Takes the free function as a template argument, so the deleter is stateless and the pointer
// stays the size of a raw one.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Ext = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

// Takes the oldest queued OpenSSL error, usually the root cause, and clears the rest so they
// cannot show up in a later, unrelated report.
base::Error sslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return base::Error(fmt::format("self-signed certificate: {}", what));
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return base::Error(fmt::format("self-signed certificate: {}: {}", what, buf));
}

// Copies the text out, because the memory belongs to the BIO and goes away with it.
std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

base::Status addExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Subject and issuer are the same certificate, as it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  // X509_add_ext stores a copy, so ext still owns and frees its object.
  Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext || !X509_add_ext(cert, ext.get(), -1)) return std::unexpected(sslError(fmt::format("extension {}", OBJ_nid2sn(nid))));
  return {};
}

}  // namespace

std::string getCommonName() {
#ifndef _WIN32
  // Zero-filled and passed with one byte less than its size, so the name is terminated even if
  // gethostname truncates it.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) == 0 && buf[0] != '\0') return buf;
#endif
  return "localhost";
}

// Lists the IPv4 and IPv6 addresses of all interfaces, loopback included, without filtering or
// removing duplicates.
std::vector<std::string> getIPAddresses() {
  std::vector<std::string> out;
#ifndef _WIN32
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      // getifaddrs may list an interface that has no address.
      if (!a->ifa_addr) continue;
      char text[INET6_ADDRSTRLEN] = {};
      if (a->ifa_addr->sa_family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) out.emplace_back(text);
      } else if (a->ifa_addr->sa_family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
        if (::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) out.emplace_back(text);
      }
    }
    ::freeifaddrs(list);
  }
#endif
  // Also covers a failed getifaddrs and Windows, so the result is never empty.
  if (out.empty()) out.emplace_back("127.0.0.1");
  return out;
}

CertTemplate newCertTemplate() {
  CertTemplate t;
  t.serialNumber = 1;
  t.commonName = getCommonName();
  t.ipAddresses = getIPAddresses();
  t.notBefore = std::chrono::system_clock::now();
  t.notAfter = t.notBefore + std::chrono::hours(24) * kSelfSignedValidityDays;
  return t;
}

base::Result<PemPair> SelfSignedCert(const CertTemplate& tmpl, int rsaBits) {
  // Drops errors left on this thread by earlier OpenSSL calls, which sslError() would otherwise
  // report as the cause of a failure here.
  ERR_clear_error();
  PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(rsaBits)));
  if (!key) return std::unexpected(sslError("RSA key generation"));

  Cert cert(X509_new());
  if (!cert) return std::unexpected(sslError("X509_new"));
  // X.509 versions are encoded from zero, so 2 means version 3, the one that allows extensions.
  if (!X509_set_version(cert.get(), 2) || !ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), tmpl.serialNumber))
    return std::unexpected(sslError("version or serial number"));
  const auto secs = [](std::chrono::system_clock::time_point tp) {
    return static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(tp.time_since_epoch()).count());
  };
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), secs(tmpl.notBefore)) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), secs(tmpl.notAfter)))
    return std::unexpected(sslError("validity"));

  // This points into the certificate and must not be freed. The issuer is set from it only after
  // the CN is added, so the two names match.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(tmpl.commonName.c_str()), -1, -1, 0) ||
      !X509_set_issuer_name(cert.get(), name))
    return std::unexpected(sslError("subject"));
  if (!X509_set_pubkey(cert.get(), key.get())) return std::unexpected(sslError("public key"));

  if (auto s = addExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment"); !s)
    return std::unexpected(s.error());
  if (auto s = addExtension(cert.get(), NID_ext_key_usage, "serverAuth"); !s) return std::unexpected(s.error());
  if (!tmpl.ipAddresses.empty()) {
    std::string san;
    for (const auto& ip : tmpl.ipAddresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
    if (auto s = addExtension(cert.get(), NID_subject_alt_name, san); !s) return std::unexpected(s.error());
  }
  // The signature covers the fields and extensions above, so everything must be set before this
  // step; a later change would invalidate it.
  if (!X509_sign(cert.get(), key.get(), EVP_sha256())) return std::unexpected(sslError("signing"));

  PemPair out;
  {
    Bio b(BIO_new(BIO_s_mem()));
    if (!b || !PEM_write_bio_X509(b.get(), cert.get())) return std::unexpected(sslError("certificate PEM"));
    out.certPem = bioText(b.get());
  }
  {
    // "type-specific" gives the PKCS #1 "RSA PRIVATE KEY" block.
    Bio b(BIO_new(BIO_s_mem()));
    OSSL_ENCODER_CTX* ectx =
        OSSL_ENCODER_CTX_new_for_pkey(key.get(), OSSL_KEYMGMT_SELECT_KEYPAIR, "PEM", "type-specific", nullptr);
    // The encoder context can be created without any matching encoder, so the count is checked
    // too. The result is kept in ok so that the context is freed on both paths; freeing null is
    // allowed.
    const bool ok = b && ectx && OSSL_ENCODER_CTX_get_num_encoders(ectx) > 0 && OSSL_ENCODER_to_bio(ectx, b.get());
    OSSL_ENCODER_CTX_free(ectx);
    if (!ok) return std::unexpected(sslError("key PEM"));
    out.keyPem = bioText(b.get());
  }
  return out;
}

base::Result<PemPair> SelfSignedCert() { return SelfSignedCert(newCertTemplate()); }

}  // namespace crypto

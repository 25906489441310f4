#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <algorithm>
#include <memory>


#include "crypto/selfsigned.h"

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Cert = std::unique_ptr<X509, X509Free>;
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

Cert parseCert(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Cert c(PEM_read_bio_X509(b, nullptr, nullptr, nullptr));
  BIO_free(b);
  return c;
}

PKey parseKey(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  PKey k(PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr));
  BIO_free(b);
  return k;
}

std::string nameCN(X509_NAME* name) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(name, NID_commonName, buf, sizeof buf);
  return buf;
}

std::vector<std::string> sanIPs(X509* cert) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type != GEN_IPADD) continue;
    const unsigned char* d = ASN1_STRING_get0_data(n->d.iPAddress);
    const int len = ASN1_STRING_length(n->d.iPAddress);
    char text[INET6_ADDRSTRLEN] = {};
    if (len == 4 || len == 16) ::inet_ntop(len == 4 ? AF_INET : AF_INET6, d, text, sizeof text);
    out.emplace_back(text);
  }
  GENERAL_NAMES_free(names);
  return out;
}

class SelfSignedCertTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto p = crypto::SelfSignedCert();
    ASSERT_TRUE(p) << p.error().text();
    pair_ = new crypto::PemPair(*p);
  }
  static void TearDownTestSuite() { delete pair_; }
  static crypto::PemPair* pair_;
};
crypto::PemPair* SelfSignedCertTest::pair_ = nullptr;

TEST_F(SelfSignedCertTest, PemBlocksHaveTheExpectedTypes) {
  EXPECT_TRUE(pair_->certPem.starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(pair_->keyPem.starts_with("-----BEGIN RSA PRIVATE KEY-----\n")) << pair_->keyPem.substr(0, 40);
}

TEST_F(SelfSignedCertTest, KeyIsRsa2048AndSignsTheCertificate) {
  Cert cert = parseCert(pair_->certPem);
  PKey key = parseKey(pair_->keyPem);
  ASSERT_TRUE(cert && key);
  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
  // Self-signed: its own key verifies it, and issuer equals subject.
  EXPECT_EQ(X509_verify(cert.get(), key.get()), 1);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);
}

TEST_F(SelfSignedCertTest, FieldsFollowTheTemplate) {
  Cert cert = parseCert(pair_->certPem);
  ASSERT_TRUE(cert);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert.get())), 1);
  EXPECT_EQ(nameCN(X509_get_subject_name(cert.get())), crypto::getCommonName());
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())), 1);
  EXPECT_EQ(days, 3650);
  EXPECT_EQ(secs, 0);
  // Valid from the moment of creation: not in the future, not long past.
  EXPECT_LE(X509_cmp_current_time(X509_get0_notBefore(cert.get())), 0);

  EXPECT_EQ(X509_get_key_usage(cert.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(cert.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
  auto ips = sanIPs(cert.get());
  auto want = crypto::getIPAddresses();
  std::sort(ips.begin(), ips.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ips, want);
  EXPECT_NE(std::find(ips.begin(), ips.end(), "127.0.0.1"), ips.end());
}

TEST(SelfSignedCert, EveryCallMakesANewKey) {
  crypto::CertTemplate t = crypto::newCertTemplate();
  auto a = crypto::SelfSignedCert(t, 1024);
  auto b = crypto::SelfSignedCert(t, 1024);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->keyPem, b->keyPem);
  EXPECT_NE(a->certPem, b->certPem);
}

}  // namespace

/*
 * Builds a fresh P-256 key and an X.509 certificate for it, signs that with the issuer's key, and
 * returns both as PEM text. The issuer's PEM must hold its certificate and its private key, since
 * the name comes from one and the signature from the other.
 */
#pragma once
// A certificate for any subject-alternative names, signed by a test CA
// (proxytool_tls.h's certificates all name localhost).

#include <string>

#include "support/proxytool_tls.h"

namespace testsupport {

// `san`: e.g. "DNS:webtunnel.acme.vxe-internal"; valid for an hour.
inline Pem makeNamedCertificate(const std::string& cn, const std::string& san, const Pem& issuer) {
  // Incremented before use, so the first certificate gets 50001 and later ones differ.
  static long serial = 50000;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The field counts from zero: 2 means version 3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
  // Starts a minute in the past, so a slightly slower clock still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  BIO* cb = BIO_new_mem_buf(issuer.cert.data(), static_cast<int>(issuer.cert.size()));
  X509* issuerCert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(issuer.key.data(), static_cast<int>(issuer.key.size()));
  EVP_PKEY* issuerKey = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  X509_set_issuer_name(x, X509_get_subject_name(issuerCert));
  if (!san.empty()) detail::addExt(x, issuerCert, NID_subject_alt_name, san.c_str());
  // Must follow every other setter, because the signature covers all those fields.
  X509_sign(x, issuerKey, EVP_sha256());
  Pem p;
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(out, x);
  p.cert = detail::bioText(out);
  BIO_free(out);
  out = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  p.key = detail::bioText(out);
  BIO_free(out);
  X509_free(issuerCert);
  EVP_PKEY_free(issuerKey);
  X509_free(x);
  EVP_PKEY_free(key);
  return p;
}

}  // namespace testsupport

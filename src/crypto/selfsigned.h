#pragma once
// A self-signed server certificate made in memory (never written to disk),
// for the service's loopback HTTPS API.

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace crypto {

struct CertTemplate {
  long serialNumber = 1;
  std::string commonName;                // subject and issuer
  std::vector<std::string> ipAddresses;  // subject alternative names
  std::chrono::system_clock::time_point notBefore;
  std::chrono::system_clock::time_point notAfter;
};

inline constexpr int kSelfSignedValidityDays = 3650;
inline constexpr int kSelfSignedRsaBits = 2048;

// The host name, or "localhost" when it cannot be read.
std::string getCommonName();
// Every address of every network interface; only "127.0.0.1" when there is
// none or the interfaces cannot be read.
std::vector<std::string> getIPAddresses();
// Serial 1, the host name, every interface address, valid from now for
// kSelfSignedValidityDays.
CertTemplate newCertTemplate();

struct PemPair {
  std::string certPem;  // "CERTIFICATE"
  std::string keyPem;   // "RSA PRIVATE KEY" (PKCS #1)
};

// A fresh RSA key and a certificate for it signed by itself, with key usage
// digital signature and key encipherment and extended key usage server
// authentication.
base::Result<PemPair> SelfSignedCert(const CertTemplate& tmpl, int rsaBits = kSelfSignedRsaBits);
base::Result<PemPair> SelfSignedCert();

}  // namespace crypto

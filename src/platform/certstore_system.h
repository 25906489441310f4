#pragma once
// The system certificate store of a Linux host: "Root" is the system's CA
// bundle (OpenSSL's default certificate file).

#include <string>
#include <vector>

#include "platform/certstore.h"

namespace platform {

class SystemCertStore : public CertStore {
 public:
  // `bundle` empty: $SSL_CERT_FILE, else the first of the usual bundle
  // paths that exists.
  explicit SystemCertStore(std::string bundle = {});
  // DER certificates of "Root"; any other store name is an error.
  base::Result<std::vector<std::string>> Certificates(const std::string& storeName) override;

 private:
  std::string bundle_;
};

// The DER bytes of every "CERTIFICATE" block in a PEM text; malformed blocks
// are skipped.
std::vector<std::string> pemCertificatesToDer(const std::string& pem);

}  // namespace platform

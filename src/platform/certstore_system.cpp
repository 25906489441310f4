#include "platform/certstore_system.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace platform {

namespace {

constexpr const char* kBundles[] = {"/usr/lib/ssl/cert.pem", "/etc/ssl/certs/ca-certificates.crt",
                                    "/etc/pki/tls/certs/ca-bundle.crt"};

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool base64Decode(std::string_view in, std::string& out) {
  unsigned buf = 0;
  int bits = 0;
  bool padding = false;
  for (char c : in) {
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
    if (c == '=') {
      padding = true;
      continue;
    }
    int v = base64Value(c);
    if (v < 0 || padding) return false;
    buf = (buf << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buf >> bits) & 0xff);
    }
  }
  return true;
}

}  // namespace

std::vector<std::string> pemCertificatesToDer(const std::string& pem) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (;;) {
    auto b = pem.find(kBegin, pos);
    if (b == std::string::npos) break;
    auto e = pem.find(kEnd, b);
    if (e == std::string::npos) break;
    std::string der;
    if (base64Decode(std::string_view(pem).substr(b + kBegin.size(), e - b - kBegin.size()), der) && !der.empty())
      out.push_back(std::move(der));
    pos = e + kEnd.size();
  }
  return out;
}

SystemCertStore::SystemCertStore(std::string bundle) : bundle_(std::move(bundle)) {
  if (!bundle_.empty()) return;
  if (const char* env = std::getenv("SSL_CERT_FILE"); env && *env) {
    bundle_ = env;
    return;
  }
  for (const char* p : kBundles) {
    if (std::ifstream(p).good()) {
      bundle_ = p;
      return;
    }
  }
  bundle_ = kBundles[0];
}

base::Result<std::vector<std::string>> SystemCertStore::Certificates(const std::string& storeName) {
  if (storeName != "Root") return base::fail(fmt::format("certificate store {} not found", storeName));
  std::ifstream in(bundle_, std::ios::binary);
  if (!in) return base::fail(fmt::format("open {}: cannot read the system certificate bundle", bundle_));
  std::stringstream ss;
  ss << in.rdbuf();
  return pemCertificatesToDer(ss.str());
}

}  // namespace platform

/*
 * Serves the "Root" store from a PEM bundle on disk. The constructor settles the path once; each
 * Certificates call reads the file again and converts its blocks to DER, so a changed bundle shows
 * up on the next call.
 */
#include "platform/certstore_system.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "crypto/base64.h"

namespace platform {

namespace {

constexpr const char* kBundles[] = {"/usr/lib/ssl/cert.pem", "/etc/ssl/certs/ca-certificates.crt",
                                    "/etc/pki/tls/certs/ca-bundle.crt"};

// PEM bodies are base64 broken into lines.
bool base64Decode(std::string_view in, std::string& out) {
  std::string packed;
  for (char c : in)
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') packed += c;
  auto raw = crypto::base64Decode(packed);
  if (!raw) return false;
  out = std::move(*raw);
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
    // A block with no end marker stops the scan; certificates found before it are kept.
    if (e == std::string::npos) break;
    std::string der;
    // The body lies between the markers: with b = 0 and e = 1000, the 27-character begin marker
    // leaves 973 characters from offset 27.
    if (base64Decode(std::string_view(pem).substr(b + kBegin.size(), e - b - kBegin.size()), der) && !der.empty())
      out.push_back(std::move(der));
    pos = e + kEnd.size();
  }
  return out;
}

SystemCertStore::SystemCertStore(std::string bundle) : bundle_(std::move(bundle)) {
  if (!bundle_.empty()) return;
  // Taken without testing that the file opens; a bad path surfaces as an error from Certificates.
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
  // With no bundle readable, a path is still set so that the later error can name it.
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

/*
 * Checks that a request was signed with the shared key. validateSignature drives the steps:
 * signatureHeaderValue picks the header, parseSignature splits it into fields, and verifySignature
 * rebuilds the signed text through signingString and compares MACs. The first failing step ends
 * the check, and validateSignature alone answers the client. Nothing is kept between requests.
 */
#include "service/api/api_signature.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>

#include "base/log.h"
#include "crypto/base64.h"
#include "crypto/hmac.h"

namespace service {
namespace {

// The cast matters because isalnum is undefined for negative char values, which bytes from 0x80 up
// can be.
bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// All non-overlapping matches of (\w+)="([^"]*)", leftmost first; text
// between them is skipped.
std::vector<std::pair<std::string, std::string>> parameters(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  while (i < s.size()) {
    if (!isWordChar(s[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < s.size() && isWordChar(s[end])) ++end;
    // '=' is no word character, so the name can only end where the run ends.
    if (end + 1 < s.size() && s[end] == '=' && s[end + 1] == '"') {
      const size_t close = s.find('"', end + 2);
      if (close != std::string_view::npos) {
        out.emplace_back(std::string(s.substr(i, end - i)), std::string(s.substr(end + 2, close - end - 2)));
        i = close + 1;
        continue;
      }
    }
    // The run was no parameter, or its quote never closes. `end` is past `i` here, since s[i] is a
    // word character, so the loop always advances.
    i = end;
  }
  return out;
}

}  // namespace

SigningKey::~SigningKey() {
  // OPENSSL_cleanse is used because a plain memset before the memory is freed may be optimized
  // away. Each copy of a key wipes its own buffer.
  if (!secret_.empty()) OPENSSL_cleanse(secret_.data(), secret_.size());
}

base::Result<HttpSignature> parseSignature(std::string_view value) {
  HttpSignature sig;
  // Without a headers parameter the signed text is the Date header alone.
  bool headersGiven = false;
  // A repeated parameter replaces the earlier one, so the last non-failing value counts; an
  // unknown name fails the whole header.
  for (auto& [name, v] : parameters(value)) {
    if (name == "keyId") {
      sig.keyId = std::move(v);
    } else if (name == "algorithm") {
      if (v == "hmac-sha1") sig.algorithm = SignatureAlgorithm::HmacSha1;
      else if (v == "hmac-sha256") sig.algorithm = SignatureAlgorithm::HmacSha256;
      else return base::fail("Unknown Algorithm");
    } else if (name == "headers") {
      headersGiven = true;
      sig.headers.clear();
      const std::string list = lower(v);
      size_t p = 0;
      // Runs of spaces yield no empty names: "date  host" gives p = 0, 5, 6, and at 5 the space is
      // found at once, so nothing is added. An empty list adds no names.
      while (p <= list.size()) {
        size_t q = list.find(' ', p);
        if (q == std::string::npos) q = list.size();
        if (q > p) sig.headers.push_back(list.substr(p, q - p));
        p = q + 1;
      }
    } else if (name == "signature") {
      sig.signature = std::move(v);
    } else {
      return base::fail(fmt::format("Unexpected key in signature '{}'", name));
    }
  }
  // A headers parameter that is present but empty does not get this default; its list stays empty
  // and verifySignature refuses it for lacking date.
  if (!headersGiven) sig.headers = {"date"};
  if (sig.signature.empty()) return base::fail("Missing signature");
  if (sig.keyId.empty()) return base::fail("Missing keyId");
  if (!sig.algorithm) return base::fail("Missing algorithm");
  return sig;
}

base::Result<std::string> signatureHeaderValue(const Request& req) {
  if (auto v = req.header("Signature"); v && !v->empty()) return *v;
  if (auto v = req.header("Authorization"); v && !v->empty()) {
    std::string_view s(*v);
    constexpr std::string_view kPrefix = "Signature ";
    // The match is case-sensitive; a value without the prefix goes to the parser unchanged.
    if (s.starts_with(kPrefix)) s.remove_prefix(kPrefix.size());
    return std::string(s);
  }
  return base::fail("No Signature header found in request");
}

base::Result<std::string> signingString(const std::vector<std::string>& headers, const Request& req) {
  std::string out;
  for (size_t i = 0; i < headers.size(); ++i) {
    // The newline goes between lines only; one after the last line would change the MAC.
    if (i > 0) out += '\n';
    const std::string& name = headers[i];
    if (name == "(request-target)") {
      // Only the method is lower-cased, the target keeps its case: POST /Up gives
      // "(request-target): post /Up".
      out += fmt::format("(request-target): {} {}", lower(req.method), req.target);
      continue;
    }
    auto v = req.header(name);
    if (!v) return base::fail(fmt::format("signed header \"{}\" is missing from the request", name));
    out += fmt::format("{}: {}", name, *v);
  }
  return out;
}

base::Status verifySignature(const HttpSignature& sig, const Request& req, const SigningKey& key) {
  if (std::find(sig.headers.begin(), sig.headers.end(), "date") == sig.headers.end())
    return base::fail("the signed headers do not include date");
  auto text = signingString(sig.headers, req);
  if (!text) return std::unexpected(text.error());
  // Expects a signature that parseSignature accepted, where the algorithm is set; an unset one
  // would be taken as SHA-256 here.
  const auto hash = sig.algorithm == SignatureAlgorithm::HmacSha1 ? crypto::HmacHash::Sha1 : crypto::HmacHash::Sha256;
  auto mac = crypto::hmac(hash, key.secret(), *text);
  if (!mac) return std::unexpected(mac.error());
  // The base64 texts are compared without decoding the sent one, so it must match base64Encode's
  // output character for character.
  if (!crypto::constantTimeEqual(crypto::base64Encode(*mac), sig.signature)) return base::fail("the MAC does not match");
  return {};
}

base::Status validateSignature(ResponseWriter& w, const Request& req, const SigningKey* key) {
  if (!key) {
    LOG_ERROR("Signature verification failed, err:{}", kNoSigningKey);
    bldSndJSONError(w, kStatusForbidden, ErrCodeRequestRefused, kNoSigningKey);
    return base::fail(kNoSigningKey);
  }
  auto value = signatureHeaderValue(req);
  // An error from either step lands in `sig`, so a missing header and an unparsable one share the
  // 400 answer below.
  auto sig = value ? parseSignature(*value) : base::Result<HttpSignature>(std::unexpected(value.error()));
  if (!sig) {
    bldSndJSONError(w, kStatusBadRequest, ErrCodeRequestRefused, sig.error().text());
    LOG_ERROR("Signature retrieval failed, err:{}", sig.error().text());
    return std::unexpected(sig.error());
  }
  if (auto ok = verifySignature(*sig, req, *key); !ok) {
    bldSndJSONError(w, kStatusForbidden, ErrCodeRequestRefused, kSignatureNotVerified);
    // The precise reason goes to the log only; the client and the caller get the general text.
    LOG_ERROR("Signature verification failed, err:{}: {}", kSignatureNotVerified, ok.error().text());
    return base::fail(kSignatureNotVerified);
  }
  return {};
}

}  // namespace service

#pragma once
// Request signatures of the control API: HTTP Signatures (Cavage/Sporny)
// with HMAC-SHA1 or HMAC-SHA256 under the control API signing key.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "service/api/api_http.h"

namespace service {

// The shared secret of the desktop application and the service. It has no
// formatter on purpose: it cannot be put into a log line by accident.
class SigningKey {
 public:
  explicit SigningKey(std::string secret) : secret_(std::move(secret)) {}
  ~SigningKey();
  SigningKey(const SigningKey&) = default;
  SigningKey& operator=(const SigningKey&) = default;
  // For computing MACs only.
  std::string_view secret() const { return secret_; }

 private:
  std::string secret_;
};
using SigningKeyPtr = std::shared_ptr<const SigningKey>;

enum class SignatureAlgorithm { HmacSha1, HmacSha256 };

// The parameters of a "Signature" header.
struct HttpSignature {
  std::string keyId;
  std::optional<SignatureAlgorithm> algorithm;
  std::vector<std::string> headers;  // lower-cased, in signing order
  std::string signature;             // base64, as sent
};

// Parses the parameters (name="value" pairs); without a headers parameter
// the list is "date", as HTTP Signatures define it. Fails with "Unexpected key in
// signature '<name>'", "Unknown Algorithm", then "Missing signature",
// "Missing keyId", "Missing algorithm".
base::Result<HttpSignature> parseSignature(std::string_view value);

// The "Signature" header's value, else the "Authorization" header's without
// a leading "Signature "; fails with "No Signature header found in request".
base::Result<std::string> signatureHeaderValue(const Request& req);

// The text that was signed: one "name: value" line per listed header;
// "(request-target)" stands for the lower-cased method and the target.
// Fails when the request lacks a listed header.
base::Result<std::string> signingString(const std::vector<std::string>& headers, const Request& req);

// Checks the MAC; fails, with the reason, unless "date" is signed, every
// signed header is present and the MAC matches (compared in constant time).
base::Status verifySignature(const HttpSignature& sig, const Request& req, const SigningKey& key);

// Description sent with status 403.
inline constexpr const char* kSignatureNotVerified = "request signature did not verify";
inline constexpr const char* kNoSigningKey = "request signature cannot be verified: no signing key is configured";

// Runs the whole check. On failure the request has been answered (400 for
// a missing or unparsable signature, 403 when it does not verify or no key
// is configured, both with error code 1002) and the failure is logged;
// the caller must then stop serving the request.
base::Status validateSignature(ResponseWriter& w, const Request& req, const SigningKey* key);

}  // namespace service

/*
 * Plays the client's side of request signing. signedRequest fills in a request and passes it to
 * sign, which makes sure there is a Date, has mac compute the signature over the listed headers,
 * and appends the result as the last header. SignOptions lets a test depart from a correct
 * signature at one point.
 */
#pragma once
// Signed control API requests for the unit tests.

#include <string>

#include "crypto/base64.h"
#include "crypto/hmac.h"
#include "service/api/api_http.h"
#include "service/api/api_signature.h"

namespace apitest {

inline const std::string kKey = "0123456789abcdefgh";
inline const std::string kDate = "Tue, 15 Dec 2026 02:00:00 GMT";

struct SignOptions {
  std::string algorithm = "hmac-sha256";
  std::string headers = "(request-target) date";
  std::string key = kKey;
  bool viaAuthorization = false;
  bool omitHeadersParam = false;  // the MAC still covers `headers`
};

// The MAC of `req` over `opts.headers`, as a client computes it.
inline std::string mac(const service::Request& req, const SignOptions& opts) {
  std::string text;
  std::string list = opts.headers;
  size_t p = 0;
  // For "date host" p goes 0, 5, 10 and the loop stops past the size of 9. An empty list still
  // makes one pass, with an empty name.
  while (p <= list.size()) {
    size_t q = list.find(' ', p);
    if (q == std::string::npos) q = list.size();
    std::string name = list.substr(p, q - p);
    if (!text.empty()) text += '\n';
    if (name == "(request-target)") {
      std::string m = req.method;
      for (auto& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      text += "(request-target): " + m + " " + req.target;
    } else {
      text += name + ": " + req.header(name).value_or("");
    }
    p = q + 1;
  }
  // Any name other than "hmac-sha1" is computed with SHA-256, so a request naming an unknown
  // algorithm still carries a well-formed MAC.
  const auto hash = opts.algorithm == "hmac-sha1" ? crypto::HmacHash::Sha1 : crypto::HmacHash::Sha256;
  return crypto::base64Encode(crypto::hmac(hash, opts.key, text).value());
}

inline void sign(service::Request& req, const SignOptions& opts = {}) {
  // Must come before mac(), which would otherwise sign an empty date. A Date set by the caller is
  // kept.
  if (!req.header("Date")) req.headers.emplace_back("Date", kDate);
  const std::string params = "keyId=\"corvel-app\",algorithm=\"" + opts.algorithm + "\"," +
                             (opts.omitHeadersParam ? "" : "headers=\"" + opts.headers + "\",") + "signature=\"" +
                             mac(req, opts) + "\"";
  if (opts.viaAuthorization) req.headers.emplace_back("Authorization", "Signature " + params);
  else req.headers.emplace_back("Signature", params);
}

inline service::Request signedRequest(std::string method, std::string target, std::string body = {},
                                      const SignOptions& opts = {}) {
  service::Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  // Host goes in first, which puts Date at index 1 and the signature last; tests that alter a
  // signed request rely on these positions.
  req.headers.emplace_back("Host", "127.0.0.1");
  req.body = std::move(body);
  sign(req, opts);
  return req;
}

}  // namespace apitest

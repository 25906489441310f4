// The control API's Signature header from a local client that may send
// anything: parsing must fail cleanly or give a usable signature, and the
// whole check must answer without a fault. The input is split at the first
// line feed into the header's value and one more request header line.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/api/api_signature.h"

#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  const std::string value(in.substr(0, nl));
  const std::string extra(nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1));

  if (auto sig = service::parseSignature(value)) {
    check(!sig->signature.empty() && !sig->keyId.empty() && sig->algorithm.has_value());
    // headers="" names no header (the verification then refuses it).
    for (const auto& h : sig->headers) {
      check(!h.empty() && h.find(' ') == std::string::npos);
      for (char c : h) check(!(c >= 'A' && c <= 'Z'));
    }
  } else {
    check(!sig.error().text().empty());
  }

  service::Request req;
  req.method = "POST";
  req.target = "/tun/config";
  req.headers = {{"Date", "Tue, 15 Dec 2026 02:00:00 GMT"}, {"Signature", value}};
  const size_t colon = extra.find(':');
  if (colon != std::string::npos) req.headers.emplace_back(extra.substr(0, colon), extra.substr(colon + 1));
  const service::SigningKey key("0123456789abcdefgh");
  service::ResponseWriter w;
  // A random MAC cannot match; every outcome must be a refusal, answered.
  check(!service::validateSignature(w, req, &key));
  check(w.status() == 400 || w.status() == 403);
  check(!w.body().empty());
  return 0;
}

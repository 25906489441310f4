// The device's reporting token, which the desktop application keeps
// encrypted with the hardware-id key; the URL filter presents it to the
// web-filtering agent. Its text never reaches a log.
#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "crypto/aes_gcm.h"
#include "crypto/base64.h"
#include "platform/paths.h"
#include "service/tunnel/manager.h"

namespace service {

namespace {

// Returns the raw key bytes, not their base64 text. The length is checked after decoding, because
// AES-256 needs exactly 32 bytes.
base::Result<std::string> readHardwareKey(const std::string& path) {
  auto text = base::readFile(path);
  if (!text) return std::unexpected(text.error());
  auto j = base::json::parse(*text);
  if (!j) return std::unexpected(j.error());
  // The order of the tests matters: the member is looked up only in an object, and its type is
  // checked only once it is known to exist.
  if (!j->is_object() || !j->contains("key") || !(*j)["key"].is_string()) return base::fail("hardware-id has no key");
  auto key = crypto::base64Decode((*j)["key"].get<std::string>());
  if (!key) return std::unexpected(key.error());
  if (key->size() != 32) return base::fail("invalid key length from hardware-id");
  return key;
}

}  // namespace

// The key is read first, so without a usable hardware key the token file is neither opened nor
// removed.
base::Result<std::string> getReportingToken(const platform::Paths& paths) {
  auto key = readHardwareKey(paths.resolve(kHardwareIdPath));
  if (!key) return std::unexpected(base::wrapf(key.error(), "failed to read key from hardware id: {}", key.error().text()));
  const std::string tokenPath = paths.resolve(kReportingTokenPath);
  auto content = base::readFile(tokenPath);
  if (!content) return std::unexpected(base::wrapf(content.error(), "failed to read token file {}", content.error().text()));
  if (content->empty()) return base::fail("reporting token not present in the file");
  // The encrypted form is base64 text, which has no braces and so cannot parse as a JSON object.
  // An object here therefore means the token was stored unencrypted: the file is removed and the
  // call fails rather than using it. The `ec` overload keeps a failed removal from throwing.
  if (auto j = base::json::parse(*content); j && j->is_object()) {
    std::error_code ec;
    std::filesystem::remove(tokenPath, ec);
    return base::fail("error: plain text reporting token found");
  }
  auto raw = crypto::base64Decode(*content);
  // The decoded data is nonce, then tag, then cipher text. Input of exactly nonce plus tag size
  // passes this test, and the last `substr` then starts at the end and yields an empty string
  // instead of throwing.
  if (!raw || raw->size() < crypto::kGcmNonceSize + crypto::kGcmTagSize) return base::fail("invalid encrypted data");
  const std::string nonce = raw->substr(0, crypto::kGcmNonceSize);
  const std::string tag = raw->substr(crypto::kGcmNonceSize, crypto::kGcmTagSize);
  const std::string cipher = raw->substr(crypto::kGcmNonceSize + crypto::kGcmTagSize);
  // The file keeps the tag before the cipher text, but it is handed over behind it, hence the
  // split and the new order.
  auto plain = crypto::aes256GcmOpen(*key, nonce, cipher + tag);
  if (!plain) return std::unexpected(base::wrapf(plain.error(), "failed to decrypt reporting token: {}", plain.error().text()));
  auto j = base::json::parse(*plain);
  // `j.error()` may be read only when parsing failed; valid JSON without a text in "reporting"
  // gets the fixed wording.
  if (!j || !j->is_object() || !j->contains("reporting") || !(*j)["reporting"].is_string())
    return base::fail(fmt::format("failed to unmarshal token data {}", j ? "reporting is not a text" : j.error().text()));
  return (*j)["reporting"].get<std::string>();
}

}  // namespace service

#pragma once
// corvelwgs as a process with URL filtering: the device's reporting token
// sealed the way the desktop application seals it, and signed control API
// calls.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include "base/files.h"
#include "crypto/aes_gcm.h"
#include "crypto/base64.h"
#include "unit/service/api_test_support.h"
#include "unit/service/api_tls_client.h"

namespace testsupport {

// Writes the hardware-id key and the reporting token `token` under the data
// root `root`.
inline void writeReportingToken(const std::filesystem::path& root, const std::string& token) {
  const auto dir = root / "ProgramData/Corvel";
  std::filesystem::create_directories(dir);
  const std::string key(32, '\x5c');
  ASSERT_TRUE(base::writeFileAtomic((dir / "hardware-id").string(),
                                    "{\"key\":\"" + crypto::base64Encode(key) + "\",\"id\":\"dev-e2e\"}", 0600));
  const std::string nonce(12, '\x11');
  auto ct = crypto::aes256GcmSeal(key, nonce, "{\"reporting\":\"" + token + "\"}");
  ASSERT_TRUE(ct);
  // nonce, tag, ciphertext
  ASSERT_TRUE(base::writeFileAtomic(
      (dir / "tokens.json").string(),
      crypto::base64Encode(nonce + ct->substr(ct->size() - 16) + ct->substr(0, ct->size() - 16)), 0600));
}

// One signed request to the control API on `port`: its status and body
// (0 when no answer came).
inline std::pair<int, std::string> apiCall(uint16_t port, const std::string& method, const std::string& path,
                                           const std::string& body = {}) {
  apitest::TlsClient client(port);
  if (!client.ok()) return {0, "no connection to the control API"};
  client.setReadLimit(std::chrono::seconds(60));
  auto req = apitest::signedRequest(method, path, body);
  if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  client.send(apitest::rawRequest(req));
  auto replies = apitest::parseResponses(client.readAll());
  if (replies.size() != 1) return {0, "no single answer"};
  return {replies[0].status, replies[0].body};
}

// The base configuration that switches URL filtering on.
inline std::string urlFilterBaseConfig(const std::string& listen, const std::string& agent,
                                       const std::string& pacUrl = "http://pac.corvel.test/proxy.pac") {
  return "{\"url_filter_cfg\":{\"is_url_filter_enabled\":true,\"url_for_pac\":\"" + pacUrl +
         "\",\"local_listen_address\":\"" + listen + "\",\"fwd_agent_address\":\"" + agent + "\"}}";
}

}  // namespace testsupport

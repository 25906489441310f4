/*
 * Checks that the reporting token is read from its encrypted file and that damaged or unprotected
 * input is refused with a definite error. Each test writes a key file and a token file below a
 * temporary directory, which EnvPaths takes as its root, and then calls
 * service::getReportingToken. The files are the sole link between test and code, so their names,
 * JSON fields and byte layout must match what that function reads.
 */
#include <gtest/gtest.h>

#include "base/files.h"
#include "crypto/aes_gcm.h"
#include "crypto/base64.h"
#include "platform/paths.h"
#include "service/tunnel/manager.h"
#include "support/tempdir.h"

namespace {

class ReportingTokenTest : public ::testing::Test {
 protected:
  ReportingTokenTest() { std::filesystem::create_directories(dir.path() / "ProgramData/Corvel"); }
  void write(const std::string& name, const std::string& text) {
    ASSERT_TRUE(base::writeFileAtomic((dir.path() / "ProgramData/Corvel" / name).string(), text, 0600));
  }
  void writeKey() { write("hardware-id", "{\"key\":\"" + crypto::base64Encode(key) + "\",\"id\":\"dev-1\"}"); }
  std::string sealed(const std::string& plain, const std::string& withKey) {
    const std::string nonce(12, '\x07');
    // The seal puts its 16-byte tag last, while the file wants it before the ciphertext. For the
    // 27-byte JSON used below, ct has 43 bytes: the tag is bytes 27 to 42, and the result is 12 +
    // 16 + 27 = 55 bytes before base64.
    auto ct = crypto::aes256GcmSeal(withKey, nonce, plain);
    EXPECT_TRUE(ct);
    // nonce, tag, ciphertext
    return crypto::base64Encode(nonce + ct->substr(ct->size() - 16) + ct->substr(0, ct->size() - 16));
  }
  testsupport::TempDir dir;
  // Must stay below dir, as members are initialized in order of declaration.
  platform::EnvPaths paths{dir.str()};
  std::string key = std::string(32, '\x2a');
};

TEST_F(ReportingTokenTest, DecryptsTheTokenFile) {
  writeKey();
  write("tokens.json", sealed("{\"reporting\":\"rep-token-1\"}", key));
  auto t = service::getReportingToken(paths);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(*t, "rep-token-1");
}

TEST_F(ReportingTokenTest, WrongKeyFails) {
  writeKey();
  write("tokens.json", sealed("{\"reporting\":\"rep-token-1\"}", std::string(32, 'x')));
  auto t = service::getReportingToken(paths);
  ASSERT_FALSE(t);
  // GCM authenticates the data, so a wrong key gives an error and not garbled text.
  EXPECT_TRUE(t.error().text().starts_with("failed to decrypt reporting token: ")) << t.error().text();
}

TEST_F(ReportingTokenTest, PlainTextTokenIsDeletedAndRefused) {
  writeKey();
  write("tokens.json", "{\"reporting\":\"rep-token-1\"}");
  auto t = service::getReportingToken(paths);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(), "error: plain text reporting token found");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "ProgramData/Corvel/tokens.json"));
}

TEST_F(ReportingTokenTest, ShortKeyAndShortDataAreRefused) {
  write("hardware-id", "{\"key\":\"" + crypto::base64Encode("short") + "\"}");
  auto t = service::getReportingToken(paths);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(), "failed to read key from hardware id: invalid key length from hardware-id");
  // A valid key replaces the 5-byte one, so the second call gets past the key check.
  writeKey();
  // These 9 bytes can't even hold the 12-byte nonce and the 16-byte tag.
  write("tokens.json", crypto::base64Encode("too short"));
  t = service::getReportingToken(paths);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(), "invalid encrypted data");
}

}  // namespace

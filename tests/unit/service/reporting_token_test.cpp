/*
 * Tests how the reporting token is read from two files in the data folder: hardware-id, which
 * holds the key, and tokens.json, which holds the encrypted token. The fixture writes both files
 * into a temporary directory and getReportingToken reads them through paths that point there.
 * Valid data must give the token, while a wrong key, a short key, short data, a changed tag or
 * plain text must each give an error. One test has Python seal the token, so the layout is checked
 * against a second AES-GCM implementation.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/files.h"
#include "crypto/aes_gcm.h"
#include "crypto/base64.h"
#include "platform/paths.h"
#include "service/tunnel/manager.h"
#include "support/requirements.h"
#include "support/subprocess.h"
#include "support/tempdir.h"

namespace {

constexpr char kPython[] = "/usr/bin/python3";

class ReportingTokenTest : public ::testing::Test {
 protected:
  // The folder must exist before write() is called, because the tests put their files straight
  // into it.
  ReportingTokenTest() { std::filesystem::create_directories(dir.path() / "ProgramData/Corvel"); }
  // A failed ASSERT here leaves only this helper, since it returns from the function it stands in;
  // the calling test is marked as failed but runs on.
  void write(const std::string& name, const std::string& text) {
    ASSERT_TRUE(base::writeFileAtomic((dir.path() / "ProgramData/Corvel" / name).string(), text, 0600));
  }
  void writeKey() { write("hardware-id", "{\"key\":\"" + crypto::base64Encode(key) + "\",\"id\":\"dev-1\"}"); }
  // aes256GcmSeal returns the ciphertext with its 16-byte tag at the end, while the file wants the
  // tag in front. For the 27-byte text {"reporting":"rep-token-1"} the result is 43 bytes: the tag
  // starts at offset 27, and the file holds 12 + 16 + 27 = 55 bytes before base64. The constant
  // nonce keeps the output repeatable.
  std::string sealed(const std::string& plain, const std::string& withKey) {
    const std::string nonce(12, '\x07');
    auto ct = crypto::aes256GcmSeal(withKey, nonce, plain);
    EXPECT_TRUE(ct);
    // nonce, tag, ciphertext
    return crypto::base64Encode(nonce + ct->substr(ct->size() - 16) + ct->substr(0, ct->size() - 16));
  }
  // Order matters in these members: paths is built from the directory's name, so the directory has
  // to be declared first.
  testsupport::TempDir dir;
  platform::EnvPaths paths{dir.str()};
  // AES-256 takes a key of exactly 32 bytes; writeKey stores this one, so data sealed with it can
  // be opened again.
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
  // The other key has a valid length, so the failure comes from the GCM tag check and not from the
  // length check. Only the start of the message is compared, which leaves the wording of the cause
  // free.
  write("tokens.json", sealed("{\"reporting\":\"rep-token-1\"}", std::string(32, 'x')));
  auto t = service::getReportingToken(paths);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().text().starts_with("failed to decrypt reporting token: ")) << t.error().text();
}

TEST_F(ReportingTokenTest, PlainTextTokenIsDeletedAndRefused) {
  writeKey();
  write("tokens.json", "{\"reporting\":\"rep-token-1\"}");
  auto t = service::getReportingToken(paths);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(), "error: plain text reporting token found");
  // Refusing the token is not enough: the readable copy must also be gone from the disk after the
  // call.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "ProgramData/Corvel/tokens.json"));
}

TEST_F(ReportingTokenTest, ShortKeyAndShortDataAreRefused) {
  // The key decodes to 5 bytes. No tokens.json exists yet, so the message also shows that the key
  // is checked before a missing token file is reported.
  write("hardware-id", "{\"key\":\"" + crypto::base64Encode("short") + "\"}");
  auto t = service::getReportingToken(paths);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(), "failed to read key from hardware id: invalid key length from hardware-id");
  writeKey();
  // These 9 bytes cannot hold even the 12-byte nonce and the 16-byte tag, 28 bytes together, so
  // the data must be refused before it is cut into parts. The valid key written above gets the
  // call past the key check.
  write("tokens.json", crypto::base64Encode("too short"));
  t = service::getReportingToken(paths);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(), "invalid encrypted data");
}

// The desktop application's side played by Python's cryptography package:
// its AES-GCM output (ciphertext, then tag) laid out as the token file
// holds it (nonce, tag, ciphertext). `tamper` flips a bit of the tag.
// Returns what went wrong, or empty once the file is written.
std::string pythonSeal(const std::filesystem::path& out, const std::string& key, const std::string& plain,
                       bool tamper) {
  // With "-c" Python puts the option itself in sys.argv[0], so the arguments start at 1: key,
  // plain text, output path, tamper flag. The key travels as base64 because raw bytes might
  // include a zero, which would end a command-line argument.
  const std::string script = R"(
import base64, os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key = base64.b64decode(sys.argv[1]); nonce = os.urandom(12)
sealed = AESGCM(key).encrypt(nonce, sys.argv[2].encode(), None)
ct, tag = sealed[:-16], bytearray(sealed[-16:])
if sys.argv[4] == "1": tag[0] ^= 1
open(sys.argv[3], "w").write(base64.b64encode(nonce + bytes(tag) + ct).decode())
)";
  // Removing an earlier result makes the existence check below meaningful: a file found there was
  // written by this run.
  std::filesystem::remove(out);
  testsupport::Child py(kPython, {"-c", script, crypto::base64Encode(key), plain, out.string(), tamper ? "1" : "0"},
                        {});
  const int status = py.wait();
  if (status != 0) return "the seal script ended with " + std::to_string(status) + ": " + py.stderrText();
  if (!std::filesystem::exists(out)) return "the seal script wrote no file";
  return "";
}

TEST_F(ReportingTokenTest, ReadsATokenSealedByTheApplicationsCryptoLibrary) {
  if (::access(kPython, X_OK) != 0) SKIP_UNPROVIDED("/usr/bin/python3 is not installed");
  {
    // Importing the package in a separate process tells a missing dependency apart from a seal
    // script that really fails.
    testsupport::Child probe(kPython, {"-c", "from cryptography.hazmat.primitives.ciphers.aead import AESGCM"}, {});
    if (probe.wait() != 0) SKIP_UNPROVIDED("python3-cryptography is not usable: " + probe.stderrText());
  }
  writeKey();
  const auto file = dir.path() / "ProgramData/Corvel/tokens.json";
  ASSERT_EQ(pythonSeal(file, key, "{\"reporting\":\"rep-from-python\"}", false), "");
  auto t = service::getReportingToken(paths);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(*t, "rep-from-python");

  // The same key and text are used again with one tag bit flipped, so the authentication check is
  // the one thing that can make the second read fail.
  ASSERT_EQ(pythonSeal(file, key, "{\"reporting\":\"rep-from-python\"}", true), "");
  t = service::getReportingToken(paths);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().text().starts_with("failed to decrypt reporting token: ")) << t.error().text();
}

}  // namespace

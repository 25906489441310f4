/*
 * Checks where the control API signing key comes from and how a key that cannot be used is
 * reported. The first test hands an environment value and a file path straight to readSigningKey
 * and compares its result with a table. The second goes through loadSigningKey, which looks at the
 * real process environment and a directory root, and then inspects the log. Both put their
 * settings file in a temporary directory through the same two helpers, so content and file mode
 * are set together.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "service/api/api_settings.h"
#include "support/log_capture.h"
#include "support/tempdir.h"

namespace {

// Resolves the path the way EnvPaths does for a root directory, so a file written here is the one
// loadSigningKey finds when given the same root.
std::string settingsFile(const testsupport::TempDir& dir) {
  return platform::EnvPaths(dir.str()).resolve(service::kApiSettingsPath);
}

void writeSettings(const std::string& file, const std::string& text, mode_t mode) {
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  // The stream is a temporary that closes at the end of this statement. The text is therefore on
  // disk before chmod runs, and a mode such as 0400 does not get in the way of writing.
  std::ofstream(file) << text;
  ::chmod(file.c_str(), mode);
}

TEST(ReadSigningKey, SourcesAndRefusals) {
  struct Case {
    std::string name;
    // Null stands for an unset variable. An empty string is a variable that is set but holds
    // nothing, and it falls back to the file just the same.
    const char* env;
    std::optional<std::string> file;  // none: no file
    mode_t mode;
    std::optional<std::string> key;   // expected key
    std::string error;                // expected error part; empty: no error
  } cases[] = {
      {"file", nullptr, R"({"control_api_signing_key":"0123456789abcdefgh","other":1})", 0600, "0123456789abcdefgh", ""},
      {"owner read-only file", nullptr, R"({"control_api_signing_key":"k1"})", 0400, "k1", ""},
      {"environment wins", "from-env", R"({"control_api_signing_key":"from-file"})", 0600, "from-env", ""},
      {"environment without file", "from-env", std::nullopt, 0600, "from-env", ""},
      {"environment ignores a bad file", "from-env", "{", 0644, "from-env", ""},
      {"empty environment falls back", "", R"({"control_api_signing_key":"from-file"})", 0600, "from-file", ""},
      {"no file", nullptr, std::nullopt, 0600, std::nullopt, ""},
      {"no key in file", nullptr, R"({"other":"x"})", 0600, std::nullopt, ""},
      {"empty key", nullptr, R"({"control_api_signing_key":""})", 0600, std::nullopt, ""},
      {"world readable", nullptr, R"({"control_api_signing_key":"k"})", 0604, std::nullopt, "group or others"},
      {"group readable", nullptr, R"({"control_api_signing_key":"k"})", 0640, std::nullopt, "group or others"},
      {"group writable", nullptr, R"({"control_api_signing_key":"k"})", 0620, std::nullopt, "group or others"},
      {"malformed", nullptr, R"({"control_api_signing_key":)", 0600, std::nullopt, "not valid JSON"},
      {"not an object", nullptr, R"(["k"])", 0600, std::nullopt, "does not hold a JSON object"},
      {"key not a text", nullptr, R"({"control_api_signing_key":123})", 0600, std::nullopt, "is not a text"},
  };
  for (const auto& c : cases) {
    // A new directory per case keeps the file of one case from being found by the next, which
    // matters for the cases that expect no file.
    testsupport::TempDir dir;
    const std::string file = settingsFile(dir);
    if (c.file) writeSettings(file, *c.file, c.mode);
    auto got = service::readSigningKey(c.env, file);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_NE(got.error().text().find(c.error), std::string::npos) << c.name << ": " << got.error().text();
      // The refused files that hold the key "k" would fail here if the error text quoted their
      // content.
      EXPECT_EQ(got.error().text().find("\"k\""), std::string::npos) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    // Having no key is a success with an empty optional, not an error. The assertion also guards
    // the dereference below.
    ASSERT_EQ(got->has_value(), c.key.has_value()) << c.name;
    if (c.key) {
      EXPECT_EQ((*got)->secret(), *c.key) << c.name;
    }
  }
}

TEST(LoadSigningKey, ExplainsAMissingOrRefusedKeyInTheLog) {
  testsupport::LogCapture logs;
  const char* saved = std::getenv(service::kSigningKeyEnv);
  // Copied before unsetenv, because the pointer from getenv may no longer be valid once the
  // environment changes.
  const std::string keep = saved ? saved : "";
  ::unsetenv(service::kSigningKeyEnv);

  testsupport::TempDir dir;
  platform::EnvPaths paths(dir.str());
  EXPECT_FALSE(service::loadSigningKey(paths));
  // The same file is tried twice: with mode 0644 it is refused, and after the chmod to 0600 its
  // key is accepted.
  writeSettings(settingsFile(dir), R"({"control_api_signing_key":"secret-in-a-shared-file"})", 0644);
  EXPECT_FALSE(service::loadSigningKey(paths));
  ::chmod(settingsFile(dir).c_str(), 0600);
  auto key = service::loadSigningKey(paths);
  ASSERT_TRUE(key);
  // This key has 23 characters. That is enough for the warning about 18 characters, yet the key is
  // still returned unchanged.
  EXPECT_EQ(key->secret(), "secret-in-a-shared-file");

  if (saved) ::setenv(service::kSigningKeyEnv, keep.c_str(), 1);
  ASSERT_TRUE(logs.sync());
  EXPECT_TRUE(logs.contains("EROR No control API signing key is configured"));
  EXPECT_TRUE(logs.contains("EROR Control API signing key refused: the settings file"));
  EXPECT_TRUE(logs.contains("every control API request will be refused"));
  EXPECT_TRUE(logs.contains("WARN The control API signing key is not 18 printable ASCII characters"));
  for (const auto& l : logs.lines()) EXPECT_EQ(l.find("secret-in-a-shared-file"), std::string::npos) << l;
}

}  // namespace

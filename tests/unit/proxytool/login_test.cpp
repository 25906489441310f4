/*
 * Runs the certificate check and the login prompt against certificates made on the spot and a
 * local HTTP stub that plays the login service. The fixture puts the PEM files in a temporary
 * folder, points the tool's settings at the stub's port and sends console output to a file. A
 * login case arranges the files, runs the coroutine to its end through the runner, then compares
 * the returned status with what the stub received and what the console file holds. The last test
 * drives the console logger alone.
 */
#include "proxytool/login.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include "support/proxytool_async.h"
#include "support/proxytool_peers.h"
#include "support/proxytool_tls.h"
#include "support/subprocess.h"
#include "support/tempdir.h"

namespace proxytool {
namespace {

namespace ts = testsupport;

class LoginCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both times are offsets from now, so the CA is already valid and outlasts every leaf that
    // installLogin is asked for.
    ca_ = ts::makeCertificate("CA", -60, 86400, nullptr, true);
    cfg_ = configurationFor(dir_.str());
    consolePath_ = dir_.path() / "console";
    consoleFd_ = ::open(consolePath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    ctx_.console = ConsoleMessageLogger(consoleFd_);
    // The handler reads status_ at each request, so a test changes the reply by assigning to it,
    // without a new stub.
    stub_ = std::make_unique<ts::HttpStub>([this](const std::string&) { return std::pair{status_.load(), std::string()}; });
    // The port is known only once the stub exists, so this has to follow its construction.
    ctx_.settings.loginPort = std::to_string(stub_->port());
    ctx_.settings.loginTimeout = std::chrono::seconds(5);
  }
  void TearDown() override { ::close(consoleFd_); }

  // Signs a leaf with the fixture's CA and writes all three files. A negative notAfter gives an
  // expired certificate, a positive notBefore one that is not valid yet.
  void installLogin(long notBefore, long notAfter) {
    ts::Pem leaf = ts::makeCertificate("user", notBefore, notAfter, &ca_);
    ts::writeText(cfg_.CACertFile, ca_.cert);
    ts::writeText(cfg_.KeyFile, leaf.key);
    ts::writeText(cfg_.CertFile, leaf.cert);
  }
  base::Status check() { return runner_.run(CheckCert(ctx_, cfg_.KeyFile, cfg_.CertFile, cfg_.CACertFile)); }
  std::string console() const { return ts::readFile(consolePath_); }
  size_t prompts() {
    size_t n = 0;
    // Adds one for each request whose first line matches completely, so a request with another
    // path or a query string is not counted.
    for (const auto& h : stub_->heads()) n += h.starts_with("GET /login_for_proxy HTTP/1.1\r\n");
    return n;
  }

  ts::TempDir dir_;
  ts::Pem ca_;
  Configuration cfg_;
  std::filesystem::path consolePath_;
  int consoleFd_ = -1;
  ToolContext ctx_;
  // Declared before stub_ so that it is destroyed after it: the stub's handler captures this and
  // reads the value.
  std::atomic<int> status_{200};
  std::unique_ptr<ts::HttpStub> stub_;
  ts::AsyncRunner runner_;
};

TEST_F(LoginCheck, ValidCertificatePassesWithoutPrompt) {
  installLogin(-60, 3600);
  EXPECT_TRUE(check());
  EXPECT_EQ(prompts(), 0u);
  EXPECT_EQ(console(), "");
}

TEST_F(LoginCheck, EmptyFileNameFailsFirst) {
  // No file has been written here, yet the error is not a stat failure, so the names are tested
  // before the disk is touched.
  auto st = runner_.run(CheckCert(ctx_, "", cfg_.CertFile, cfg_.CACertFile));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "empty filename");
}

TEST_F(LoginCheck, MissingCaFileIsReportedFirstAndPromptsLogin) {
  // None of the three files exists.
  auto st = check();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("login-cacert.pem"), std::string::npos) << st.error().text();
  EXPECT_TRUE(st.error().text().starts_with("stat ")) << st.error().text();
  EXPECT_NE(console().find("User is not logged in: stat " + cfg_.CACertFile), std::string::npos) << console();
  EXPECT_NE(console().find("Launching a browser window so you can log into the Corvel App"), std::string::npos);
  EXPECT_EQ(prompts(), 1u);
}

TEST_F(LoginCheck, MissingKeyIsReportedBeforeCertificate) {
  ts::writeText(cfg_.CACertFile, ca_.cert);
  // The certificate is missing as well, so this fixes the order of the checks: CA file, then key,
  // then certificate.
  auto st = check();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("login-key.pem"), std::string::npos) << st.error().text();
}

TEST_F(LoginCheck, ExpiredCertificateFailsAndPrompts) {
  installLogin(-7200, -1);
  auto st = check();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "certificate has expired");
  EXPECT_NE(console().find("User is not logged in: certificate has expired"), std::string::npos) << console();
  EXPECT_EQ(prompts(), 1u);
}

TEST_F(LoginCheck, NotYetValidCertificateFailsWithoutPrompt) {
  // The login prompt is kept for cases such as a missing or expired login; a certificate whose
  // time has yet to come returns its error silently.
  installLogin(3600, 7200);
  auto st = check();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "certificate is not yet valid");
  EXPECT_EQ(prompts(), 0u);
  EXPECT_EQ(console(), "");
}

TEST_F(LoginCheck, CertificateFileWithoutPemFails) {
  installLogin(-60, 3600);
  // Key and CA stay as installed, so the error can only come from the content of this file.
  ts::writeText(cfg_.CertFile, "not a certificate");
  auto st = check();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "failed to decode PEM");
}

TEST_F(LoginCheck, FailingPromptLeavesTheResultUnchanged) {
  // The expired certificate is what triggers the prompt. The refused connection then shows up on
  // the console only, and the caller still gets the certificate's error.
  installLogin(-7200, -1);
  // Nobody listens on the login port.
  ctx_.settings.loginPort = std::to_string(ts::freePort());
  auto st = check();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "certificate has expired");
  EXPECT_NE(console().find("User login error: Get \"http://127.0.0.1:"), std::string::npos) << console();
}

TEST_F(LoginCheck, PromptAnsweredWithOtherThan200IsAnError) {
  status_ = 500;
  auto st = runner_.run(notifyToLogin(ctx_));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "failed to get success response for notify login");
  status_ = 200;
  // The same context works again after a failure, so the error is not remembered between calls.
  EXPECT_TRUE(runner_.run(notifyToLogin(ctx_)));
}

TEST(ConsoleMessages, LinesStartWithDateAndTime) {
  ts::TempDir d;
  auto p = d.path() / "out";
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ConsoleMessageLogger log(fd);
  // This message brings its own newline and the next one does not; both must end in exactly one.
  log.Printf("User is not logged in: {}\n", "x");
  log.Print("no newline");
  ::close(fd);
  std::string text = ts::readFile(p);
  // "2024/05/01 13:45:10 " then the message.
  ASSERT_GE(text.size(), 20u);
  // The prefix takes 20 characters: 10 for the date, a space, 8 for the time, a space. The message
  // therefore starts at index 20, and its 25 characters include the newline. The size assertion
  // above keeps substr from throwing on a short text.
  EXPECT_EQ(text[4], '/');
  EXPECT_EQ(text[10], ' ');
  EXPECT_EQ(text[13], ':');
  EXPECT_EQ(text.substr(20, 25), "User is not logged in: x\n");
  EXPECT_TRUE(text.ends_with(" no newline\n"));
}

}  // namespace
}  // namespace proxytool

/*
 * Decides whether the user has a usable login by looking at three files on disk, and requests the
 * login endpoint when they show none. CheckCert stats the files, then reads and parses only the
 * certificate to test its validity dates. A missing file or an expired certificate goes through
 * promptLogin, which calls notifyToLogin and keeps its failure away from the result.
 */
#include "proxytool/login.h"

#include <cerrno>

#include <sys/stat.h>

#include "base/log.h"
#include "base/log_detail.h"
#include "net/http_head.h"
#include "crypto/tls_context.h"

namespace proxytool {


asio::awaitable<base::Status> notifyToLogin(const ToolContext& ctx) {
  ctx.console.Print("Launching a browser window so you can log into the Corvel App\n");
  LOG_INFO("Prompting user to log in");
  const auto& s = ctx.settings;
  auto res = co_await net::httpGet(s.loginHost, s.loginPort, s.loginPath, s.loginTimeout, s.userAgent);
  if (!res) co_return std::unexpected(res.error());
  if (res->status != 200) co_return base::fail("failed to get success response for notify login");
  co_return base::Status{};
}

namespace {

// Reports a failed login request on the console and in the log, then drops it, so that CheckCert
// still returns the reason it had before prompting.
asio::awaitable<void> promptLogin(const ToolContext& ctx) {
  if (auto st = co_await notifyToLogin(ctx); !st) {
    ctx.console.Printf("User login error: {}\n", st.error());
    LOG_INFO("notify to login, error: {}", st.error());
  }
}

base::Result<std::string> readFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::unexpected(base::log::detail::pathError("open", path, errno));
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // fread returns 0 at the end of the file and on an error alike; ferror tells them apart and has
  // to be asked before fclose ends the stream.
  bool bad = std::ferror(f);
  std::fclose(f);
  if (bad) return std::unexpected(base::log::detail::pathError("read", path, EIO));
  return out;
}

}  // namespace

asio::awaitable<base::Status> CheckCert(const ToolContext& ctx, const std::string& keyFile,
                                        const std::string& certFile, const std::string& caFile) {
  if (keyFile.empty() || certFile.empty() || caFile.empty()) co_return base::fail("empty filename");
  // The first file that cannot be statted ends the check, so one call prompts at most once even if
  // all three are missing.
  for (const std::string* f : {&caFile, &keyFile, &certFile}) {
    struct stat st {};
    if (::stat(f->c_str(), &st) != 0) {
      base::Error err = base::log::detail::pathError("stat", *f, errno);
      ctx.console.Printf("User is not logged in: {}\n", err);
      co_await promptLogin(ctx);
      co_return std::unexpected(err);
    }
  }
  auto pem = readFile(certFile);
  if (!pem) co_return std::unexpected(pem.error());
  auto cert = crypto::parseFirstPemCertificate(*pem, "failed to decode PEM");
  if (!cert) co_return std::unexpected(cert.error());
  auto v = crypto::certificateValidity(cert->get());
  if (v.expired) {
    ctx.console.Printf("User is not logged in: {}\n", "certificate has expired");
    co_await promptLogin(ctx);
    co_return base::fail("certificate has expired");
  }
  // No prompt here, unlike for an expired certificate: the caller just gets the error.
  if (v.notYetValid) co_return base::fail("certificate is not yet valid");
  co_return base::Status{};
}

}  // namespace proxytool

#include <gtest/gtest.h>

#include <fstream>

#include "crypto/tls_context.h"
#include "support/proxytool_tls.h"
#include "support/tempdir.h"

namespace {

namespace ts = testsupport;

// Root files as the DNS client's CA file setting names them.
TEST(TlsRootFiles, EveryCertificateOfTheFileOrAnError) {
  ts::TempDir dir;
  const std::string a = ts::makeCertificate("A", -60, 60, nullptr, true).cert;
  const std::string b = ts::makeCertificate("B", -60, 60, nullptr, true).cert;
  struct Case {
    const char* name;
    const char* content;  // null: no such file
    std::string text;
    std::size_t count;    // when it loads
    std::string error;    // part of the error text otherwise
  };
  const Case cases[] = {
      {"two", "", a + "comment between blocks\n" + b, 2, ""},
      {"no certificate", "", "not PEM at all", 0, "no PEM certificate"},
      {"missing", nullptr, "", 0, "open "},
  };
  for (const Case& c : cases) {
    const std::string path = (dir.path() / c.name).string();
    if (c.content) std::ofstream(path) << c.text;
    auto roots = crypto::loadPemCertificates(path);
    if (c.error.empty()) {
      ASSERT_TRUE(roots) << c.name << ": " << roots.error().text();
      EXPECT_EQ(roots->size(), c.count) << c.name;
    } else {
      ASSERT_FALSE(roots) << c.name;
      EXPECT_NE(roots.error().text().find(c.error), std::string::npos) << c.name << ": " << roots.error().text();
    }
  }
}

TEST(TlsServerContexts, RefuseAnAlpnNameThatCannotBeSent) {
  const ts::Pem cert = ts::makeCertificate("localhost", -60, 60);
  auto pair = crypto::parseKeyPair(cert.cert, cert.key);
  ASSERT_TRUE(pair) << pair.error().text();
  crypto::TlsOptions opts;
  opts.alpn = {"http/1.1"};
  EXPECT_TRUE(crypto::makeServerContext(*pair, opts));
  for (const std::string& bad : {std::string(), std::string(256, 'h')}) {
    opts.alpn = {"http/1.1", bad};
    auto ctx = crypto::makeServerContext(*pair, opts);
    ASSERT_FALSE(ctx);
    EXPECT_NE(ctx.error().text().find("invalid ALPN protocol"), std::string::npos) << ctx.error().text();
  }
}

}  // namespace

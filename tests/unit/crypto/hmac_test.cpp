#include <gtest/gtest.h>

#include <fmt/format.h>

#include "crypto/hmac.h"

namespace {

std::string hex(const std::string& d) {
  std::string s;
  for (unsigned char b : d) s += fmt::format("{:02x}", b);
  return s;
}

TEST(Hmac, MatchesPublishedVectors) {
  struct Case {
    crypto::HmacHash hash;
    std::string key, data, mac;
  } cases[] = {
      // RFC 2202 test case 2 and RFC 4231 test case 2.
      {crypto::HmacHash::Sha1, "Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {crypto::HmacHash::Sha256, "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // Empty key and data (RFC 2104 construction, checked with openssl dgst).
      {crypto::HmacHash::Sha256, "", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    auto mac = crypto::hmac(c.hash, c.key, c.data);
    ASSERT_TRUE(mac) << mac.error().text();
    EXPECT_EQ(hex(*mac), c.mac) << c.key << "/" << c.data;
  }
}

TEST(ConstantTimeEqual, ComparesWholeTexts) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"", "", true},         {"abc", "abc", true},   {"abc", "abd", false},
      {"abc", "ab", false},   {"ab", "abc", false},   {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(crypto::constantTimeEqual(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

}  // namespace

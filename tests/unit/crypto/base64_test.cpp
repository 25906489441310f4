#include <gtest/gtest.h>

#include <fmt/format.h>

#include "crypto/base64.h"

namespace {

std::string hex(const crypto::Key32& k) {
  std::string s;
  for (auto b : k) s += fmt::format("{:02x}", b);
  return s;
}

TEST(Base64, RoundTripsAndRejectsMalformedInput) {
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)}) {
    auto enc = crypto::base64Encode(s);
    EXPECT_EQ(crypto::base64Decode(enc).value(), s) << enc;
  }
  EXPECT_EQ(crypto::base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(crypto::base64Encode("fo"), "Zm8=");
  for (const char* bad : {"Zm8", "Zm9v YmFy", "Zm=8", "Z===", "Zm8=Zm8=", "Zm9v!mFy"}) EXPECT_FALSE(crypto::base64Decode(bad)) << bad;
}

TEST(WgKey, ParsesOnlyThirtyTwoByteKeys) {
  std::string k32 = crypto::base64Encode(std::string(32, '\x01'));
  ASSERT_TRUE(crypto::parseWgKey(k32));
  EXPECT_EQ(crypto::wgKeyString(*crypto::parseWgKey(k32)), k32);
  auto shortKey = crypto::parseWgKey(crypto::base64Encode(std::string(31, '\x01')));
  ASSERT_FALSE(shortKey);
  EXPECT_EQ(shortKey.error().text(), "wgtypes: incorrect key size: 31");
  auto garbage = crypto::parseWgKey("not base64!");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().text().rfind("wgtypes: failed to parse base64-encoded key: ", 0), 0u);
}

TEST(WgKey, PublicKeyIsX25519) {
  // Alice's key pair from the X25519 test vectors.
  crypto::Key32 priv{};
  const char* privHex = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
  for (int i = 0; i < 32; ++i) priv[i] = static_cast<uint8_t>(std::stoi(std::string(privHex + 2 * i, 2), nullptr, 16));
  EXPECT_EQ(hex(crypto::wgPublicKey(priv).value()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

}  // namespace

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "crypto/blake2s.h"
#include "crypto/unicode.h"

namespace {

std::string hex(const std::array<uint8_t, 32>& d) {
  std::string s;
  for (auto b : d) s += fmt::format("{:02x}", b);
  return s;
}

TEST(Blake2s256, KnownDigests) {
  struct Case {
    std::vector<std::string> parts;
    std::string digest;
  } cases[] = {
      {{"abc"}, "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"},
      {{"a", "", "bc"}, "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"},
      {{}, "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9"},
  };
  for (const auto& c : cases) {
    crypto::Blake2s256 h;
    for (const auto& p : c.parts) h.update(p);
    auto d = h.finish();
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(hex(*d), c.digest);
  }
}

TEST(Nfc, ComposesAndRejectsInvalidUtf8) {
  EXPECT_EQ(crypto::nfc("cafe\xcc\x81").value(), "caf\xc3\xa9");
  EXPECT_EQ(crypto::nfc("wg0").value(), "wg0");
  EXPECT_EQ(crypto::nfc("").value(), "");
  EXPECT_FALSE(crypto::nfc("bad\xff"));
}

}  // namespace

// The NTLM step of the RD gateway: the CHALLENGE_MESSAGE layout of
// [MS-NLMP] 2.2.1.2 and which Authorization values get it.

#include "proxytool/rdg/ntlm.h"

#include <gtest/gtest.h>

#include "crypto/base64.h"
#include "proxytool/rdg/packets.h"

namespace proxytool::rdg {
namespace {

// Points into s without a copy or a bounds check, so s must outlive the pointer and be long
// enough. Layout asserts 56 bytes before its fixed-offset reads.
const unsigned char* u(const std::string& s, std::size_t off) {
  return reinterpret_cast<const unsigned char*>(s.data()) + off;
}

TEST(NtlmChallenge, Layout) {
  std::array<std::uint8_t, 8> ch{1, 2, 3, 4, 5, 6, 7, 8};
  std::string m = ChallengeMessage(ch);
  ASSERT_GE(m.size(), 56u);
  // The explicit length 8 keeps the closing NUL, which a plain literal would lose.
  EXPECT_EQ(m.substr(0, 8), std::string("NTLMSSP\0", 8));
  EXPECT_EQ(le32(u(m, 8)), 2u);
  // Empty target name at the payload start.
  EXPECT_EQ(le16(u(m, 12)), 0);
  // The empty target name takes no bytes, so its offset and the offset of the target info at 44
  // are both 56, the end of the fixed part.
  EXPECT_EQ(le32(u(m, 16)), 56u);
  EXPECT_EQ(le32(u(m, 20)), 0x62988255u);
  // The escapes are octal, so \10 is the single byte 8.
  EXPECT_EQ(m.substr(24, 8), std::string("\1\2\3\4\5\6\7\10", 8));
  EXPECT_EQ(m.substr(32, 8), std::string(8, '\0'));
  std::uint16_t infoLen = le16(u(m, 40));
  EXPECT_EQ(le16(u(m, 42)), infoLen);
  EXPECT_EQ(le32(u(m, 44)), 56u);
  // Version 5.1 build 2600, revision 15.
  EXPECT_EQ(hexBytes(m.substr(48, 8)), "0501280a0000000f");
  // Nothing may follow the target info. The assertion also stops the test before the walk below
  // reads at offsets that depend on this size.
  ASSERT_EQ(m.size(), 56u + infoLen);

  // The AV pairs in order, each name in UTF-16LE, closed by MsvAvEOL.
  NtlmNames names;
  std::vector<std::pair<std::uint16_t, std::string>> want = {{2, names.netbiosDomain},
                                                             {1, names.netbiosComputer},
                                                             {4, names.dnsDomain},
                                                             {3, names.dnsComputer},
                                                             {5, names.dnsTree}};
  // Each pair is a two-byte id, a two-byte length in bytes and the name. A name of four ASCII
  // letters has length 8 and moves off by 12.
  std::size_t off = 56;
  for (const auto& [id, name] : want) {
    EXPECT_EQ(le16(u(m, off)), id);
    std::uint16_t len = le16(u(m, off + 2));
    EXPECT_EQ(DecodeUTF16(m.substr(off + 4, len)).text, name);
    off += 4 + len;
  }
  // Comparing the whole tail checks the closing id 0 with length 0 and also that no byte comes
  // after it.
  EXPECT_EQ(hexBytes(m.substr(off)), "00000000");
}

TEST(NtlmChallenge, FreshChallengeEachTime) {
  auto a = NewChallengeMessage(), b = NewChallengeMessage();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->substr(24, 8), b->substr(24, 8));
}

// Builds a header value from the signature, the type in little-endian order and zero fill up to
// size. A size below 12 cuts into the type: 11 keeps the signature and three of the four type
// bytes.
std::string auth(const std::string& scheme, std::uint32_t type, std::size_t size = 32) {
  std::string m("NTLMSSP\0", 8);
  for (int i = 0; i < 4; ++i) m += static_cast<char>((type >> (8 * i)) & 0xff);
  m.resize(size, '\0');
  return scheme + " " + crypto::base64Encode(m);
}

struct AuthCase {
  const char* name;
  std::vector<std::string> values;
  NtlmAction want;
};
class Authorization : public ::testing::TestWithParam<AuthCase> {};

TEST_P(Authorization, Decides) { EXPECT_EQ(inspectAuthorization(GetParam().values), GetParam().want); }

// In TooShort the three type bytes left are 1, 0, 0, so only the missing fourth byte sets it apart
// from a real type 1. In NegotiateFirstThenNtlm the second value opens the step, but the type 1 in
// the first decides; had the type 3 been used, the result would be PassOn.
INSTANTIATE_TEST_SUITE_P(Values, Authorization,
                         ::testing::Values(AuthCase{"None", {}, NtlmAction::PassOn},
                                           AuthCase{"Basic", {"Basic dXNlcjpwdw=="}, NtlmAction::PassOn},
                                           AuthCase{"Negotiate", {auth("NTLM", 1)}, NtlmAction::SendChallenge},
                                           AuthCase{"Authenticate", {auth("NTLM", 3)}, NtlmAction::PassOn},
                                           AuthCase{"OtherType", {auth("NTLM", 2)}, NtlmAction::PassOn},
                                           AuthCase{"TooShort", {auth("NTLM", 1, 11)}, NtlmAction::PassOn},
                                           AuthCase{"NoData", {"NTLM"}, NtlmAction::PassOn},
                                           AuthCase{"BadBase64", {"NTLM @@@"}, NtlmAction::PassOn},
                                           // Only a value starting with NTLM opens the step;
                                           // then the first NTLM or Negotiate value is used.
                                           AuthCase{"NegotiateSchemeAlone", {auth("Negotiate", 1)}, NtlmAction::PassOn},
                                           AuthCase{"NegotiateFirstThenNtlm",
                                                    {auth("Negotiate", 1), auth("NTLM", 3)},
                                                    NtlmAction::SendChallenge}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace proxytool::rdg

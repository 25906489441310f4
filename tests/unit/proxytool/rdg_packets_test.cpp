// The RD gateway's packets byte for byte, and their reassembly.

#include "proxytool/rdg/packets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace proxytool::rdg {
namespace {

std::string hex(std::string_view b) { return hexBytes(b); }
// Taking ints lets the tests list values up to 255 without casts, and zero bytes are kept because
// each value is appended on its own.
std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int c : v) s += static_cast<char>(c);
  return s;
}
// Writes each unit low byte first, so "a" becomes 61 00. No terminator is added; tests that want
// one append two zero bytes. Surrogates are copied as they are.
std::string u16(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) {
    out += static_cast<char>(c & 0xff);
    out += static_cast<char>(c >> 8);
  }
  return out;
}
// Low byte first: 3389 is 0x0d3d and gives 3d 0d. Sizes passed in are narrowed to 16 bits, so test
// strings must stay below 65536 bytes.
std::string le16s(std::uint16_t v) { return bytes({v & 0xff, v >> 8}); }

// ---- what the gateway writes -------------------------------------------------------------

struct WriteCase {
  const char* name;
  // Filled by the packet function while the cases are being listed, so the test body only has to
  // compare.
  std::string got;
  std::string want;  // hex
};
class PacketsWritten : public ::testing::TestWithParam<WriteCase> {};

TEST_P(PacketsWritten, AreByteExact) { EXPECT_EQ(hex(GetParam().got), GetParam().want); }

// Each expected string starts with the eight header bytes: type, two zero bytes and the total
// length, all little-endian. The length counts the header too: a handshake response has 10 body
// bytes, so 18, written 12000000. DataPacket("hi") is 8 + 2 + 2 = 12 bytes, with the data's own
// length in between. The two handshake cases expect the same bytes although one asks for 0 and the
// other for 7.
INSTANTIATE_TEST_SUITE_P(Cases, PacketsWritten,
                         ::testing::Values(WriteCase{"HandshakeVersion1_0", HandshakeResponse(1, 0, 0),
                                                     "0200000012000000"
                                                     "00000000"
                                                     "01"
                                                     "00"
                                                     "0000"
                                                     "0300"},
                                           WriteCase{"HandshakeIgnoresAskedExtAuth", HandshakeResponse(1, 0, 7),
                                                     "0200000012000000"
                                                     "00000000"
                                                     "01"
                                                     "00"
                                                     "0000"
                                                     "0300"},
                                           WriteCase{"TunnelResponse", CreateTunnelResponse(),
                                                     "050000001a000000"
                                                     "0000"
                                                     "00000000"
                                                     "0300"
                                                     "0000"
                                                     "0f000000"
                                                     "02000000"},
                                           WriteCase{"TunnelAuthResponse", CreateTunnelAuthResponse(),
                                                     "0700000018000000"
                                                     "00000000"
                                                     "0300"
                                                     "0000"
                                                     "00000080"
                                                     "00000000"},
                                           WriteCase{"ChannelFailed",
                                                     CreateChannelCreateResponse(kChannelErrorUnreachable),
                                                     "0900000014000000"
                                                     "dd590000"
                                                     "0100"
                                                     "0000"
                                                     "01000000"},
                                           WriteCase{"ChannelOk", CreateChannelCreateResponse(0),
                                                     "0900000014000000"
                                                     "00000000"
                                                     "0100"
                                                     "0000"
                                                     "01000000"},
                                           WriteCase{"CreatePacketEmpty", CreatePacket(13, ""), "0d00000008000000"},
                                           WriteCase{"DataPacket", DataPacket("hi"),
                                                     "0a0000000c000000"
                                                     "0200"
                                                     "6869"}),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- ReadHeader ----------------------------------------------------------------------------

struct HeaderCase {
  const char* name;
  std::string in;
  std::string err;
  // The fields from here on count only when err is empty; the error cases fill them with zeros
  // that are not compared.
  std::uint16_t type = 0;
  std::uint32_t length = 0;
  std::string body;
};
class Headers : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(Headers, Read) {
  const auto& c = GetParam();
  auto h = ReadHeader(c.in);
  EXPECT_EQ(h.error, c.err);
  // After an expected error the other results are not looked at, so the cases promise nothing
  // about them.
  if (!c.err.empty()) return;
  EXPECT_EQ(h.type, c.type);
  EXPECT_EQ(h.length, c.length);
  EXPECT_EQ(std::string(h.body), c.body);
}

// SevenBytes is one short of a header. BodyMissing declares 14 bytes and has 9, which is a
// fragment, while LengthBelowHeader declares 4, less than the header itself, and can never become
// valid. Exact has nonzero bytes at offsets 2 and 3 that must not disturb the result.
// ExtraBytesAfter declares 8 of its 9 bytes, so the x stays out of the body.
INSTANTIATE_TEST_SUITE_P(
    Cases, Headers,
    ::testing::Values(
        HeaderCase{"Empty", "", "header too short, fragment likely", 0, 0, ""},
        HeaderCase{"SevenBytes", bytes({1, 0, 0, 0, 14, 0, 0}), "header too short, fragment likely", 0, 0, ""},
        HeaderCase{"BodyMissing", bytes({1, 0, 0, 0, 14, 0, 0, 0, 1}), "data incomplete, fragment received", 0, 0, ""},
        HeaderCase{"LengthBelowHeader", bytes({1, 0, 0, 0, 4, 0, 0, 0}), "invalid packet length", 0, 0, ""},
        HeaderCase{"Exact", bytes({10, 0, 9, 9, 10, 0, 0, 0, 'a', 'b'}), "", 10, 10, "ab"},
        HeaderCase{"ExtraBytesAfter", bytes({13, 0, 0, 0, 8, 0, 0, 0, 'x'}), "", 13, 8, ""}),
    [](const auto& i) { return std::string(i.param.name); });

// ---- bodies the gateway reads --------------------------------------------------------------

TEST(ReadBodies, HandshakeFieldsInOrderAndMissingOnesZero) {
  // The two version numbers take one byte each and the other fields two, low byte first: 0x34,
  // 0x12 reads as 0x1234.
  auto r = ReadHandshake(bytes({1, 0, 0x34, 0x12, 7, 0}));
  EXPECT_EQ(r.verMajor, 1);
  EXPECT_EQ(r.verMinor, 0);
  EXPECT_EQ(r.clientVersion, 0x1234);
  EXPECT_EQ(r.extendedAuth, 7);
  // The third byte is only half of clientVersion. The field must then read 0, not 9, and the
  // fields before it keep their values.
  auto cut = ReadHandshake(bytes({2, 5, 9}));
  EXPECT_EQ(cut.verMajor, 2);
  EXPECT_EQ(cut.verMinor, 5);
  EXPECT_EQ(cut.clientVersion, 0);
  EXPECT_EQ(cut.extendedAuth, 0);
}

TEST(ReadBodies, ChannelCreateRdp1Port3389) {
  // The name length counts bytes, not characters: four letters at two bytes each plus the two-byte
  // terminator give 10. The first byte is the number of resources.
  std::string body = bytes({1, 0}) + le16s(3389) + le16s(3) + le16s(10) + u16(u"rdp1") + bytes({0, 0});
  auto r = ReadChannelCreateRequest(body);
  EXPECT_EQ(r.serverName, "rdp1");
  EXPECT_EQ(r.port, 3389);
  EXPECT_EQ(r.numResources, 1);
  EXPECT_EQ(r.protocol, 3);
  // rawName keeps the terminator that serverName drops, so the two can't be compared with each
  // other directly.
  EXPECT_EQ(r.rawName, u16(u"rdp1") + bytes({0, 0}));
}

TEST(ReadBodies, ChannelNameCutShortYieldsTheBytesPresent) {
  // Declares 40 name bytes but carries six. The reader must stop at the end of the body instead of
  // trusting the declared length.
  std::string body = bytes({1, 0}) + le16s(443) + le16s(3) + le16s(40) + u16(u"srv");
  auto r = ReadChannelCreateRequest(body);
  EXPECT_EQ(r.rawName, u16(u"srv"));
  EXPECT_EQ(r.serverName, "srv");
  // An odd cut cannot decode: the name is empty, the port stays.
  auto odd = ReadChannelCreateRequest(body.substr(0, body.size() - 1));
  // Five bytes are left of the name here, two whole units and a half. The whole ones are not
  // decoded on their own.
  EXPECT_EQ(odd.serverName, "");
  EXPECT_EQ(odd.port, 443);
}

// The body is four bytes of capability flags, a two-byte fields-present value, two more bytes, the
// cookie's length in bytes and the cookie. The value 3 also has the lowest bit set and still
// yields no cookie, so the field is compared with 1 as a whole and not tested as a bit mask.
TEST(ReadBodies, TunnelCreateCookieOnlyWhenFieldsPresentIsOne) {
  std::string cookie = u16(u"tok");
  auto withCookie = ReadCreateTunnelRequest(bytes({1, 0, 0, 0}) + le16s(1) + le16s(0) + le16s(cookie.size()) + cookie);
  EXPECT_EQ(withCookie.capsFlags, 1u);
  EXPECT_EQ(withCookie.cookie, "tok");
  auto other = ReadCreateTunnelRequest(bytes({1, 0, 0, 0}) + le16s(3) + le16s(0) + le16s(cookie.size()) + cookie);
  EXPECT_EQ(other.cookie, "");
  // A body with nothing in it is no error; the fields just read as zero.
  auto empty = ReadCreateTunnelRequest("");
  EXPECT_EQ(empty.capsFlags, 0u);
}

TEST(ReadBodies, TunnelAuthClientName) {
  std::string name = u16(u"laptop") + bytes({0, 0});
  // The length is 14: six letters at two bytes each plus the terminator. In the second call below
  // the body ends before the length field, which gives an empty name.
  auto r = ReadTunnelAuthRequest(le16s(0) + le16s(name.size()) + name);
  EXPECT_EQ(r.clientName, "laptop");
  EXPECT_EQ(ReadTunnelAuthRequest(le16s(0)).clientName, "");
}

struct DataCase {
  const char* name;
  std::string body;
  std::string err;
  std::string data;
};
class DataBodies : public ::testing::TestWithParam<DataCase> {};

TEST_P(DataBodies, Read) {
  auto d = ReadDataPacket(GetParam().body);
  EXPECT_EQ(d.error, GetParam().err);
  EXPECT_EQ(std::string(d.data), GetParam().data);
}

// The two errors differ in how much was there. EOF means that the part being read had no bytes at
// all, either the length (Empty) or the data after it (DeclaredButNone). Unexpected EOF means that
// it broke off midway: one of two length bytes, or 60 of 100 data bytes. A declared length of zero
// is valid and needs no data.
INSTANTIATE_TEST_SUITE_P(
    Cases, DataBodies,
    ::testing::Values(DataCase{"Empty", "", "EOF", ""}, DataCase{"OneByte", bytes({5}), "unexpected EOF", ""},
                      DataCase{"Declared100Have60", le16s(100) + std::string(60, 'x'), "unexpected EOF", ""},
                      DataCase{"DeclaredButNone", le16s(3), "EOF", ""},
                      DataCase{"ExactAndTrailingIgnored", le16s(3) + "abcdef", "", "abc"},
                      DataCase{"ZeroLength", le16s(0), "", ""}),
    [](const auto& i) { return std::string(i.param.name); });

struct Utf16Case {
  const char* name;
  std::string in;
  std::string text;
  std::string err;
};
class Utf16 : public ::testing::TestWithParam<Utf16Case> {};

TEST_P(Utf16, Decode) {
  auto d = DecodeUTF16(GetParam().in);
  EXPECT_EQ(d.error, GetParam().err);
  EXPECT_EQ(d.text, GetParam().text);
}

// Only one closing NUL is dropped, so of two the second stays and the text has three bytes, which
// needs the explicit length. The pair d83d de00 joins to U+1F600, four bytes in UTF-8. A surrogate
// without its partner becomes U+FFFD, bytes ef bf bd, without an error, and the unit after it is
// still decoded. The literal there is split because the A would otherwise be read as part of the
// hex escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf16,
    ::testing::Values(Utf16Case{"Odd", "abc", "", "must have even length byte slice"},
                      Utf16Case{"TrailingNulRemovedOnce", u16(u"ab") + bytes({0, 0, 0, 0}), std::string("ab\0", 3), ""},
                      Utf16Case{"NonAscii", u16(u"h\u00e9\u20ac"), "h\xc3\xa9\xe2\x82\xac", ""},
                      Utf16Case{"SurrogatePair", bytes({0x3d, 0xd8, 0x00, 0xde}), "\xf0\x9f\x98\x80", ""},
                      Utf16Case{"LoneSurrogate", bytes({0x00, 0xd8, 0x41, 0x00}),
                                "\xef\xbf\xbd"
                                "A",
                                ""},
                      Utf16Case{"Empty", "", "", ""}),
    [](const auto& i) { return std::string(i.param.name); });

// ---- the 4086-byte rule --------------------------------------------------------------------

// The gateway reads at most this much for one packet (its read loops are
// tested end to end); a full one is exactly 4096 bytes on the wire.
TEST(DataPackets, AFullDataPacketIs4096Bytes) {
  // The eight header bytes and the two-byte data length leave 4096 - 10 = 4086 bytes for the data.
  const std::string full = DataPacket(std::string(kMaxDataPerPacket, 'r'));
  EXPECT_EQ(full.size(), 4096u);
  EXPECT_EQ(ReadHeader(full).length, 4096u);
  EXPECT_EQ(ReadDataPacket(ReadHeader(full).body).data, std::string(kMaxDataPerPacket, 'r'));
}

// ---- reassembly ----------------------------------------------------------------------------

std::vector<std::string> drain(PacketAssembler& a, PacketAssembler::Status* last = nullptr) {
  std::vector<std::string> out;
  std::string_view p;
  // Takes packets until next returns something else, so one call empties the assembler of whole
  // packets. The status that ended the loop, NeedMore or Bad, goes to last if the caller passed
  // it.
  for (;;) {
    auto st = a.next(p);
    if (st != PacketAssembler::Status::Packet) {
      if (last) *last = st;
      return out;
    }
    // p is only a view, so the bytes are copied and the result does not depend on what later calls
    // do to the assembler.
    out.emplace_back(p);
  }
}

TEST(Reassembly, TwoPacketsInOneRead) {
  PacketAssembler a;
  // The keep-alive is a bare header of eight bytes, so the second packet must be found right
  // behind a packet without a body.
  std::string keep = CreatePacket(PKT_TYPE_KEEPALIVE, ""), data = DataPacket("xyz");
  a.append(keep + data);
  EXPECT_EQ(drain(a), (std::vector<std::string>{keep, data}));
}

// The packet has 8 + 2 + 300 = 310 bytes and is cut at 1 to 309. That covers cuts within the
// header, within its length field and within the data length, where a reader might act on half a
// number.
TEST(Reassembly, PacketSplitAtEveryByte) {
  std::string p = DataPacket(std::string(300, 'q'));
  for (std::size_t cut = 1; cut < p.size(); ++cut) {
    // A fresh assembler for each cut, so that nothing left from the last one can complete a
    // packet.
    PacketAssembler a;
    a.append(p.substr(0, cut));
    EXPECT_TRUE(drain(a).empty()) << cut;
    a.append(p.substr(cut));
    EXPECT_EQ(drain(a), std::vector<std::string>{p}) << cut;
  }
}

TEST(Reassembly, HostileLengthRefusedWithoutAllocatingIt) {
  PacketAssembler a;
  // Only the header arrives, and it declares 4294967295 bytes. The refusal must come from the
  // length alone, before any body byte.
  a.append(bytes({10, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}));
  // Needs no initial value: drain returns only after it has stored a status here.
  PacketAssembler::Status st;
  EXPECT_TRUE(drain(a, &st).empty());
  EXPECT_EQ(st, PacketAssembler::Status::Bad);
  // The refused length can still be read after Bad.
  EXPECT_EQ(a.frontLength(), 0xFFFFFFFFu);
  EXPECT_LE(a.capacityForTest(), 4096u * 2);
}

struct LengthCase {
  std::uint32_t length;
  PacketAssembler::Status want;
};
class Lengths : public ::testing::TestWithParam<LengthCase> {};

TEST_P(Lengths, BoundsOfPacketLength) {
  PacketAssembler a;
  // The length goes in at offset 4, low byte first. The shift by 24 leaves at most 255, so the
  // last byte needs no mask.
  std::uint32_t n = GetParam().length;
  a.append(bytes({10, 0, 0, 0, static_cast<int>(n & 0xff), static_cast<int>((n >> 8) & 0xff),
                  static_cast<int>((n >> 16) & 0xff), static_cast<int>(n >> 24)}));
  PacketAssembler::Status st;
  // The packets are of no interest here, only the status that ended the loop.
  drain(a, &st);
  EXPECT_EQ(st, GetParam().want);
}

// Just the eight header bytes are fed in, so an accepted length above 8 ends in NeedMore. 0 and 7
// are below the header's own size. kMaxPacketLength itself is still allowed and one more is not.
INSTANTIATE_TEST_SUITE_P(Cases, Lengths,
                         ::testing::Values(LengthCase{0, PacketAssembler::Status::Bad},
                                           LengthCase{7, PacketAssembler::Status::Bad},
                                           LengthCase{9, PacketAssembler::Status::NeedMore},
                                           LengthCase{kMaxPacketLength, PacketAssembler::Status::NeedMore},
                                           LengthCase{kMaxPacketLength + 1, PacketAssembler::Status::Bad},
                                           LengthCase{0xFFFFFFFF, PacketAssembler::Status::Bad}));

TEST(Reassembly, LongPacketGrowsTheBufferOnlyAsBytesArrive) {
  std::string p = DataPacket(std::string(60000, 'L'));
  PacketAssembler a;
  // The packet is 60010 bytes, so this makes 61 pieces; substr shortens the last to 10 bytes.
  for (std::size_t pos = 0; pos < p.size(); pos += 1000) {
    a.append(std::string_view(p).substr(pos, 1000));
    // The header with the full length is there from the first piece on, yet the count must follow
    // the bytes received.
    EXPECT_LE(a.buffered(), pos + 1000);
  }
  EXPECT_EQ(drain(a), std::vector<std::string>{p});
}

}  // namespace
}  // namespace proxytool::rdg

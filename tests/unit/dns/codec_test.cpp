/*
 * Tests the DNS codec in both directions: messages are built with the make helpers, turned into
 * bytes by Pack, read back by Unpack, and then compared by field or by printed text. The pack and
 * unpack wrappers record a failure when an error comes back, so tests that expect an error call
 * Pack or Unpack directly. sampleAnswer gives several tests the same reply, while header and cat
 * assemble broken wire input by hand. The remaining tests cover the admission check on a bare
 * header, TSIG detection, dig-like text and the name helpers.
 */
#include <gtest/gtest.h>

#include "dns/message.h"

namespace {

using namespace dns;

Bytes pack(const Message& m) {
  Bytes w;
  // A result that converts to true is an error. EXPECT does not end the test, so after a failure
  // the caller still gets whatever w holds.
  auto e = Pack(m, w);
  EXPECT_FALSE(e) << (e ? e->text : "");
  return w;
}

Message unpack(const Bytes& w) {
  Message m;
  auto e = Unpack(w, m);
  EXPECT_FALSE(e) << (e ? e->text : "");
  return m;
}

Message sampleAnswer() {
  Message q;
  q.hdr.id = 0x1234;
  // The mixed case is deliberate: the round trip must return the name as spelled, and the CNAME
  // below repeats the same spelling as its owner.
  q.SetQuestion("www.Example.com.", TypeA);
  Message m;
  m.SetReply(q);
  m.hdr.recursionAvailable = true;
  m.answer.push_back(makeCNAME("www.Example.com.", 300, "edge.example.net."));
  m.answer.push_back(makeA("edge.example.net.", 60, {192, 0, 2, 7}));
  m.ns.push_back(makeSOA("example.net.", 3600, SOA{"ns1.example.net.", "hostmaster.example.net.", 7, 3600, 600, 86400, 300}));
  m.extra.push_back(makeOPT(1232, {EdnsOption{65012, {1, 2, 3}}}));
  return m;
}

TEST(DnsCodec, RoundTripKeepsEveryField) {
  Message m = sampleAnswer();
  // Both encodings must decode to the same fields, so nothing a reader sees may depend on whether
  // names were sent as pointers.
  for (bool compress : {false, true}) {
    m.compress = compress;
    Message back = unpack(pack(m));
    EXPECT_EQ(back.hdr.id, 0x1234);
    EXPECT_TRUE(back.hdr.response);
    // sampleAnswer never assigns response or recursionDesired itself; both have to come out of
    // building the question and the reply.
    EXPECT_TRUE(back.hdr.recursionDesired);
    EXPECT_TRUE(back.hdr.recursionAvailable);
    ASSERT_EQ(back.question.size(), 1u);
    EXPECT_EQ(back.question[0].name, "www.Example.com.");  // case kept
    ASSERT_EQ(back.answer.size(), 2u);
    EXPECT_EQ(back.answer[0].as<CNAME>()->target, "edge.example.net.");
    EXPECT_EQ(back.answer[1].as<A>()->addr, (std::array<uint8_t, 4>{192, 0, 2, 7}));
    ASSERT_EQ(back.ns.size(), 1u);
    const SOA* soa = back.ns[0].as<SOA>();
    ASSERT_NE(soa, nullptr);
    EXPECT_EQ(soa->mbox, "hostmaster.example.net.");
    EXPECT_EQ(soa->retry, 600u);
    // The OPT record carries EDNS data in ordinary header fields, which is why the UDP size is
    // read from the record and the options from its rdata.
    const RR* opt = back.IsEdns0();
    ASSERT_NE(opt, nullptr);
    EXPECT_EQ(opt->udpSize(), 1232);
    ASSERT_EQ(opt->as<OPT>()->options.size(), 1u);
    EXPECT_EQ(opt->as<OPT>()->options[0].code, 65012);
    EXPECT_EQ(opt->as<OPT>()->options[0].data, (Bytes{1, 2, 3}));
  }
}

TEST(DnsCodec, CompressionShrinksAndPointsBackwards) {
  Message m = sampleAnswer();
  m.compress = false;
  size_t plain = pack(m).size();
  m.compress = true;
  Bytes w = pack(m);
  EXPECT_LT(w.size(), plain);
  // The CNAME's owner is the question name: a pointer to offset 12.
  size_t answerStart = 12 + (sizeof("\3www\7Example\3com") - 1 + 1) + 4;  // name with its root label, type, class
  // The question name takes 17 bytes (4 + 8 + 4 + 1), so the first answer starts at 12 + 17 + 4 =
  // 33. The top two bits of 0xC0 mark a pointer and the remaining 14 bits hold the offset, here
  // 12.
  EXPECT_EQ(w[answerStart], 0xC0);
  EXPECT_EQ(w[answerStart + 1], 12);
}

TEST(DnsCodec, DecompressedRdataReencodesValidly) {
  // An upstream answer whose CNAME target and SOA names are pointers into
  // the message: after decoding, re-encoding elsewhere must not keep them.
  Message m = sampleAnswer();
  m.compress = true;
  // Unpacking the compressed form first is essential, since a message built in memory never held
  // pointers in its rdata.
  Message decoded = unpack(pack(m));
  decoded.answer.erase(decoded.answer.begin());  // moves every later offset
  decoded.compress = false;
  Message again = unpack(pack(decoded));
  // With the CNAME erased, the A record for the edge name is now first.
  EXPECT_EQ(again.answer[0].hdr.name, "edge.example.net.");
  EXPECT_EQ(again.ns[0].as<SOA>()->ns, "ns1.example.net.");
}

TEST(DnsCodec, HttpsRecordWithIpv4Hint) {
  SVCB s;
  s.priority = 1;
  s.target = ".";
  // An ALPN value is a run of length-prefixed strings, so the 2 before each name is its length.
  // Parameters are added in ascending key order, as the SVCB wire format demands.
  s.params.push_back(SvcParam{SvcAlpn, {2, 'h', '2', 2, 'h', '3'}});
  // The hint is a plain concatenation of 4-byte addresses: 8 bytes print as two addresses.
  s.params.push_back(SvcParam{SvcIpv4Hint, {10, 0, 0, 1, 10, 0, 0, 2}});
  Message m;
  m.hdr.response = true;
  m.question.push_back({"svc.example.", TypeHTTPS, ClassINET});
  m.answer.push_back(makeHTTPS("svc.example.", 300, s));
  Message back = unpack(pack(m));
  const SVCB* got = back.answer[0].as<SVCB>();
  ASSERT_NE(got, nullptr);
  ASSERT_EQ(got->params.size(), 2u);
  EXPECT_EQ(got->params[1].key, SvcIpv4Hint);
  EXPECT_EQ(got->params[1].valueText(), "10.0.0.1,10.0.0.2");
  EXPECT_EQ(back.answer[0].text(), "svc.example.\t300\tIN\tHTTPS\t1 . alpn=\"h2,h3\" ipv4hint=10.0.0.1,10.0.0.2");
}

TEST(DnsCodec, MalformedSvcbIsAnOverflowError) {
  Message m;
  m.hdr.response = true;
  // Opaque rdata lets the broken value through Pack. It reads as priority 1, root target, key 4,
  // length 6, followed by only 2 bytes, so the decoder must stop before reading 4 bytes that are
  // not there.
  m.answer.push_back(RR{RRHeader{"svc.example.", TypeHTTPS, ClassINET, 1}, Opaque{{0, 1, 0, 0, 4, 0, 6, 1, 2}}});
  Message back;
  auto e = Unpack(pack(m), back);
  ASSERT_TRUE(e);
  EXPECT_NE(e->text.find("overflow unpacking SVCB"), std::string::npos) << e->text;
}

TEST(DnsCodec, UnknownTypesStayOpaqueAndPrintAsRfc3597) {
  Message m;
  m.answer.push_back(RR{RRHeader{"x.example.", 65280, ClassINET, 5}, Opaque{{0xDE, 0xAD}}});
  // TXT is packed from raw bytes here but printed as text after decoding: 5 is the length of the
  // character string and does not appear in the output.
  m.answer.push_back(RR{RRHeader{"x.example.", TypeTXT, ClassINET, 5}, Opaque{{5, 'h', 'e', 'l', 'l', 'o'}}});
  Message back = unpack(pack(m));
  EXPECT_EQ(back.answer[0].text(), "x.example.\t5\tIN\tTYPE65280\t\\# 2 DEAD");
  EXPECT_EQ(back.answer[1].text(), "x.example.\t5\tIN\tTXT\t\"hello\"");
}

TEST(DnsCodec, PresentationTextOfAddressRecords) {
  EXPECT_EQ(makeA("a.example.", 30, {10, 1, 2, 3}).text(), "a.example.\t30\tIN\tA\t10.1.2.3");
  // The remaining array elements are zero, and that run of zeros is what the text form shortens to
  // "::".
  std::array<uint8_t, 16> v6{0x20, 0x01, 0x0d, 0xb8};
  v6[15] = 1;
  EXPECT_EQ(makeAAAA("a.example.", 30, v6).text(), "a.example.\t30\tIN\tAAAA\t2001:db8::1");
  EXPECT_EQ(makeCNAME("a.example.", 30, "b.example.").text(), "a.example.\t30\tIN\tCNAME\tb.example.");
}

TEST(DnsCodec, ExtendedRcodeTravelsInOpt) {
  Message m;
  m.hdr.response = true;
  m.hdr.rcode = 23;  // BADCOOKIE
  Bytes w;
  // The header has only 4 bits for the rcode. 23 is 0x17, so 7 goes in the header and the upper
  // part, 1, needs the OPT record; without one Pack must fail rather than send 7.
  EXPECT_TRUE(Pack(m, w)) << "an extended rcode needs an OPT record";
  m.extra.push_back(makeOPT(1232));
  Message back = unpack(pack(m));
  EXPECT_EQ(back.hdr.rcode, 23);
}

TEST(DnsCodec, EscapedNamesRoundTrip) {
  Message m;
  // An escaped dot belongs to its label, and a backslash with three digits gives one octet in
  // decimal. \032 is a space, which comes back in the shorter form of a backslash and a space,
  // while \255 stays numeric.
  m.question.push_back({"a\\.b.c\\032d.\\255.", TypeA, ClassINET});
  Bytes w = pack(m);
  EXPECT_EQ(w[12], 3);  // "a.b" is one label
  EXPECT_EQ(unpack(w).question[0].name, "a\\.b.c\\ d.\\255.");
}

struct BadInput {
  const char* what;
  Bytes wire;
};

Bytes header(uint16_t qd, uint16_t an = 0) {
  // Bytes 2 and 3 set response, recursion desired and recursion available. Each count is written
  // as its low byte only, so counts must stay below 256.
  return {0, 1, 0x81, 0x80, 0, static_cast<uint8_t>(qd), 0, static_cast<uint8_t>(an), 0, 0, 0, 0};
}
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(DnsCodec, RejectsHostileInput) {
  // One length byte and 63 letters make the longest legal label. Five of them and the root byte
  // come to 321 octets, so the name breaks the total limit while each label is valid.
  Bytes label63(64, 'a');
  label63[0] = 63;
  Bytes longName;
  for (int i = 0; i < 5; ++i) longName.insert(longName.end(), label63.begin(), label63.end());
  longName.push_back(0);
  // Names start at offset 12, right after the header. The forward pointer aims at offset 20, which
  // holds a zero byte, a valid root name, so its direction is what makes it wrong. In the loop
  // case the pointer at 14 goes backwards to 12 and would yield "a." without end.
  std::vector<BadInput> cases = {
      {"short header", {0, 1, 2}},
      {"question past the end", cat(header(1), {3, 'w', 'w'})},
      {"pointer to itself", cat(header(1), {0xC0, 12, 0, 1, 0, 1})},
      {"forward pointer", cat(header(1), {0xC0, 20, 0, 1, 0, 1, 0, 0, 0, 0, 1, 'a', 0})},
      {"pointer loop through a label", cat(header(2), {1, 'a', 0xC0, 12, 0, 1, 0, 1})},
      {"label type 0x40", cat(header(1), {0x41, 0, 0, 1, 0, 1})},
      {"name above 255 octets", cat(header(1), cat(longName, {0, 1, 0, 1}))},
      {"rdlength past the end", cat(header(1, 1), {0, 0, 1, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 9, 1, 2})},
      {"A with 3 bytes", cat(header(1, 1), {0, 0, 1, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 3, 1, 2, 3})},
      {"fewer records than counted", cat(header(1, 2), {0, 0, 1, 0, 1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 4, 1, 2, 3, 4})},
  };
  for (const auto& c : cases) {
    Message m;
    EXPECT_TRUE(Unpack(c.wire, m)) << c.what;
  }
}

TEST(DnsCodec, PackRefusesBadNamesAndMismatchedRdata) {
  Message m;
  m.question.push_back({"a..b.", TypeA, ClassINET});
  Bytes w;
  EXPECT_TRUE(Pack(m, w));
  Message m2;
  // The header type and the rdata type disagree, and Pack must notice rather than write a name as
  // an address.
  m2.answer.push_back(RR{RRHeader{"a.", TypeA, ClassINET, 1}, CNAME{"b."}});
  EXPECT_TRUE(Pack(m2, w));
  Message m3;
  // 64 octets is one more than a label may have.
  m3.question.push_back({std::string(64, 'x') + ".", TypeA, ClassINET});
  EXPECT_TRUE(Pack(m3, w));
}

TEST(DnsCodec, AdmissionRule) {
  struct Case {
    const char* what;
    bool response;
    uint8_t opcode;
    uint16_t qd, an, ns, ar;
    Admission want;
  };
  // Apart from the field under test the counts are acceptable, so each verdict can be traced to
  // one cause. One answer and one authority record are still accepted, as are two additional ones.
  std::vector<Case> cases = {
      {"plain query", false, OpcodeQuery, 1, 0, 0, 0, Admission::Accept},
      {"notify with SOA", false, OpcodeNotify, 1, 1, 0, 0, Admission::Accept},
      {"two additional", false, OpcodeQuery, 1, 0, 1, 2, Admission::Accept},
      {"response", true, OpcodeQuery, 1, 0, 0, 0, Admission::Ignore},
      {"update", false, OpcodeUpdate, 1, 0, 0, 0, Admission::NotImplemented},
      {"status", false, OpcodeStatus, 1, 0, 0, 0, Admission::NotImplemented},
      {"no question", false, OpcodeQuery, 0, 0, 0, 0, Admission::FormatError},
      {"two questions", false, OpcodeQuery, 2, 0, 0, 0, Admission::FormatError},
      {"two answers", false, OpcodeQuery, 1, 2, 0, 0, Admission::FormatError},
      {"two authority", false, OpcodeQuery, 1, 0, 2, 0, Admission::FormatError},
      {"three additional", false, OpcodeQuery, 1, 0, 0, 3, Admission::FormatError},
  };
  for (const auto& c : cases) {
    WireHeader wh;
    wh.hdr.response = c.response;
    wh.hdr.opcode = c.opcode;
    wh.qdcount = c.qd;
    wh.ancount = c.an;
    wh.nscount = c.ns;
    wh.arcount = c.ar;
    EXPECT_EQ(Admit(wh), c.want) << c.what;
  }
  WireHeader wh;
  wh.hdr.id = 77;
  wh.hdr.opcode = OpcodeUpdate;
  // The reply is made from the header alone, without a decoded message, yet must itself decode and
  // keep the id and opcode of the request.
  Message reply = unpack(RejectReply(wh, RcodeNotImplemented));
  EXPECT_EQ(reply.hdr.id, 77);
  EXPECT_TRUE(reply.hdr.response);
  EXPECT_EQ(reply.hdr.rcode, RcodeNotImplemented);
  EXPECT_EQ(reply.hdr.opcode, OpcodeUpdate);
}

TEST(DnsCodec, TsigDetectedAsLastAdditional) {
  Message m;
  // With no additional records there is no last one to look at, and the answer must simply be
  // false.
  EXPECT_FALSE(m.IsTsig());
  m.extra.push_back(RR{RRHeader{"key.", TypeTSIG, 255, 0}, Opaque{{1}}});
  EXPECT_TRUE(m.IsTsig());
}

TEST(DnsCodec, MessageTextLooksLikeDig) {
  Message m = sampleAnswer();
  std::string t = m.text();
  // The id prints in decimal: 0x1234 is 4660.
  EXPECT_NE(t.find(";; opcode: QUERY, status: NOERROR, id: 4660"), std::string::npos) << t;
  EXPECT_NE(t.find(";; flags: qr rd ra; QUERY: 1, ANSWER: 2, AUTHORITY: 1, ADDITIONAL: 1"), std::string::npos) << t;
  EXPECT_NE(t.find("; EDNS: version 0; flags:; udp: 1232"), std::string::npos) << t;
  EXPECT_NE(t.find(";www.Example.com.\tIN\t A"), std::string::npos) << t;
  EXPECT_NE(t.find("edge.example.net.\t60\tIN\tA\t192.0.2.7"), std::string::npos) << t;
}

TEST(DnsCodec, NameHelpers) {
  EXPECT_EQ(Fqdn("example.com"), "example.com.");
  EXPECT_EQ(Fqdn("."), ".");
  // The result is optional, because a name with an empty label has no fully qualified form.
  EXPECT_FALSE(Fqdn("a..b"));
  EXPECT_TRUE(IsFqdn("a."));
  // The final dot is escaped, so it is part of the label and does not end the name.
  EXPECT_FALSE(IsFqdn("a\\."));
  EXPECT_TRUE(NameEqual("WWW.example.COM.", "www.Example.com."));
  EXPECT_FALSE(NameEqual("www.example.com.", "ww.example.com."));
}

}  // namespace

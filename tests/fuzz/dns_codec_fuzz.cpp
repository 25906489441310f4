// Decodes arbitrary bytes; whatever decodes must re-encode (with and without
// compression), and the re-encoded form must decode to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_check.h"

#include "dns/message.h"

namespace {

bool sameHeader(const dns::Header& a, const dns::Header& b) {
  return a.id == b.id && a.response == b.response && a.opcode == b.opcode && a.authoritative == b.authoritative &&
         a.truncated == b.truncated && a.recursionDesired == b.recursionDesired &&
         a.recursionAvailable == b.recursionAvailable && a.zero == b.zero &&
         a.authenticatedData == b.authenticatedData && a.checkingDisabled == b.checkingDisabled && a.rcode == b.rcode;
}

// Names go through dns::NameEqual and rdata through its text form, so records can match without
// identical bytes. An OPT record's TTL field holds the extended RCODE, version and flags instead
// of a lifetime, so it is not compared.
bool sameRR(const dns::RR& a, const dns::RR& b) {
  return a.hdr.type == b.hdr.type && a.hdr.cls == b.hdr.cls && dns::NameEqual(a.hdr.name, b.hdr.name) &&
         a.rdataText() == b.rdataText() && (a.hdr.type == dns::TypeOPT || a.hdr.ttl == b.hdr.ttl);
}

bool sameSection(const std::vector<dns::RR>& a, const std::vector<dns::RR>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!sameRR(a[i], b[i])) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dns::Message m;
  // The header-only calls depend on this result alone, so they run even when the full Unpack below
  // fails.
  if (auto wh = dns::UnpackHeader({data, size})) {
    (void)dns::Admit(*wh);
    (void)dns::RejectReply(*wh, dns::RcodeFormatError);
  }
  // Unpack and Pack return an error, so a true result means failure. Undecodable input is an
  // accepted outcome.
  if (dns::Unpack({data, size}, m)) return 0;
  (void)m.text();
  for (const auto& rr : m.answer) (void)rr.text();
  for (bool compress : {false, true}) {
    m.compress = compress;
    dns::Bytes wire;
    // For an input of at most 4096 bytes, a failed Pack is excused when wire holds more than
    // MaxMsgSize bytes.
    if (dns::Pack(m, wire)) {
      // Only a message too long for the wire may fail to re-encode.
      check(wire.size() > dns::MaxMsgSize || size > 4096);
      continue;
    }
    dns::Message again;
    check(!dns::Unpack(wire, again));
    check(sameHeader(again.hdr, m.hdr));
    // Must come before the loop, which indexes again.question by the size of m.question.
    check(again.question.size() == m.question.size());
    for (size_t i = 0; i < m.question.size(); ++i)
      check(dns::NameEqual(again.question[i].name, m.question[i].name) &&
            again.question[i].qtype == m.question[i].qtype && again.question[i].qclass == m.question[i].qclass);
    check(sameSection(again.answer, m.answer) && sameSection(again.ns, m.ns) && sameSection(again.extra, m.extra));
    // The flag has to match the first Pack, since wire2 is compared with wire byte for byte.
    again.compress = compress;
    dns::Bytes wire2;
    check(!dns::Pack(again, wire2));
    check(wire2 == wire);
  }
  return 0;
}

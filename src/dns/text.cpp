// Presentation text of messages and records, as dig shows them.
#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <cstdio>

#include "dns/message.h"

namespace dns {
namespace {

// Values of 8, 16, 32 and 64 bits all widen to this one unsigned type without loss, so octets,
// record fields and section counts share one decimal formatter.
std::string num(uint64_t v) { return std::to_string(v); }

// Two upper-case digits per byte, high nibble first and with no separators: the bytes 0x0A 0xFF
// give 0AFF, and empty input gives an empty string.
std::string hex(const Bytes& b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 0xF];
  }
  return s;
}

// Each group of three bytes forms a 24-bit value that is cut into four 6-bit indexes into the
// alphabet. A shorter tail is padded with '=' to four characters: the single byte 0x4D becomes
// 0x4D0000, whose top two indexes are 19 and 16, giving TQ==.
std::string base64(const Bytes& b) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  size_t i = 0;
  // Written as an addition because b.size() - 2 would wrap round for inputs shorter than two
  // bytes.
  for (; i + 2 < b.size(); i += 3) {
    uint32_t v = uint32_t(b[i]) << 16 | uint32_t(b[i + 1]) << 8 | b[i + 2];
    s += t[v >> 18 & 63]; s += t[v >> 12 & 63]; s += t[v >> 6 & 63]; s += t[v & 63];
  }
  if (i + 1 == b.size()) {
    uint32_t v = uint32_t(b[i]) << 16;
    s += t[v >> 18 & 63]; s += t[v >> 12 & 63]; s += "==";
  } else if (i + 2 == b.size()) {
    uint32_t v = uint32_t(b[i]) << 16 | uint32_t(b[i + 1]) << 8;
    s += t[v >> 18 & 63]; s += t[v >> 12 & 63]; s += t[v >> 6 & 63]; s += '=';
  }
  return s;
}

// Character-string contents with quotes and backslashes escaped, other
// unprintable bytes as \DDD.
std::string escaped(const uint8_t* p, size_t n, bool escapeComma) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = p[i];
    // A comma needs escaping only where the caller joins several values with commas, as the ALPN
    // list does; elsewhere it stands for itself.
    if (c == '"' || c == '\\' || (escapeComma && c == ',')) {
      s += '\\';
      s += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      // The escape is a backslash and three decimal digits, not octal, so byte 0x0A becomes \010.
      // With the terminator that takes five characters.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03u", c);
      s += buf;
    } else {
      s += static_cast<char>(c);
    }
  }
  return s;
}

// A key without a name here still prints in a form that keeps its number, such as key65280.
std::string svcKeyText(uint16_t key) {
  switch (key) {
    case SvcMandatory: return "mandatory";
    case SvcAlpn: return "alpn";
    case SvcNoDefaultAlpn: return "no-default-alpn";
    case SvcPort: return "port";
    case SvcIpv4Hint: return "ipv4hint";
    case SvcEch: return "ech";
    case SvcIpv6Hint: return "ipv6hint";
    default: return "key" + num(key);
  }
}

// The generic form for data without a decoder: a marker, the byte count, then the hex. Two bytes
// 0xAB 0xCD give \# 2 ABCD; no bytes give \# 0 without a trailing space.
std::string rfc3597(const Bytes& b) {
  std::string s = "\\# " + num(b.size());
  if (!b.empty()) s += " " + hex(b);
  return s;
}

// The data is a run of strings, each led by a length byte, and each is printed in its own quotes
// with a space between. A zero length gives an empty pair of quotes, and empty data gives empty
// text.
std::string txtText(const Bytes& b) {
  std::string s;
  size_t i = 0;
  while (i < b.size()) {
    size_t n = b[i];
    // Since i is below the size, the subtraction cannot wrap. A length of 5 at the start of 4
    // bytes is more than the 3 left, so the strings gathered so far are dropped and the whole data
    // is shown in generic form.
    if (n > b.size() - i - 1) return rfc3597(b);
    if (!s.empty()) s += ' ';
    s += '"' + escaped(b.data() + i + 1, n, false) + '"';
    i += n + 1;
  }
  return s;
}

}  // namespace

std::string ipv4Text(std::span<const uint8_t, 4> a) {
  return num(a[0]) + "." + num(a[1]) + "." + num(a[2]) + "." + num(a[3]);
}

std::string ipv6Text(std::span<const uint8_t, 16> a) {
  // INET6_ADDRSTRLEN covers the longest textual IPv6 address and its terminator.
  char buf[INET6_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET6, a.data(), buf, sizeof buf)) return "::";
  return buf;
}

std::string typeText(uint16_t type) {
  switch (type) {
    case TypeA: return "A";
    case TypeNS: return "NS";
    case TypeCNAME: return "CNAME";
    case TypeSOA: return "SOA";
    case TypePTR: return "PTR";
    case TypeMX: return "MX";
    case TypeTXT: return "TXT";
    case TypeAAAA: return "AAAA";
    case TypeSRV: return "SRV";
    case TypeDNAME: return "DNAME";
    case TypeOPT: return "OPT";
    case TypeSVCB: return "SVCB";
    case TypeHTTPS: return "HTTPS";
    case TypeTSIG: return "TSIG";
    case TypeANY: return "ANY";
    default: return "TYPE" + num(type);
  }
}

std::string classText(uint16_t cls) {
  switch (cls) {
    case ClassINET: return "IN";
    case 3: return "CH";
    case 4: return "HS";
    case 254: return "NONE";
    case 255: return "ANY";
    default: return "CLASS" + num(cls);
  }
}

// Codes above 15 do not fit the four-bit field of the DNS header, which is why the parameter is
// wider than that.
std::string rcodeText(uint16_t rcode) {
  switch (rcode) {
    case 0: return "NOERROR";
    case 1: return "FORMERR";
    case 2: return "SERVFAIL";
    case 3: return "NXDOMAIN";
    case 4: return "NOTIMP";
    case 5: return "REFUSED";
    case 6: return "YXDOMAIN";
    case 7: return "YXRRSET";
    case 8: return "NXRRSET";
    case 9: return "NOTAUTH";
    case 10: return "NOTZONE";
    case 16: return "BADSIG";
    case 17: return "BADKEY";
    case 18: return "BADTIME";
    case 19: return "BADMODE";
    case 20: return "BADNAME";
    case 21: return "BADALG";
    case 22: return "BADTRUNC";
    case 23: return "BADCOOKIE";
    default: return "RCODE" + num(rcode);
  }
}

std::string opcodeText(uint8_t opcode) {
  switch (opcode) {
    case OpcodeQuery: return "QUERY";
    case OpcodeIQuery: return "IQUERY";
    case OpcodeStatus: return "STATUS";
    case OpcodeNotify: return "NOTIFY";
    case OpcodeUpdate: return "UPDATE";
    default: return "OPCODE" + num(opcode);
  }
}

// Each key has its own layout. A value that does not fit the layout breaks out of the switch to
// the escaped form at the end, so malformed bytes are still shown.
std::string SvcParam::valueText() const {
  const Bytes& v = value;
  switch (key) {
    case SvcMandatory: {
      if (v.size() % 2) break;
      std::string s;
      for (size_t i = 0; i < v.size(); i += 2) {
        if (i) s += ',';
        // Keys are stored high byte first: 0x00 0x01 is key 1.
        s += svcKeyText(static_cast<uint16_t>(v[i] << 8 | v[i + 1]));
      }
      return s;
    }
    case SvcAlpn: {
      std::string s;
      size_t i = 0;
      // A break inside the loop leaves only the loop, not the switch, so this flag carries the
      // failure out to the fallback.
      bool ok = true;
      while (i < v.size()) {
        size_t n = v[i];
        // An empty protocol id is refused as well as one that runs past the end. Valid input such
        // as 2 h2 8 http/1.1 gives h2,http/1.1.
        if (n == 0 || n > v.size() - i - 1) { ok = false; break; }
        if (!s.empty()) s += ',';
        s += escaped(v.data() + i + 1, n, true);
        i += n + 1;
      }
      if (ok) return s;
      break;
    }
    case SvcNoDefaultAlpn:
      if (v.empty()) return "";
      break;
    case SvcPort:
      // High byte first again: 0x01 0xBB is port 443.
      if (v.size() == 2) return num(uint16_t(v[0] << 8 | v[1]));
      break;
    case SvcIpv4Hint: {
      // The length check also guarantees that every fixed-size span built below covers four
      // existing bytes.
      if (v.empty() || v.size() % 4) break;
      std::string s;
      for (size_t i = 0; i < v.size(); i += 4) {
        if (i) s += ',';
        s += ipv4Text(std::span<const uint8_t, 4>(v.data() + i, 4));
      }
      return s;
    }
    case SvcEch:
      return base64(v);
    case SvcIpv6Hint: {
      if (v.empty() || v.size() % 16) break;
      std::string s;
      for (size_t i = 0; i < v.size(); i += 16) {
        if (i) s += ',';
        s += ipv6Text(std::span<const uint8_t, 16>(v.data() + i, 16));
      }
      return s;
    }
    default:
      break;
  }
  return escaped(v.data(), v.size(), false);
}

// as<T>() yields null unless the record holds that kind of data, so the first match picks the
// format. TXT data arrives here undecoded as Opaque and is split into strings at this point; other
// opaque types get the generic form.
std::string RR::rdataText() const {
  if (auto* o = as<Opaque>()) {
    if (hdr.type == TypeTXT) return txtText(o->data);
    return rfc3597(o->data);
  }
  if (auto* a = as<A>()) return ipv4Text(a->addr);
  if (auto* a = as<AAAA>()) return ipv6Text(a->addr);
  if (auto* c = as<CNAME>()) return c->target;
  if (auto* c = as<NS>()) return c->host;
  if (auto* c = as<PTR>()) return c->ptr;
  if (auto* c = as<DNAME>()) return c->target;
  if (auto* m = as<MX>()) return num(m->preference) + " " + m->host;
  if (auto* s = as<SRV>()) return num(s->priority) + " " + num(s->weight) + " " + num(s->port) + " " + s->target;
  if (auto* s = as<SOA>())
    return s->ns + " " + s->mbox + " " + num(s->serial) + " " + num(s->refresh) + " " + num(s->retry) + " " +
           num(s->expire) + " " + num(s->minttl);
  if (auto* s = as<SVCB>()) {
    std::string t = num(s->priority) + " " + s->target;
    for (const auto& p : s->params) {
      t += " " + svcKeyText(p.key);
      // This key is a bare flag: without a value it is printed by name alone, with no equals sign.
      if (p.key == SvcNoDefaultAlpn && p.value.empty()) continue;
      // ALPN and keys past the last named one can hold arbitrary bytes, so they are quoted;
      // valueText() has already escaped inner quotes. A typical result is alpn="h2,h3" port=443.
      bool quote = p.key == SvcAlpn || p.key > SvcIpv6Hint;
      t += quote ? "=\"" + p.valueText() + "\"" : "=" + p.valueText();
    }
    return t;
  }
  if (auto* o = as<OPT>()) {
    std::string t;
    for (const auto& opt : o->options) t += "; OPT=" + num(opt.code) + ": " + hex(opt.data) + "\n";
    return t;
  }
  return "";
}

std::string RR::text() const {
  // An OPT record reuses the fixed fields: the class holds the UDP payload size, bits 16 to 23 of
  // the TTL the EDNS version, and bit 15 the DO flag. A TTL of 0x8000 therefore prints version 0
  // with do.
  if (hdr.type == TypeOPT) {
    std::string t = "\n;; OPT PSEUDOSECTION:\n; EDNS: version " + num(hdr.ttl >> 16 & 0xFF) + "; flags:";
    if (hdr.ttl & 0x8000) t += " do";
    t += "; udp: " + num(hdr.cls);
    if (auto* o = as<OPT>())
      for (const auto& opt : o->options) t += "\n; OPT=" + num(opt.code) + ": " + hex(opt.data);
    return t;
  }
  return hdr.name + "\t" + num(hdr.ttl) + "\t" + classText(hdr.cls) + "\t" + typeText(hdr.type) + "\t" +
         rdataText();
}

std::string Question::text() const { return ";" + name + "\t" + classText(qclass) + "\t " + typeText(qtype); }

std::string Message::text() const {
  std::string t = ";; opcode: " + opcodeText(hdr.opcode) + ", status: " + rcodeText(hdr.rcode) +
                  ", id: " + num(hdr.id) + "\n;; flags:";
  if (hdr.response) t += " qr";
  if (hdr.authoritative) t += " aa";
  if (hdr.truncated) t += " tc";
  if (hdr.recursionDesired) t += " rd";
  if (hdr.recursionAvailable) t += " ra";
  if (hdr.zero) t += " z";
  if (hdr.authenticatedData) t += " ad";
  if (hdr.checkingDisabled) t += " cd";
  // The ADDITIONAL count includes OPT records, although they are printed apart from that section.
  t += "; QUERY: " + num(question.size()) + ", ANSWER: " + num(answer.size()) + ", AUTHORITY: " +
       num(ns.size()) + ", ADDITIONAL: " + num(extra.size()) + "\n";
  // OPT records come before the question, and the section printer below skips them so that they do
  // not appear twice.
  for (const auto& rr : extra)
    if (rr.hdr.type == TypeOPT) t += rr.text() + "\n";
  if (!question.empty()) {
    t += "\n;; QUESTION SECTION:\n";
    for (const auto& q : question) t += q.text() + "\n";
  }
  auto section = [&](const char* title, const std::vector<RR>& rrs) {
    if (rrs.empty()) return;
    t += std::string("\n;; ") + title + " SECTION:\n";
    for (const auto& rr : rrs)
      if (rr.hdr.type != TypeOPT) t += rr.text() + "\n";
  };
  section("ANSWER", answer);
  section("AUTHORITY", ns);
  // The section printer tests only for an empty list, so an additional section holding nothing but
  // OPT would leave a bare heading.
  bool nonOpt = false;
  for (const auto& rr : extra) nonOpt = nonOpt || rr.hdr.type != TypeOPT;
  if (nonOpt) section("ADDITIONAL", extra);
  return t;
}

}  // namespace dns

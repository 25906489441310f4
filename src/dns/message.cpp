/*
 * Turns DNS messages into wire bytes and back, and normalises and compares the domain names in
 * them. Pack drives one Writer through header, questions and the three record sections; Unpack
 * drives one Reader in the same order, so the field order of the two paths must stay matched.
 * Names cross between escaped text and raw labels: parseName serves the Writer and the name
 * helpers, appendLabelText serves the Reader and labelsText. The Writer's suffix table and the
 * Reader's offset live for one message only. The first CodecError ends the work and is returned.
 * Admit and RejectReply need only the header, so a message can be refused before its records are
 * decoded.
 */
#include "dns/message.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <unordered_map>

namespace dns {
namespace {

// Counts the length byte before each label and the closing zero byte: "example.com." takes 8 + 4 +
// 1 = 13.
constexpr size_t kMaxNameWire = 255;
// A length byte has six bits for the length; its top two bits tell a label (00) from a compression
// pointer (11).
constexpr size_t kMaxLabel = 63;
constexpr int kMaxPointers = 126;  // more than any legal name can need

// ---- names -----------------------------------------------------------------

bool needsEscape(uint8_t b) {
  switch (b) {
    case '.': case ' ': case '\'': case '@': case ';': case '(': case ')': case '"': case '\\': case '$':
      return true;
    default:
      return false;
  }
}

// Escapes one raw label so that parseName gives back the same bytes. Control bytes and those from
// 0x7f up become three decimal digits (7 gives \007, 200 gives \200); a dot inside a label becomes
// \. and so can't be taken for a separator.
void appendLabelText(std::string& out, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = p[i];
    // Space is left out here so that it reaches needsEscape and is written as a backslash and a
    // space, not as \032.
    if (b < 0x21 && b != ' ') {
      char buf[5] = {'\\', static_cast<char>('0' + b / 100), static_cast<char>('0' + b / 10 % 10),
                     static_cast<char>('0' + b % 10), 0};
      out += buf;
    } else if (b >= 0x7f) {
      char buf[5] = {'\\', static_cast<char>('0' + b / 100), static_cast<char>('0' + b / 10 % 10),
                     static_cast<char>('0' + b % 10), 0};
      out += buf;
    } else if (needsEscape(b)) {
      out += '\\';
      out += static_cast<char>(b);
    } else {
      out += static_cast<char>(b);
    }
  }
}

// Presentation name -> labels (raw bytes). Nothing on a malformed name.
std::optional<std::vector<std::string>> parseName(std::string_view s) {
  // The root name yields an empty list, which is a valid result and differs from nullopt. Escapes
  // are decoded before the limits are checked, so \065 counts as one byte.
  std::vector<std::string> labels;
  if (s.empty() || s == ".") return labels;
  std::string cur;
  // Starts at 1 for the closing zero byte.
  size_t wire = 1;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\') {
      if (i + 1 >= s.size()) return std::nullopt;
      // All three digits must lie inside the text: with the backslash at index i the last digit is
      // at i + 3. Any other escaped character stands for itself.
      if (i + 3 < s.size() + 0 && std::isdigit(static_cast<unsigned char>(s[i + 1])) &&
          std::isdigit(static_cast<unsigned char>(s[i + 2])) && std::isdigit(static_cast<unsigned char>(s[i + 3]))) {
        int v = (s[i + 1] - '0') * 100 + (s[i + 2] - '0') * 10 + (s[i + 3] - '0');
        if (v > 255) return std::nullopt;
        cur += static_cast<char>(v);
        i += 3;
      } else if (i + 3 == s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])) &&
                 std::isdigit(static_cast<unsigned char>(s[i + 2]))) {
        return std::nullopt;  // truncated \DDD
      } else {
        cur += s[i + 1];
        i += 1;
      }
    } else if (c == '.') {
      // Refuses a leading dot and two dots in a row; on the wire an empty label would end the name
      // early.
      if (cur.empty()) return std::nullopt;  // empty label
      if (cur.size() > kMaxLabel) return std::nullopt;
      wire += cur.size() + 1;
      labels.push_back(std::move(cur));
      // A moved-from string has no guaranteed content, so it is cleared before the next label is
      // collected.
      cur.clear();
    } else {
      cur += c;
    }
  }
  // The last label may lack its dot, so "example.com" and "example.com." give the same labels.
  if (!cur.empty()) {
    if (cur.size() > kMaxLabel) return std::nullopt;
    wire += cur.size() + 1;
    labels.push_back(std::move(cur));
  }
  if (wire > kMaxNameWire) return std::nullopt;
  return labels;
}

// Text of the labels from index `from` on, always with a final dot; "." when none are left. The
// same label bytes always give the same text, which lets Writer::name use it as a table key.
std::string labelsText(const std::vector<std::string>& labels, size_t from) {
  if (from >= labels.size()) return ".";
  std::string out;
  for (size_t i = from; i < labels.size(); ++i) {
    appendLabelText(out, reinterpret_cast<const uint8_t*>(labels[i].data()), labels[i].size());
    out += '.';
  }
  return out;
}

// ---- writer ----------------------------------------------------------------

class Writer {
 public:
  // Keeps a reference to `out`, which must outlive the writer. Pointer offsets are taken from the
  // buffer's size, so the message has to begin at index 0; Pack clears the buffer first for that
  // reason.
  Writer(Bytes& out, bool compress) : out_(out), compress_(compress) {}

  void u8(uint8_t v) { out_.push_back(v); }
  void u16(uint16_t v) {
    out_.push_back(static_cast<uint8_t>(v >> 8));
    out_.push_back(static_cast<uint8_t>(v));
  }
  void u32(uint32_t v) {
    u16(static_cast<uint16_t>(v >> 16));
    u16(static_cast<uint16_t>(v));
  }
  void bytes(const void* p, size_t n) {
    auto* b = static_cast<const uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }
  size_t size() const { return out_.size(); }
  // Overwrites two bytes already written, high byte first; `at + 1` must be below size().
  void patch16(size_t at, uint16_t v) {
    out_[at] = static_cast<uint8_t>(v >> 8);
    out_[at + 1] = static_cast<uint8_t>(v);
  }

  // `compressible`: this name may use and offer pointers.
  std::optional<CodecError> name(std::string_view text, bool compressible) {
    // The whole name is checked before its first byte is written, so a bad name adds nothing to
    // the buffer.
    auto labels = parseName(text);
    if (!labels) return CodecError{"bad domain name: " + std::string(text)};
    bool useTable = compress_ && compressible;
    for (size_t i = 0; i < labels->size(); ++i) {
      std::string key;
      if (useTable) {
        key = labelsText(*labels, i);
        auto it = table_.find(key);
        if (it != table_.end()) {
          u16(static_cast<uint16_t>(0xC000 | it->second));
          return std::nullopt;
        }
        // The offset is that of the length byte about to be written. A pointer holds 14 bits, so
        // suffixes further on are written in full but not offered as targets.
        if (size() < 0x3FFF) table_.emplace(std::move(key), static_cast<uint16_t>(size()));
      }
      const std::string& l = (*labels)[i];
      u8(static_cast<uint8_t>(l.size()));
      bytes(l.data(), l.size());
    }
    // The zero byte ends a name that met no known suffix; the root name consists of this byte
    // alone. A name ended by a pointer returns earlier and must not have it.
    u8(0);
    return std::nullopt;
  }

 private:
  Bytes& out_;
  bool compress_;
  std::unordered_map<std::string, uint16_t> table_;
};

std::optional<CodecError> packRData(Writer& w, const RR& rr) {
  auto mismatch = [&]() -> std::optional<CodecError> {
    return CodecError{"rdata does not match type " + typeText(rr.hdr.type)};
  };
  // Opaque rdata stands for any type; typed rdata must match its type.
  if (auto* o = rr.as<Opaque>()) {
    w.bytes(o->data.data(), o->data.size());
    return std::nullopt;
  }
  switch (rr.hdr.type) {
    case TypeA:
      if (auto* a = rr.as<A>()) { w.bytes(a->addr.data(), 4); return std::nullopt; }
      return mismatch();
    case TypeAAAA:
      if (auto* a = rr.as<AAAA>()) { w.bytes(a->addr.data(), 16); return std::nullopt; }
      return mismatch();
    case TypeCNAME:
      if (auto* c = rr.as<CNAME>()) return w.name(c->target, true);
      return mismatch();
    case TypeNS:
      if (auto* c = rr.as<NS>()) return w.name(c->host, true);
      return mismatch();
    case TypePTR:
      if (auto* c = rr.as<PTR>()) return w.name(c->ptr, true);
      return mismatch();
    case TypeDNAME:
      // Written in full and kept out of the suffix table, as are the SRV and SVCB targets:
      // receivers need not expand pointers in the rdata of these types.
      if (auto* c = rr.as<DNAME>()) return w.name(c->target, false);
      return mismatch();
    case TypeMX:
      if (auto* m = rr.as<MX>()) { w.u16(m->preference); return w.name(m->host, true); }
      return mismatch();
    case TypeSRV:
      if (auto* s = rr.as<SRV>()) {
        w.u16(s->priority); w.u16(s->weight); w.u16(s->port);
        return w.name(s->target, false);
      }
      return mismatch();
    case TypeSOA:
      if (auto* s = rr.as<SOA>()) {
        if (auto e = w.name(s->ns, true)) return e;
        if (auto e = w.name(s->mbox, true)) return e;
        w.u32(s->serial); w.u32(s->refresh); w.u32(s->retry); w.u32(s->expire); w.u32(s->minttl);
        return std::nullopt;
      }
      return mismatch();
    case TypeOPT:
      if (auto* o = rr.as<OPT>()) {
        for (const auto& opt : o->options) {
          // The length travels in 16 bits; without this check the cast below would cut it and the
          // reader would lose its place in the options.
          if (opt.data.size() > 0xFFFF) return CodecError{"edns0 option too long"};
          w.u16(opt.code); w.u16(static_cast<uint16_t>(opt.data.size()));
          w.bytes(opt.data.data(), opt.data.size());
        }
        return std::nullopt;
      }
      return mismatch();
    case TypeSVCB:
    case TypeHTTPS:
      if (auto* s = rr.as<SVCB>()) {
        w.u16(s->priority);
        if (auto e = w.name(s->target, false)) return e;
        for (const auto& p : s->params) {
          if (p.value.size() > 0xFFFF) return CodecError{"svcb value too long"};
          w.u16(p.key); w.u16(static_cast<uint16_t>(p.value.size()));
          w.bytes(p.value.data(), p.value.size());
        }
        return std::nullopt;
      }
      return mismatch();
    default:
      return mismatch();
  }
}

// `extRcode` is used for OPT records only and replaces the top byte of their TTL field.
std::optional<CodecError> packRR(Writer& w, const RR& rr, uint16_t extRcode) {
  if (auto e = w.name(rr.hdr.name, true)) return e;
  w.u16(rr.hdr.type);
  w.u16(rr.hdr.cls);
  uint32_t ttl = rr.hdr.ttl;
  // The lower 24 bits, the EDNS version and flags, stay as the record has them.
  if (rr.hdr.type == TypeOPT) ttl = (ttl & 0x00FFFFFFu) | (uint32_t(extRcode) << 24);
  w.u32(ttl);
  size_t lenAt = w.size();
  // The rdata length is known only once names are compressed, so a zero holds its place and is
  // patched below. The length excludes these two bytes, hence the - 2.
  w.u16(0);
  if (auto e = packRData(w, rr)) return e;
  size_t len = w.size() - lenAt - 2;
  if (len > 0xFFFF) return CodecError{"rdata too long"};
  w.patch16(lenAt, static_cast<uint16_t>(len));
  return std::nullopt;
}

// ---- reader ----------------------------------------------------------------

class Reader {
 public:
  // Keeps a view, not a copy: the bytes must outlive the reader.
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}
  size_t off = 0;
  size_t size() const { return b_.size(); }
  // Compares with the bytes left instead of adding `n` to `off`, so a large `n` can't wrap round.
  // The read methods leave `off` and their output alone when this fails.
  bool has(size_t n) const { return off <= b_.size() && n <= b_.size() - off; }

  bool u8(uint8_t& v) {
    if (!has(1)) return false;
    v = b_[off++];
    return true;
  }
  bool u16(uint16_t& v) {
    if (!has(2)) return false;
    v = static_cast<uint16_t>(b_[off] << 8 | b_[off + 1]);
    off += 2;
    return true;
  }
  bool u32(uint32_t& v) {
    if (!has(4)) return false;
    v = uint32_t(b_[off]) << 24 | uint32_t(b_[off + 1]) << 16 | uint32_t(b_[off + 2]) << 8 | b_[off + 3];
    off += 4;
    return true;
  }
  bool bytes(size_t n, Bytes& out) {
    if (!has(n)) return false;
    out.assign(b_.begin() + off, b_.begin() + off + n);
    off += n;
    return true;
  }
  bool raw(size_t n, uint8_t* out) {
    if (!has(n)) return false;
    std::memcpy(out, b_.data() + off, n);
    off += n;
    return true;
  }

  // Reads a name that ends before `limit`; pointers are followed only when
  // `allowPointers`.
  std::optional<CodecError> name(std::string& out, size_t limit, bool allowPointers) {
    out.clear();
    size_t pos = off;
    // Counts the name as it would be without compression, so pointers can't be used to build a
    // name above 255 bytes.
    size_t wireLen = 1;
    int pointers = 0;
    bool jumped = false;
    // `limit` keeps the part of the name that stands in place inside its rdata. After a jump the
    // name continues elsewhere in the message, so from then on only the message's end counts.
    size_t end = std::min(limit, b_.size());
    while (true) {
      if (pos >= (jumped ? b_.size() : end)) return CodecError{"overflow unpacking domain name"};
      uint8_t c = b_[pos];
      if (c == 0) {
        ++pos;
        break;
      }
      switch (c & 0xC0) {
        case 0x00: {
          size_t n = c;
          size_t lim = jumped ? b_.size() : end;
          if (pos + 1 > lim || n > lim - pos - 1) return CodecError{"overflow unpacking domain name"};
          wireLen += n + 1;
          if (wireLen > kMaxNameWire) return CodecError{"domain name exceeded 255 wire-format octets"};
          appendLabelText(out, b_.data() + pos + 1, n);
          out += '.';
          pos += n + 1;
          break;
        }
        case 0xC0: {
          if (!allowPointers) return CodecError{"compression pointer not allowed here"};
          size_t lim = jumped ? b_.size() : end;
          if (pos + 2 > lim) return CodecError{"overflow unpacking domain name"};
          // The offset is the low six bits of this byte followed by the next byte: C0 0C means 12.
          size_t target = size_t(c & 0x3F) << 8 | b_[pos + 1];
          // Backwards only, and bounded: no loops.
          if (target >= pos) return CodecError{"forward compression pointer"};
          // This count is needed besides the backward check. A label "a" at offset 12 followed at
          // 14 by a pointer to 12 passes that check each time round; the 127th pointer ends it.
          if (++pointers > kMaxPointers) return CodecError{"too many compression pointers"};
          // Reading goes on behind the first pointer, wherever the name itself ends; later
          // pointers must not move `off` again.
          if (!jumped) off = pos + 2;
          jumped = true;
          pos = target;
          break;
        }
        default:
          return CodecError{"bad label type"};
      }
    }
    if (!jumped) off = pos;
    if (out.empty()) out = ".";
    return std::nullopt;
  }

 private:
  std::span<const uint8_t> b_;
};

std::optional<CodecError> unpackRData(Reader& r, RR& rr, uint16_t rdlen) {
  // unpackRR has already checked that `rdlen` bytes are there, so `end` lies within the message.
  size_t end = r.off + rdlen;
  auto overflow = [&](std::string_view t) { return CodecError{"overflow unpacking " + std::string(t)}; };
  // For types that end in a name or a fixed field: the decoded fields must fill the rdata exactly.
  // An rdlen of 5 with a name that takes 3 bytes is refused.
  auto done = [&](std::string_view t) -> std::optional<CodecError> {
    if (r.off != end) return CodecError{"bad rdata length for " + std::string(t)};
    return std::nullopt;
  };
  if (rdlen == 0 && rr.hdr.type != TypeOPT) {
    // Empty rdata (dynamic update prerequisites and the like): keep opaque.
    rr.data = Opaque{};
    return std::nullopt;
  }
  switch (rr.hdr.type) {
    case TypeA: {
      A a;
      if (rdlen != 4 || !r.raw(4, a.addr.data())) return overflow("a");
      rr.data = a;
      return std::nullopt;
    }
    case TypeAAAA: {
      AAAA a;
      if (rdlen != 16 || !r.raw(16, a.addr.data())) return overflow("aaaa");
      rr.data = a;
      return std::nullopt;
    }
    case TypeCNAME: {
      CNAME c;
      if (auto e = r.name(c.target, end, true)) return e;
      rr.data = std::move(c);
      return done("cname");
    }
    case TypeNS: {
      NS c;
      if (auto e = r.name(c.host, end, true)) return e;
      rr.data = std::move(c);
      return done("ns");
    }
    case TypePTR: {
      PTR c;
      if (auto e = r.name(c.ptr, end, true)) return e;
      rr.data = std::move(c);
      return done("ptr");
    }
    case TypeDNAME: {
      DNAME c;
      // Pointers are accepted here although packRData writes this name in full, so re-encoding can
      // give longer rdata. SRV below does the same.
      if (auto e = r.name(c.target, end, true)) return e;
      rr.data = std::move(c);
      return done("dname");
    }
    case TypeMX: {
      MX m;
      if (!r.has(2) || rdlen < 2 || !r.u16(m.preference)) return overflow("mx");
      if (auto e = r.name(m.host, end, true)) return e;
      rr.data = std::move(m);
      return done("mx");
    }
    case TypeSRV: {
      SRV s;
      if (rdlen < 6 || !r.u16(s.priority) || !r.u16(s.weight) || !r.u16(s.port)) return overflow("srv");
      if (auto e = r.name(s.target, end, true)) return e;
      rr.data = std::move(s);
      return done("srv");
    }
    case TypeSOA: {
      SOA s;
      if (auto e = r.name(s.ns, end, true)) return e;
      if (auto e = r.name(s.mbox, end, true)) return e;
      // Five 32-bit numbers take 20 bytes, which is why the results of the reads below need no
      // test.
      if (r.off > end || end - r.off < 20) return overflow("soa");
      r.u32(s.serial); r.u32(s.refresh); r.u32(s.retry); r.u32(s.expire); r.u32(s.minttl);
      rr.data = std::move(s);
      return done("soa");
    }
    case TypeOPT: {
      OPT o;
      while (r.off < end) {
        EdnsOption opt;
        uint16_t len = 0;
        // An option starts with a 16-bit code and a 16-bit length. Both checks use the end of the
        // rdata, so an option can't reach into the next record.
        if (end - r.off < 4) return overflow("opt");
        r.u16(opt.code);
        r.u16(len);
        if (end - r.off < len) return overflow("opt");
        r.bytes(len, opt.data);
        o.options.push_back(std::move(opt));
      }
      rr.data = std::move(o);
      return std::nullopt;
    }
    case TypeSVCB:
    case TypeHTTPS: {
      SVCB s;
      // The least possible size is the two-byte priority plus one byte for a root target.
      if (rdlen < 3 || !r.u16(s.priority)) return overflow("SVCB");
      if (auto e = r.name(s.target, end, false)) return CodecError{"overflow unpacking SVCB: " + e->text};
      while (r.off < end) {
        SvcParam p;
        uint16_t len = 0;
        if (end - r.off < 4) return overflow("SVCB");
        r.u16(p.key);
        r.u16(len);
        if (end - r.off < len) return overflow("SVCB");
        r.bytes(len, p.value);
        // Address hints must hold at least one whole address: 8 bytes are two IPv4 addresses, 6
        // bytes are refused. Values of other keys are kept as they came.
        if ((p.key == SvcIpv4Hint && (p.value.empty() || p.value.size() % 4 != 0)) ||
            (p.key == SvcIpv6Hint && (p.value.empty() || p.value.size() % 16 != 0)) ||
            (p.key == SvcPort && p.value.size() != 2))
          return overflow("SVCB");
        s.params.push_back(std::move(p));
      }
      rr.data = std::move(s);
      return std::nullopt;
    }
    default: {
      // The bytes are copied as they stand, so a name inside them is neither checked nor expanded.
      Opaque o;
      if (!r.bytes(rdlen, o.data)) return overflow("rdata");
      rr.data = std::move(o);
      return std::nullopt;
    }
  }
}

std::optional<CodecError> unpackRR(Reader& r, RR& rr) {
  if (auto e = r.name(rr.hdr.name, r.size(), true)) return e;
  uint16_t rdlen = 0;
  if (!r.u16(rr.hdr.type) || !r.u16(rr.hdr.cls) || !r.u32(rr.hdr.ttl) || !r.u16(rdlen))
    return CodecError{"overflow unpacking rr header"};
  // Must come before unpackRData, which relies on it for its `end`.
  if (!r.has(rdlen)) return CodecError{"overflow unpacking rdata"};
  size_t end = r.off + rdlen;
  if (auto e = unpackRData(r, rr, rdlen)) {
    r.off = end;
    return e;
  }
  r.off = end;
  return std::nullopt;
}

// Carries only the low four bits of rcode; Pack puts the others into the OPT record.
uint16_t flagsOf(const Header& h) {
  uint16_t f = 0;
  if (h.response) f |= 0x8000;
  f |= uint16_t(h.opcode & 0xF) << 11;
  if (h.authoritative) f |= 0x0400;
  if (h.truncated) f |= 0x0200;
  if (h.recursionDesired) f |= 0x0100;
  if (h.recursionAvailable) f |= 0x0080;
  if (h.zero) f |= 0x0040;
  if (h.authenticatedData) f |= 0x0020;
  if (h.checkingDisabled) f |= 0x0010;
  f |= h.rcode & 0xF;
  return f;
}

Header headerOf(uint16_t id, uint16_t f) {
  Header h;
  h.id = id;
  h.response = f & 0x8000;
  h.opcode = static_cast<uint8_t>(f >> 11 & 0xF);
  h.authoritative = f & 0x0400;
  h.truncated = f & 0x0200;
  h.recursionDesired = f & 0x0100;
  h.recursionAvailable = f & 0x0080;
  h.zero = f & 0x0040;
  h.authenticatedData = f & 0x0020;
  h.checkingDisabled = f & 0x0010;
  // Only the low four bits; Unpack adds the upper eight once it has seen the OPT record.
  h.rcode = f & 0xF;
  return h;
}

}  // namespace

// ---- message ---------------------------------------------------------------

RR* Message::IsEdns0() {
  for (auto& rr : extra)
    if (rr.hdr.type == TypeOPT) return &rr;
  return nullptr;
}
const RR* Message::IsEdns0() const { return const_cast<Message*>(this)->IsEdns0(); }

// Looks at the last record only, since a TSIG record has to close the additional section.
bool Message::IsTsig() const { return !extra.empty() && extra.back().hdr.type == TypeTSIG; }

Message& Message::SetQuestion(std::string name, uint16_t qtype) {
  // Only this flag, the question and `wire` change; id, opcode and the record sections keep what
  // they held.
  hdr.recursionDesired = true;
  question.assign(1, Question{std::move(name), qtype, ClassINET});
  wire.reset();
  return *this;
}

// `request` must be another message than this one, because the header is reset before the
// request's is read. `compress` keeps its value.
Message& Message::SetReply(const Message& request, uint16_t rcode) {
  hdr = Header{};
  hdr.id = request.hdr.id;
  hdr.response = true;
  hdr.opcode = request.hdr.opcode;
  if (hdr.opcode == OpcodeQuery) {
    hdr.recursionDesired = request.hdr.recursionDesired;
    hdr.checkingDisabled = request.hdr.checkingDisabled;
  }
  hdr.rcode = rcode;
  question.clear();
  if (!request.question.empty()) question.push_back(request.question.front());
  answer.clear();
  ns.clear();
  // The request's OPT record is not carried over. An rcode above 15 needs one added before Pack
  // accepts the reply.
  extra.clear();
  wire.reset();
  return *this;
}

// On failure `out` may hold part of a message and must not be sent.
std::optional<CodecError> Pack(const Message& m, Bytes& out) {
  out.clear();
  out.reserve(512);
  if (m.question.size() > 0xFFFF || m.answer.size() > 0xFFFF || m.ns.size() > 0xFFFF || m.extra.size() > 0xFFFF)
    return CodecError{"too many records"};
  const RR* opt = m.IsEdns0();
  if (m.hdr.rcode > 0xFFF) return CodecError{"rcode out of range"};
  if (m.hdr.rcode > 0xF && !opt) return CodecError{"extended rcode needs an OPT record"};
  // Rcode 16 is 0x10: the header gets 0 and the OPT record gets 1. Unpack rebuilds it as 0 | 1 <<
  // 4.
  uint16_t extRcode = static_cast<uint16_t>(m.hdr.rcode >> 4);
  Writer w(out, m.compress);
  w.u16(m.hdr.id);
  w.u16(flagsOf(m.hdr));
  w.u16(static_cast<uint16_t>(m.question.size()));
  w.u16(static_cast<uint16_t>(m.answer.size()));
  w.u16(static_cast<uint16_t>(m.ns.size()));
  w.u16(static_cast<uint16_t>(m.extra.size()));
  for (const auto& q : m.question) {
    if (auto e = w.name(q.name, true)) return e;
    w.u16(q.qtype);
    w.u16(q.qclass);
  }
  // Wire order is answer, authority, additional, the order of the counts above. The OPT record is
  // recognised by address, so only the first one gets the rcode bits; a further one is handed its
  // own top byte and stays unchanged.
  for (const auto* sec : {&m.answer, &m.ns, &m.extra})
    for (const auto& rr : *sec)
      if (auto e = packRR(w, rr, &rr == opt ? extRcode : static_cast<uint16_t>(rr.hdr.ttl >> 24))) return e;
  if (out.size() > MaxMsgSize) return CodecError{"message too long"};
  return std::nullopt;
}

std::optional<WireHeader> UnpackHeader(std::span<const uint8_t> wire) {
  if (wire.size() < HeaderSize) return std::nullopt;
  WireHeader wh;
  auto u16 = [&](size_t i) { return static_cast<uint16_t>(wire[i] << 8 | wire[i + 1]); };
  wh.hdr = headerOf(u16(0), u16(2));
  wh.qdcount = u16(4);
  wh.ancount = u16(6);
  wh.nscount = u16(8);
  wh.arcount = u16(10);
  return wh;
}

// `out` is reset first, so `wire` must not view bytes that only `out` keeps alive. Afterwards
// out.wire is null and out.compress false; a caller that wants to relay the original bytes has to
// set out.wire.
std::optional<CodecError> Unpack(std::span<const uint8_t> wire, Message& out) {
  out = Message{};
  auto wh = UnpackHeader(wire);
  if (!wh) return CodecError{"message too short for a header"};
  out.hdr = wh->hdr;
  Reader r(wire);
  r.off = HeaderSize;
  for (uint16_t i = 0; i < wh->qdcount; ++i) {
    Question q;
    if (auto e = r.name(q.name, wire.size(), true)) return e;
    if (!r.u16(q.qtype) || !r.u16(q.qclass)) return CodecError{"overflow unpacking question"};
    out.question.push_back(std::move(q));
  }
  struct Sec { std::vector<RR>* list; uint16_t count; };
  for (Sec s : {Sec{&out.answer, wh->ancount}, Sec{&out.ns, wh->nscount}, Sec{&out.extra, wh->arcount}}) {
    for (uint16_t i = 0; i < s.count; ++i) {
      // Tested before each record, so the leniency for truncated messages holds only at a record
      // boundary; a record cut in the middle is still an error.
      if (r.off >= wire.size()) {
        // Fewer records than announced: truncated answers carry this; keep
        // what is there.
        if (out.hdr.truncated) goto sections_done;
        return CodecError{"overflow unpacking records: fewer than announced"};
      }
      RR rr;
      if (auto e = unpackRR(r, rr)) return e;
      s.list->push_back(std::move(rr));
    }
  }
sections_done:
  // Done last because the OPT record comes in the final section. Without one, rcode keeps the four
  // header bits.
  if (const RR* opt = out.IsEdns0()) out.hdr.rcode = static_cast<uint16_t>(out.hdr.rcode | (opt->hdr.ttl >> 24) << 4);
  return std::nullopt;
}

Admission Admit(const WireHeader& wh) {
  // Comes first, so a response never draws a reply; otherwise two servers could answer each other
  // without end.
  if (wh.hdr.response) return Admission::Ignore;
  if (wh.hdr.opcode != OpcodeQuery && wh.hdr.opcode != OpcodeNotify) return Admission::NotImplemented;
  // NOTIFY may carry an SOA record in its answer section, and the additional section has room for
  // OPT and TSIG.
  if (wh.qdcount != 1 || wh.ancount > 1 || wh.nscount > 1 || wh.arcount > 2) return Admission::FormatError;
  return Admission::Accept;
}

Bytes RejectReply(const WireHeader& wh, uint16_t rcode) {
  Header h;
  h.id = wh.hdr.id;
  h.response = true;
  h.opcode = wh.hdr.opcode;
  // There is no OPT record here to carry more than four bits.
  h.rcode = rcode & 0xF;
  Bytes out;
  Writer w(out, false);
  w.u16(h.id);
  w.u16(flagsOf(h));
  // All four counts are zero, so the reply is exactly 12 bytes and does not repeat the question.
  for (int i = 0; i < 4; ++i) w.u16(0);
  return out;
}

// ---- records ---------------------------------------------------------------

RR makeA(std::string name, uint32_t ttl, std::array<uint8_t, 4> addr) {
  return RR{RRHeader{std::move(name), TypeA, ClassINET, ttl}, A{addr}};
}
RR makeAAAA(std::string name, uint32_t ttl, std::array<uint8_t, 16> addr) {
  return RR{RRHeader{std::move(name), TypeAAAA, ClassINET, ttl}, AAAA{addr}};
}
RR makeCNAME(std::string name, uint32_t ttl, std::string target) {
  return RR{RRHeader{std::move(name), TypeCNAME, ClassINET, ttl}, CNAME{std::move(target)}};
}
RR makeSOA(std::string name, uint32_t ttl, SOA soa) {
  return RR{RRHeader{std::move(name), TypeSOA, ClassINET, ttl}, std::move(soa)};
}
RR makeOPT(uint16_t udpSize, std::vector<EdnsOption> options) {
  // An OPT record belongs to the root name and carries the UDP size in its class field. TTL 0
  // means EDNS version 0 with no flags; Pack fills in the rcode bits.
  return RR{RRHeader{".", TypeOPT, udpSize, 0}, OPT{std::move(options)}};
}
RR makeHTTPS(std::string name, uint32_t ttl, SVCB svcb) {
  return RR{RRHeader{std::move(name), TypeHTTPS, ClassINET, ttl}, std::move(svcb)};
}

// ---- name helpers ----------------------------------------------------------

std::optional<std::string> Fqdn(std::string_view name) {
  auto labels = parseName(name);
  if (!labels) return std::nullopt;
  return labelsText(*labels, 0);
}

// Looks only at the final dot and does not validate the rest; Fqdn does that.
bool IsFqdn(std::string_view name) {
  if (name.empty() || name.back() != '.') return false;
  // An escaped final dot ("a\.") is part of the label.
  size_t backslashes = 0;
  for (size_t i = name.size() - 1; i > 0 && name[i - 1] == '\\'; --i) ++backslashes;
  // Backslashes pair up: with one before the dot the dot is escaped, with two they form an escaped
  // backslash and the dot ends the name.
  return backslashes % 2 == 0;
}

// Compares decoded labels, so a missing final dot or another way of escaping makes no difference.
// A malformed name equals nothing, not even itself.
bool NameEqual(std::string_view a, std::string_view b) {
  auto la = parseName(a), lb = parseName(b);
  if (!la || !lb || la->size() != lb->size()) return false;
  for (size_t i = 0; i < la->size(); ++i) {
    const auto& x = (*la)[i];
    const auto& y = (*lb)[i];
    if (x.size() != y.size()) return false;
    for (size_t j = 0; j < x.size(); ++j) {
      // Folds ASCII letters only, independent of the locale; bytes from 0x80 up must match
      // exactly.
      auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
      if (lower(x[j]) != lower(y[j])) return false;
    }
  }
  return true;
}

}  // namespace dns

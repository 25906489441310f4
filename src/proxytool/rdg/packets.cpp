/*
 * Turns gateway packets into bytes and back, and cuts a received byte stream into packets.
 * Received bytes go into PacketAssembler, whose next() gives one whole packet at a time;
 * ReadHeader splits that into type and body, and the Read functions decode the body. In the other
 * direction each response builder fills a body and CreatePacket puts the header in front. Packet,
 * body and data views borrow the bytes they were cut from, so they must be used before those bytes
 * change.
 */
#include "proxytool/rdg/packets.h"

#include <algorithm>

namespace proxytool::rdg {

namespace {

// Reads little-endian fields in order; past the end every field is 0 and
// every byte run is cut to what is present.
class Cursor {
 public:
  explicit Cursor(std::string_view b) : b_(b) {}
  std::uint8_t u8() {
    if (pos_ + 1 > b_.size()) return skipToEnd(), 0;
    return static_cast<std::uint8_t>(b_[pos_++]);
  }
  // With three bytes left, one u16 reads two of them; the next finds a single byte, returns 0 and
  // jumps to the end, so a following u8 also gives 0 and not the stray byte.
  std::uint16_t u16() {
    if (pos_ + 2 > b_.size()) return skipToEnd(), 0;
    auto v = le16(p());
    pos_ += 2;
    return v;
  }
  std::uint32_t u32() {
    if (pos_ + 4 > b_.size()) return skipToEnd(), 0;
    auto v = le32(p());
    pos_ += 4;
    return v;
  }
  // pos_ never exceeds the size, so the subtraction cannot wrap. The view points into the body and
  // copies nothing.
  std::string_view bytes(std::size_t n) {
    n = std::min(n, b_.size() - pos_);
    auto v = b_.substr(pos_, n);
    pos_ += n;
    return v;
  }

 private:
  // A field cut short is not read at all; later fields read as 0 too.
  void skipToEnd() { pos_ = b_.size(); }
  const unsigned char* p() const { return reinterpret_cast<const unsigned char*>(b_.data()) + pos_; }
  std::string_view b_;
  std::size_t pos_ = 0;
};

// Expects a code point up to 0x10FFFF that is no surrogate, which DecodeUTF16 ensures. Example:
// 0x20AC takes the three-byte branch and becomes E2 82 AC.
void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Folds a decoding error into an empty string, so callers cannot tell an odd byte count from an
// absent name.
std::string decodedOrEmpty(std::string_view bytes) {
  auto d = DecodeUTF16(bytes);
  return d.error.empty() ? std::move(d.text) : std::string();
}

}  // namespace

std::string CreatePacket(std::uint16_t type, std::string_view body) {
  std::string p;
  p.reserve(kHeaderSize + body.size());
  putLe16(p, type);
  putLe16(p, 0);
  // PacketLength includes the header: a 10-byte body gives 18.
  putLe32(p, static_cast<std::uint32_t>(body.size() + kHeaderSize));
  p.append(body);
  return p;
}

// Type and length stay filled in when the length is found wrong or the data incomplete, so the
// caller can still look at them beside the error.
Header ReadHeader(std::string_view bytes) {
  Header h;
  if (bytes.size() < kHeaderSize) {
    h.error = "header too short, fragment likely";
    return h;
  }
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  h.type = le16(p);
  h.length = le32(p + 4);
  // Must come before the subtraction below, which would wrap to a huge count for a length under 8.
  if (h.length < kHeaderSize) {
    h.error = "invalid packet length";
    return h;
  }
  if (bytes.size() < h.length) {
    h.error = "data incomplete, fragment received";
    return h;
  }
  h.body = bytes.substr(kHeaderSize, h.length - kHeaderSize);
  return h;
}

HandshakeRequest ReadHandshake(std::string_view body) {
  Cursor c(body);
  HandshakeRequest r;
  r.verMajor = c.u8();
  r.verMinor = c.u8();
  r.clientVersion = c.u16();
  r.extendedAuth = c.u16();
  return r;
}

TunnelCreateRequest ReadCreateTunnelRequest(std::string_view body) {
  Cursor c(body);
  TunnelCreateRequest r;
  r.capsFlags = c.u32();
  r.fieldsPresent = c.u16();
  // Has to be consumed although unused; otherwise the cookie length would be read from these two
  // bytes.
  c.u16();  // Reserved
  // The cookie is read only when the field equals 1 exactly; with any other value it stays empty.
  if (r.fieldsPresent == 1) {
    std::uint16_t len = c.u16();
    r.cookie = decodedOrEmpty(c.bytes(len));
  }
  return r;
}

TunnelAuthRequest ReadTunnelAuthRequest(std::string_view body) {
  Cursor c(body);
  TunnelAuthRequest r;
  r.fieldsPresent = c.u16();
  // Read whatever fieldsPresent says; a body that ends here gives length 0 and so an empty name.
  std::uint16_t len = c.u16();
  r.clientName = decodedOrEmpty(c.bytes(len));
  return r;
}

ChannelCreateRequest ReadChannelCreateRequest(std::string_view body) {
  Cursor c(body);
  ChannelCreateRequest r;
  r.numResources = c.u8();
  r.numAltResources = c.u8();
  r.port = c.u16();
  r.protocol = c.u16();
  std::uint16_t len = c.u16();
  // Copied, so the result does not depend on the body's lifetime, and kept even when decoding
  // fails. Only the first name is read, whatever the two counts say.
  r.rawName = std::string(c.bytes(len));
  r.serverName = decodedOrEmpty(r.rawName);
  return r;
}

std::string HandshakeResponse(std::uint8_t verMajor, std::uint8_t verMinor, std::uint16_t) {
  std::string b;
  putLe32(b, 0);  // ErrorCode
  b += static_cast<char>(verMajor);
  b += static_cast<char>(verMinor);
  putLe16(b, 0);  // ServerVersion
  putLe16(b, 3);  // ExtendedAuth, whatever the client asked for
  return CreatePacket(PKT_TYPE_HANDSHAKE_RESPONSE, b);
}

std::string CreateTunnelResponse() {
  std::string b;
  putLe16(b, 0);   // ServerVersion
  putLe32(b, 0);   // StatusCode
  // Announces the two fields after Reserved, so this value and those fields must change together.
  putLe16(b, 3);   // FieldsPresent: tunnel id and capabilities
  putLe16(b, 0);   // Reserved
  putLe32(b, 15);  // TunnelId
  putLe32(b, 2);   // CapsFlags
  return CreatePacket(PKT_TYPE_TUNNEL_RESPONSE, b);
}

std::string CreateTunnelAuthResponse() {
  std::string b;
  putLe32(b, 0);           // ErrorCode
  putLe16(b, 3);           // FieldsPresent: redirection flags and idle timeout
  putLe16(b, 0);           // Reserved
  putLe32(b, 0x80000000);  // RedirFlags: all redirections enabled
  putLe32(b, 0);           // IdleTimeout
  return CreatePacket(PKT_TYPE_TUNNEL_AUTH_RESPONSE, b);
}

// The layout is the same for success and failure: the channel id follows even a nonzero error
// code, and the packet is 20 bytes either way.
std::string CreateChannelCreateResponse(std::uint32_t errorCode) {
  std::string b;
  putLe32(b, errorCode);
  putLe16(b, 1);  // FieldsPresent: channel id
  putLe16(b, 0);  // Reserved
  putLe32(b, 1);  // ChannelId
  return CreatePacket(PKT_TYPE_CHANNEL_RESPONSE, b);
}

void AppendDataPacket(std::string& out, std::string_view data) {
  // The length field has 16 bits, so data beyond 65535 bytes is dropped without notice; callers
  // must split it first. Five bytes of data give length 5 here and a PacketLength of 15.
  auto n = static_cast<std::uint16_t>(std::min<std::size_t>(data.size(), 0xFFFF));
  putLe16(out, PKT_TYPE_DATA);
  putLe16(out, 0);
  putLe32(out, static_cast<std::uint32_t>(kHeaderSize + 2 + n));
  putLe16(out, n);
  out.append(data.substr(0, n));
}

std::string DataPacket(std::string_view data) {
  std::string p;
  p.reserve(kHeaderSize + 2 + data.size());
  AppendDataPacket(p, data);
  return p;
}

// A length of 0 is valid and gives empty data without an error, so callers must test error and not
// data.
DataView ReadDataPacket(std::string_view body) {
  DataView v;
  if (body.size() < 2) {
    v.error = body.empty() ? "EOF" : "unexpected EOF";
    return v;
  }
  std::uint16_t n = le16(reinterpret_cast<const unsigned char*>(body.data()));
  std::string_view rest = body.substr(2);
  if (rest.size() < n) {
    v.error = rest.empty() ? "EOF" : "unexpected EOF";
    return v;
  }
  v.data = rest.substr(0, n);
  return v;
}

Decoded DecodeUTF16(std::string_view bytes) {
  Decoded d;
  if (bytes.size() % 2 != 0) {
    d.error = "must have even length byte slice";
    return d;
  }
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size() / 2;
  d.text.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t u = le16(p + 2 * i);
    // A high surrogate joins a low one right after it: D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600. Without a partner only this unit is replaced below, and the next one is
    // decoded on its own.
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < n) {
      std::uint32_t lo = le16(p + 2 * (i + 1));
      if (lo >= 0xDC00 && lo < 0xE000) {
        appendUtf8(d.text, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    if (u >= 0xD800 && u < 0xE000) u = 0xFFFD;
    appendUtf8(d.text, u);
  }
  if (!d.text.empty() && d.text.back() == '\0') d.text.pop_back();
  return d;
}

std::string hexBytes(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that bytes from 0x80 up shift to an index of 8 to 15 and not to a negative one.
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// ---- reassembly ---------------------------------------------------------------

namespace {
constexpr std::size_t kInitialBuffer = 4096;
}

PacketAssembler::PacketAssembler() { buf_.reserve(kInitialBuffer); }

// Erasing and growing move the bytes, so a packet view from next() is invalid after this call.
// Take out all complete packets first.
void PacketAssembler::append(std::string_view bytes) {
  // Drop what was handed out before, so the buffer holds only the
  // unfinished rest (at most one packet's worth plus one read).
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(bytes);
}

// Call until it stops returning Packet. With an 18-byte packet and 3 more bytes buffered, the
// first call yields the packet and moves pos_ to 18; the second finds less than a header, sets
// frontLength_ to 0 and returns NeedMore. Bad does not advance, so the same header is refused
// again on later calls, and frontLength_ holds the refused length.
PacketAssembler::Status PacketAssembler::next(std::string_view& packet) {
  std::string_view rest(buf_.data() + pos_, buf_.size() - pos_);
  frontLength_ = 0;
  if (rest.size() < kHeaderSize) return Status::NeedMore;
  std::uint32_t len = le32(reinterpret_cast<const unsigned char*>(rest.data()) + 4);
  frontLength_ = len;
  // Tested before completeness, so an impossible length is refused at once and not waited for.
  if (len < kHeaderSize || len > kMaxPacketLength) return Status::Bad;
  if (rest.size() < len) return Status::NeedMore;
  packet = rest.substr(0, len);
  // The bytes stay where they are until the next append, so the view
  // outlives this call.
  pos_ += len;
  return Status::Packet;
}

}  // namespace proxytool::rdg

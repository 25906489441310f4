#pragma once
// The packets of the RD Gateway's HTTP transport ([MS-TSGU] 2.2.10) that the
// local gateway reads and writes, byte for byte, and the reassembly of
// packets from a byte stream. Bodies come from the client and are
// untrusted: every read is bounds-checked and a missing field reads as 0.
//
// No I/O and no logging here (the gateway logs what it reads), so that the
// fuzz target builds these sources alone.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace proxytool::rdg {

// PacketType values.
enum PacketType : std::uint16_t {
  PKT_TYPE_HANDSHAKE_REQUEST = 1,
  PKT_TYPE_HANDSHAKE_RESPONSE = 2,
  PKT_TYPE_TUNNEL_CREATE = 4,
  PKT_TYPE_TUNNEL_RESPONSE = 5,
  PKT_TYPE_TUNNEL_AUTH = 6,
  PKT_TYPE_TUNNEL_AUTH_RESPONSE = 7,
  PKT_TYPE_CHANNEL_CREATE = 8,
  PKT_TYPE_CHANNEL_RESPONSE = 9,
  PKT_TYPE_DATA = 10,
  PKT_TYPE_KEEPALIVE = 13,
  PKT_TYPE_CLOSE_CHANNEL = 16,
};

inline constexpr std::size_t kHeaderSize = 8;
// Data packets the gateway writes carry at most this much, so that no
// packet is longer than 4096 bytes (8 header + 2 length + 4086).
inline constexpr std::size_t kMaxDataPerPacket = 4086;
// The channel response's error code when the RDP server is not reachable.
inline constexpr std::uint32_t kChannelErrorUnreachable = 23005;  // 0x59DD

// The largest PacketLength the reassembly accepts (our choice; the field is
// 32 bits wide). Every length field inside the packets the gateway handles
// is 16 bits wide, so a packet it can use is never longer than
// 8 + 10 + 65535 bytes (a tunnel create with the longest cookie, a data
// packet with the largest cbDataLen); 64 KiB + 1 KiB covers all of them. A
// longer PacketLength is refused as soon as its header is in, and the
// connection is closed: a hostile length never makes the gateway hold more
// than this plus one read.
inline constexpr std::uint32_t kMaxPacketLength = 64 * 1024 + 1024;

// `CreatePacket`: the header (Reserved 0, PacketLength = body + 8), then the body.
std::string CreatePacket(std::uint16_t type, std::string_view body);

// `ReadHeader`.
struct Header {
  std::uint16_t type = 0;
  std::uint32_t length = 0;
  std::string_view body;  // the PacketLength - 8 bytes after the header
  // Empty on success; "header too short, fragment likely" or "data
  // incomplete, fragment received". A PacketLength below 8 is "invalid
  // packet length" (the body would be negative).
  std::string error;
};
Header ReadHeader(std::string_view bytes);

// Bodies the gateway reads (fields in wire order; a field past the end of
// the body reads as 0, a name cut short is the bytes present).
struct HandshakeRequest {
  std::uint8_t verMajor = 0, verMinor = 0;
  std::uint16_t clientVersion = 0, extendedAuth = 0;
};
HandshakeRequest ReadHandshake(std::string_view body);

struct TunnelCreateRequest {
  std::uint32_t capsFlags = 0;
  std::uint16_t fieldsPresent = 0;
  std::string cookie;  // decoded UTF-16LE; empty when absent or undecodable
};
TunnelCreateRequest ReadCreateTunnelRequest(std::string_view body);

struct TunnelAuthRequest {
  std::uint16_t fieldsPresent = 0;
  std::string clientName;
};
TunnelAuthRequest ReadTunnelAuthRequest(std::string_view body);

struct ChannelCreateRequest {
  std::uint8_t numResources = 0, numAltResources = 0;
  std::uint16_t port = 0, protocol = 0;
  std::string rawName;     // the first resource name's bytes as present
  std::string serverName;  // rawName decoded; empty when undecodable
};
ChannelCreateRequest ReadChannelCreateRequest(std::string_view body);

// Packets the gateway writes.
std::string HandshakeResponse(std::uint8_t verMajor, std::uint8_t verMinor, std::uint16_t extendedAuth);
std::string CreateTunnelResponse();
std::string CreateTunnelAuthResponse();
std::string CreateChannelCreateResponse(std::uint32_t errorCode);
// A data packet (type 10) carrying `data`; at most 65535 bytes (callers
// send at most kMaxDataPerPacket).
std::string DataPacket(std::string_view data);
// Appends the data packet for `data` to `out` (no intermediate copy).
void AppendDataPacket(std::string& out, std::string_view data);

// The data of a data packet's body: cbDataLen, then exactly that many
// bytes (anything after them is ignored). Fewer than 2 bytes give "EOF"
// (none) or "unexpected EOF" (one); fewer data bytes than cbDataLen give
// "unexpected EOF" ("EOF" when none is there), as a reader reports a short
// read.
struct DataView {
  std::string_view data;
  std::string error;
};
DataView ReadDataPacket(std::string_view body);

// `DecodeUTF16`: little-endian UTF-16 to UTF-8. An odd byte count fails
// with "must have even length byte slice"; unpaired surrogates become
// U+FFFD; one trailing NUL is removed.
struct Decoded {
  std::string text;
  std::string error;
};
Decoded DecodeUTF16(std::string_view bytes);

// Lower-case hex of all bytes (%x).
std::string hexBytes(std::string_view bytes);

// Packet reassembly: the bytes received are appended in order; next()
// yields every complete packet at the front. The buffer starts at 4096
// bytes and grows only with bytes that actually arrived (never to a
// PacketLength announced ahead of them).
class PacketAssembler {
 public:
  enum class Status {
    Packet,    // `packet` holds one whole packet (valid until the next call)
    NeedMore,  // the rest is an incomplete packet
    Bad,       // PacketLength below 8 or above kMaxPacketLength: close
  };
  PacketAssembler();
  void append(std::string_view bytes);
  Status next(std::string_view& packet);
  // The length announced by the packet at the front, once its header is in.
  std::uint32_t frontLength() const { return frontLength_; }
  std::size_t buffered() const { return buf_.size() - pos_; }
  std::size_t capacityForTest() const { return buf_.capacity(); }

 private:
  std::string buf_;
  std::size_t pos_ = 0;
  std::uint32_t frontLength_ = 0;
};

inline void putLe16(std::string& s, std::uint16_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>(v >> 8);
}
inline void putLe32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}
inline std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace proxytool::rdg

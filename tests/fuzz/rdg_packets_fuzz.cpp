// RD gateway packet reassembly and readers on arbitrary client bytes. The
// first byte chooses how the rest is cut into reads (as TCP segments or
// WebSocket messages cut it); the packets must come out the same however
// the bytes are cut, the buffer must stay bounded whatever PacketLength
// says, and every reader must stay inside its body.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"

#include "proxytool/rdg/packets.h"

namespace rdg = proxytool::rdg;

namespace {

struct Outcome {
  std::vector<std::string> packets;
  bool bad = false;
};

// Runs every reader a packet's type leads to; their results must hold
// only bytes of the body.
void readPacket(std::string_view packet) {
  auto h = rdg::ReadHeader(packet);
  check(h.error.empty());
  check(h.length == packet.size());
  check(h.body.size() + rdg::kHeaderSize == packet.size());
  switch (h.type) {
    case rdg::PKT_TYPE_HANDSHAKE_REQUEST: {
      auto r = rdg::ReadHandshake(h.body);
      auto answer = rdg::HandshakeResponse(r.verMajor, r.verMinor, r.extendedAuth);
      check(answer.size() == 18);
      break;
    }
    case rdg::PKT_TYPE_TUNNEL_CREATE: {
      auto r = rdg::ReadCreateTunnelRequest(h.body);
      check(r.cookie.size() <= 3 * h.body.size());
      break;
    }
    case rdg::PKT_TYPE_TUNNEL_AUTH: {
      auto r = rdg::ReadTunnelAuthRequest(h.body);
      check(r.clientName.size() <= 3 * h.body.size());
      break;
    }
    case rdg::PKT_TYPE_CHANNEL_CREATE: {
      auto r = rdg::ReadChannelCreateRequest(h.body);
      check(r.rawName.size() <= h.body.size());
      break;
    }
    case rdg::PKT_TYPE_DATA: {
      auto d = rdg::ReadDataPacket(h.body);
      if (d.error.empty()) {
        check(d.data.size() + 2 <= h.body.size());
        check(d.data.data() == h.body.data() + 2);
      }
      break;
    }
    default: (void)rdg::hexBytes(packet.substr(0, 64));
  }
}

Outcome assemble(std::string_view bytes, std::size_t cut) {
  Outcome out;
  rdg::PacketAssembler a;
  std::size_t pos = 0;
  while (pos < bytes.size() && !out.bad) {
    std::size_t n = std::min(cut, bytes.size() - pos);
    a.append(bytes.substr(pos, n));
    pos += n;
    std::string_view p;
    for (;;) {
      auto st = a.next(p);
      if (st == rdg::PacketAssembler::Status::NeedMore) break;
      if (st == rdg::PacketAssembler::Status::Bad) {
        out.bad = true;
        break;
      }
      check(p.size() >= rdg::kHeaderSize && p.size() <= rdg::kMaxPacketLength);
      readPacket(p);
      out.packets.emplace_back(p);
    }
    // Never more than one packet's worth plus the read behind it.
    check(a.buffered() <= rdg::kMaxPacketLength + n);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::size_t cut = 1 + data[0] % 97;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  Outcome whole = assemble(bytes, bytes.size() + 1);
  Outcome pieces = assemble(bytes, cut);
  check(whole.bad == pieces.bad);
  check(whole.packets == pieces.packets);
  // Whatever decodes is valid UTF-8 of at most 3 bytes per unit.
  auto d = rdg::DecodeUTF16(bytes.substr(0, 512));
  if (d.error.empty()) check(d.text.size() <= 3 * 256 + 4);
  // A data packet made of the input comes back unchanged.
  std::string_view chunk = bytes.substr(0, rdg::kMaxDataPerPacket);
  std::string packet = rdg::DataPacket(chunk);
  auto h = rdg::ReadHeader(packet);
  check(h.error.empty() && h.type == rdg::PKT_TYPE_DATA);
  auto back = rdg::ReadDataPacket(h.body);
  check(back.error.empty() && back.data == chunk);
  return 0;
}

// The RD gateway's reading of an RDG_IN_DATA body on arbitrary client
// bytes: chunked framing (sizes, extensions, trailers) or a declared
// length, cut into reads as TCP segments cut it, and the packets carried
// inside. The result must not depend on how the bytes are cut, the data
// must never outgrow the bytes read, and a body that decodes must decode
// the same when framed again with other chunk sizes.
//
// Input: byte 0 chooses the read size (1 + byte % 97); byte 1 the framing
// (odd: a declared length taken from bytes 2 and 3, little-endian; even:
// chunked); the rest is the body as sent.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"

#include "proxytool/rdg/body.h"
#include "proxytool/rdg/packets.h"

namespace rdg = proxytool::rdg;

namespace {

struct Outcome {
  rdg::BodyDecoder::Status status = rdg::BodyDecoder::Status::More;
  std::string error;
  std::string data;
  std::size_t used = 0;
};

Outcome decode(rdg::BodyDecoder dec, std::string_view bytes, std::size_t cut) {
  Outcome o;
  o.status = dec.status();
  std::size_t pos = 0;
  rdg::PacketAssembler packets;
  while (pos < bytes.size()) {
    const std::size_t n = std::min(cut, bytes.size() - pos);
    const std::size_t before = o.data.size();
    std::size_t used = 0;
    o.status = dec.feed(bytes.substr(pos, n), o.data, &used);
    check(used <= n);
    check(o.data.size() - before <= used);
    o.used += used;
    pos += n;
    packets.append(std::string_view(o.data).substr(before));
    std::string_view p;
    while (packets.next(p) == rdg::PacketAssembler::Status::Packet) check(p.size() >= rdg::kHeaderSize);
    check(packets.buffered() <= rdg::kMaxPacketLength + n);
    if (o.status != rdg::BodyDecoder::Status::More) break;
    check(used == n);
  }
  o.error = dec.error();
  check((o.status == rdg::BodyDecoder::Status::Bad) == !o.error.empty());
  return o;
}

// `data` in chunks of `size` bytes (with an extension on every other
// chunk), the last chunk and a trailer.
std::string rechunk(std::string_view data, std::size_t size) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  bool ext = false;
  for (std::size_t pos = 0; pos < data.size(); pos += size) {
    const std::size_t n = std::min(size, data.size() - pos);
    std::string digits;
    for (std::size_t v = n; v; v >>= 4) digits.insert(digits.begin(), hex[v & 15]);
    out += digits + (ext ? ";name=\"value\"" : "") + "\r\n";
    out.append(data.substr(pos, n));
    out += "\r\n";
    ext = !ext;
  }
  return out + "0\r\nX-Trailer: t\r\n\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::size_t cut = 1 + data[0] % 97;
  const bool withLength = data[1] & 1;
  std::size_t skip = 2;
  std::uint64_t length = 0;
  if (withLength) {
    if (size < 4) return 0;
    length = data[2] | (data[3] << 8);
    skip = 4;
  }
  const std::string_view bytes(reinterpret_cast<const char*>(data) + skip, size - skip);
  auto make = [&] { return withLength ? rdg::BodyDecoder::withLength(length) : rdg::BodyDecoder::chunked(); };

  const Outcome whole = decode(make(), bytes, bytes.size() + 1);
  const Outcome pieces = decode(make(), bytes, cut);
  check(whole.status == pieces.status);
  check(whole.error == pieces.error);
  check(whole.data == pieces.data);
  check(whole.used == pieces.used);

  if (withLength) {
    check(whole.data == bytes.substr(0, length));
    check((whole.status == rdg::BodyDecoder::Status::Done) == (length <= bytes.size()));
    return 0;
  }
  // Done: the same data framed again decodes to itself.
  if (whole.status == rdg::BodyDecoder::Status::Done) {
    const std::string again = rechunk(whole.data, cut);
    const Outcome back = decode(rdg::BodyDecoder::chunked(), again, again.size() + 1);
    check(back.status == rdg::BodyDecoder::Status::Done);
    check(back.data == whole.data);
    check(back.used == again.size());
  }
  // A decoder that has stopped stays stopped.
  if (whole.status != rdg::BodyDecoder::Status::More) {
    auto dec = make();
    std::string out;
    dec.feed(bytes, out);
    const std::size_t held = out.size();
    std::size_t used = 1;
    check(dec.feed("1\r\nx\r\n", out, &used) == whole.status);
    check(used == 0 && out.size() == held);
  }
  return 0;
}

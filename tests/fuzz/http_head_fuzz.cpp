// The HTTP head reader as a peer on a loopback socket drives it: bytes in
// pieces of any size. The first input byte picks request or response and
// the piece size; the rest is the stream. The outcome must not depend on
// how the stream was cut, and a head that is read must be exactly the
// bytes up to the first blank line, with the rest left behind.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/http_head_parse.h"

#include "fuzz/fuzz_check.h"

namespace {

// Small, so that the size limit is reached too.
constexpr std::size_t kMaxHead = 2048;

struct Outcome {
  net::HttpHeadScanner::State state = net::HttpHeadScanner::State::NeedMore;
  net::HttpHead head;
  std::string error;
  std::string rest;      // what the buffer kept behind the head
  std::size_t used = 0;  // input bytes the reader took
};

// Feeds `in` in pieces of `piece` bytes (0: as much as the reader takes).
Outcome readAll(std::string_view in, bool isRequest, std::size_t piece) {
  net::HttpHeadScanner scanner(isRequest, kMaxHead);
  Outcome o;
  std::string buf;
  for (;;) {
    o.state = scanner.scan(buf, o.head, o.error);
    if (o.state != net::HttpHeadScanner::State::NeedMore) break;
    const std::size_t room = scanner.room(buf);
    check(room > 0);
    if (o.used == in.size()) break;  // the stream ended
    std::size_t n = std::min(room, in.size() - o.used);
    if (piece != 0) n = std::min(n, piece);
    buf.append(in.substr(o.used, n));
    o.used += n;
  }
  o.rest = buf;
  return o;
}

bool isTokenChar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool isRequest = (data[0] & 1) == 0;
  const std::size_t piece = (data[0] >> 1) % 17;  // 0: whole
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

  const Outcome whole = readAll(in, isRequest, 0);
  const Outcome cut = readAll(in, isRequest, piece == 0 ? 1 : piece);
  using State = net::HttpHeadScanner::State;

  check(whole.state == cut.state);
  switch (whole.state) {
    case State::Done: {
      for (const Outcome* o : {&whole, &cut}) {
        const std::string& raw = o->head.raw;
        check(raw.size() >= 4 && raw.size() <= kMaxHead);
        check(raw.find("\r\n\r\n") == raw.size() - 4);
        // The head and what is left are the stream's bytes, in order.
        check(std::string_view(raw + o->rest) == in.substr(0, o->used));
        check(o->head.version == 10 || o->head.version == 11);
        if (isRequest) {
          check(!o->head.method.empty());
          for (char c : o->head.method) check(isTokenChar(static_cast<unsigned char>(c)));
          for (char c : raw) check(c != '\0');
        } else {
          check(o->head.status >= 0 && o->head.status <= 999);
        }
      }
      check(whole.head.raw == cut.head.raw);
      check(whole.head.method == cut.head.method && whole.head.target == cut.head.target);
      check(whole.head.status == cut.head.status && whole.head.headers.size() == cut.head.headers.size());
      check(whole.head.keepAlive == cut.head.keepAlive && whole.head.hasBody == cut.head.hasBody);
      // The reader takes no more than it needs past the head's end only
      // within one piece.
      check(cut.rest.size() <= (piece == 0 ? 1 : piece));
      break;
    }
    case State::Failed: {
      const bool tooLarge = whole.error == net::kHeadTooLarge;
      check(tooLarge || whole.error.starts_with(net::kMalformedHead));
      check((cut.error == net::kHeadTooLarge) == tooLarge);
      if (tooLarge) check(whole.used == kMaxHead && cut.used == kMaxHead);
      break;
    }
    case State::NeedMore:
      // The stream ended before the head: all of it was taken, and it is
      // no longer than the limit.
      check(whole.used == in.size() && in.size() < kMaxHead);
      break;
  }
  return 0;
}

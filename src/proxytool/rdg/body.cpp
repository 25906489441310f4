/*
 * Decodes a request body from slices of any size, as they come off the connection. `feed` can stop
 * at any byte and go on with the next call, because the position is held in the members. In
 * chunked mode a byte-driven state machine goes from size line to data and back until a zero size
 * leads to the trailer. `remaining_` serves twice: it builds up the chunk size, then counts the
 * data down to zero, which is where the next size must start.
 */
#include "proxytool/rdg/body.h"

#include <algorithm>
#include <utility>

namespace proxytool::rdg {

namespace {

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Control characters other than HTAB have no place in a line of the
// framing (CR and LF are handled before this is asked).
bool isControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

}  // namespace

BodyDecoder::BodyDecoder(Mode mode, std::uint64_t length) : mode_(mode), remaining_(length) {
  // A declared length of 0 is done before any input, so a loop that runs while the status is
  // `More` never waits for bytes.
  if (mode_ == Mode::Length && remaining_ == 0) status_ = Status::Done;
}

BodyDecoder::Status BodyDecoder::fail(std::string text) {
  error_ = std::move(text);
  status_ = Status::Bad;
  return status_;
}

BodyDecoder::Status BodyDecoder::feed(std::string_view in, std::string& out, std::size_t* used) {
  std::size_t i = 0;
  // Captures `i` by reference, so `used` gets the position at the moment of return.
  auto finish = [&](Status s) {
    if (used) *used = i;
    return s;
  };
  if (status_ != Status::More) return finish(status_);

  if (mode_ == Mode::Length) {
    // The minimum is taken in 64 bits before narrowing, so a huge length cannot be cut short by
    // the cast.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size()));
    out.append(in.data(), n);
    remaining_ -= n;
    i = n;
    if (remaining_ == 0) status_ = Status::Done;
    return finish(status_);
  }

  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    switch (state_) {
      case State::Size:
      case State::Extension:
      case State::SizeLf: {
        // Counts the CR and LF too: a line of 4096 bytes passes, the 4097th byte fails.
        if (++lineBytes_ > kMaxChunkLine) return finish(fail("chunk line too long"));
        ++i;
        if (state_ == State::SizeLf) {
          if (c != '\n') return finish(fail("invalid chunk line end"));
          lineBytes_ = 0;
          // Size 0 marks the last chunk, which has no data of its own.
          if (remaining_ == 0) {
            state_ = State::TrailerLine;
          } else {
            state_ = State::Data;
          }
          sizeDigits_ = 0;
          break;
        }
        if (c == '\r') {
          if (sizeDigits_ == 0) return finish(fail("invalid chunk size"));
          state_ = State::SizeLf;
          break;
        }
        if (state_ == State::Size) {
          if (int v = hexValue(c); v >= 0) {
            // Once the top four bits are in use, another shift would lose them. Leading zeros do
            // not trip this; the line limit bounds them.
            if (remaining_ >> 60) return finish(fail("chunk size too large"));
            // "1a" goes from 0 to 1 to 26.
            remaining_ = (remaining_ << 4) | static_cast<std::uint64_t>(v);
            ++sizeDigits_;
            break;
          }
          if (sizeDigits_ == 0 || (c != ';' && c != ' ' && c != '\t')) return finish(fail("invalid chunk size"));
          state_ = State::Extension;
          break;
        }
        // Extension: counted and skipped, never kept.
        if (c == '\n' || isControl(c)) return finish(fail("invalid chunk extension"));
        break;
      }
      case State::Data: {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size() - i));
        out.append(in.data() + i, n);
        remaining_ -= n;
        i += n;
        if (remaining_ == 0) state_ = State::DataCr;
        break;
      }
      case State::DataCr:
      case State::DataLf:
        ++i;
        if (c != (state_ == State::DataCr ? '\r' : '\n')) return finish(fail("missing line end behind chunk data"));
        // `remaining_` is 0 here, so the next size line accumulates from zero.
        state_ = state_ == State::DataCr ? State::DataLf : State::Size;
        break;
      case State::TrailerLine:
      case State::TrailerLf:
        if (++trailerBytes_ > kMaxTrailerSection) return finish(fail("trailer section too long"));
        ++i;
        if (state_ == State::TrailerLf) {
          if (c != '\n') return finish(fail("invalid trailer line end"));
          // A CR LF with nothing before it is the empty line that ends the body: after "0\r\n",
          // the next "\r\n" gives `Done`.
          if (trailerLine_ == 0) {
            status_ = Status::Done;
            return finish(status_);
          }
          trailerLine_ = 0;
          state_ = State::TrailerLine;
          break;
        }
        if (c == '\r') {
          state_ = State::TrailerLf;
          break;
        }
        if (c == '\n' || isControl(c)) return finish(fail("invalid trailer line"));
        ++trailerLine_;
        break;
    }
  }
  // All input is used up in mid-body, so the status is still `More`.
  return finish(status_);
}

}  // namespace proxytool::rdg

#pragma once
// The body of an RDG_IN_DATA request as it arrives: HTTP/1.1 chunked
// framing removed, or a body of a declared length. Every byte held on the
// way (a chunk-size line with its extensions, the trailer section) has a
// small maximum; the decoder keeps counts, never the bytes themselves, so
// a client that never ends a line costs nothing but the limit.
//
// No I/O and no logging here, so that the fuzz target builds this source
// alone.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace proxytool::rdg {

// A chunk-size line (size, extensions and its line end) longer than this
// ends the body with an error.
inline constexpr std::size_t kMaxChunkLine = 4096;
// The whole trailer section (every field line and the closing empty line).
inline constexpr std::size_t kMaxTrailerSection = 4096;

class BodyDecoder {
 public:
  enum class Status {
    More,  // every byte given was used; the body goes on
    Done,  // the body ended (bytes behind it were not used)
    Bad,   // a framing error or a limit passed: error() says which
  };

  static BodyDecoder chunked() { return BodyDecoder(Mode::Chunked, 0); }
  static BodyDecoder withLength(std::uint64_t length) { return BodyDecoder(Mode::Length, length); }

  // Decodes `in`: the body's data is appended to `out` (never more bytes
  // than `in` holds). `used` (optional) receives how many bytes of `in`
  // were consumed. Once Done or Bad, further calls change nothing.
  Status feed(std::string_view in, std::string& out, std::size_t* used = nullptr);

  Status status() const { return status_; }
  const std::string& error() const { return error_; }

 private:
  enum class Mode { Chunked, Length };
  enum class State {
    Size,         // hex digits of the chunk size
    Extension,    // after the size, up to the line's CR
    SizeLf,       // the LF behind the size line's CR
    Data,         // `remaining_` data bytes
    DataCr,       // the CR behind the chunk's data
    DataLf,       // its LF
    TrailerLine,  // a trailer field line, or the empty line that ends them
    TrailerLf,    // the LF behind a trailer line's CR
  };
  BodyDecoder(Mode mode, std::uint64_t length);
  Status fail(std::string text);

  Mode mode_;
  State state_ = State::Size;
  Status status_ = Status::More;
  std::uint64_t remaining_ = 0;
  std::size_t lineBytes_ = 0;     // of the chunk-size line so far
  std::size_t sizeDigits_ = 0;    // hex digits of the chunk size so far
  std::size_t trailerBytes_ = 0;  // of the trailer section so far
  std::size_t trailerLine_ = 0;   // of the current trailer line, before its CR
  std::string error_;
};

}  // namespace proxytool::rdg

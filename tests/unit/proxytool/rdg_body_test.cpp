// The RDG_IN_DATA body reader: chunked framing and declared lengths, the
// limits on what a client may make it hold, and the same result however
// the bytes arrive.
#include <gtest/gtest.h>

#include <string>

#include "proxytool/rdg/body.h"

namespace rdg = proxytool::rdg;
using Status = rdg::BodyDecoder::Status;

namespace {

struct Result {
  Status status;
  std::string data;
  std::string error;
  // Total over all feeds, whereas the decoder reports the count of a single feed.
  std::size_t used = 0;
};

// Feeds `bytes` in pieces of `piece` bytes until the decoder stops.
Result run(rdg::BodyDecoder dec, const std::string& bytes, std::size_t piece) {
  // Starts as More because empty input never enters the loop, and the status then stays as set
  // here.
  Result r{Status::More, {}, {}, 0};
  for (std::size_t pos = 0; pos < bytes.size(); pos += piece) {
    std::size_t used = 0;
    // substr cuts the last piece at the end of the input, so a piece larger than the input feeds
    // it whole. Decoded bytes are appended to r.data, which collects them across feeds.
    r.status = dec.feed(std::string_view(bytes).substr(pos, piece), r.data, &used);
    r.used += used;
    // Done and Bad are both final, so the remaining pieces are not offered.
    if (r.status != Status::More) break;
  }
  r.error = dec.error();
  return r;
}

struct Case {
  // Becomes part of the test's name, so it must be unique within the table and hold only letters,
  // digits and underscores.
  const char* name;
  std::string body;
  Status status;
  std::string data;   // decoded data (for Bad: what came before the fault)
  std::string error;  // for Bad
};

class ChunkedBody : public ::testing::TestWithParam<Case> {};

TEST_P(ChunkedBody, DecodesWholeAndByteByByte) {
  const Case& c = GetParam();
  // The first size exceeds the body and delivers it in one feed. Sizes 1 and 3 split size lines,
  // CRLF pairs and data at different places, so state that is lost between two feeds shows up as a
  // different result.
  for (std::size_t piece : {c.body.size() + 1, std::size_t{1}, std::size_t{3}}) {
    SCOPED_TRACE(piece);
    Result r = run(rdg::BodyDecoder::chunked(), c.body, piece);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.data, c.data);
    EXPECT_EQ(r.error, c.error);
  }
}

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  while (n--) out += s;
  return out;
}

// Two bytes over the limit and without a line end, so the decoder has to refuse it without waiting
// for the CR.
const std::string kLongExt = "1;" + std::string(rdg::kMaxChunkLine, 'a');
// Only what follows the "0" line counts as trailer section. The field name and line ends come on
// top of the padding and push it over the limit.
const std::string kLongTrailer = "0\r\nX-Pad: " + std::string(rdg::kMaxTrailerSection, 'a') + "\r\n\r\n";
// Exactly at the limits: a line of kMaxChunkLine bytes with its CRLF, a
// trailer section of kMaxTrailerSection bytes with its closing line.
const std::string kExtAtLimit = "1;" + std::string(rdg::kMaxChunkLine - 4, 'e') + "\r\nx\r\n0\r\n\r\n";
// The section adds up to the limit: 2 bytes for "X:", the limit less 6 for the padding, and 4 for
// the two line ends.
const std::string kTrailerAtLimit = "0\r\nX:" + std::string(rdg::kMaxTrailerSection - 6, 't') + "\r\n\r\n";

// Some rows sit on an edge. Sixteen F digits are the largest 64-bit size and stream normally,
// while a 1 with sixteen zeros is one more and overflows. BinaryData has a CRLF inside its four
// data bytes, which must not end the chunk; its string is given a length of 14 because a NUL would
// otherwise cut it short. ManySmallTrailers uses lines of 6 bytes, enough of them to pass the
// limit, which shows that the limit covers the section as a whole and not one line.
INSTANTIATE_TEST_SUITE_P(
    Table, ChunkedBody,
    ::testing::Values(
        Case{"TwoChunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", Status::Done, "hello world", ""},
        Case{"UpperHexAndLeadingZeros", "00A\r\n0123456789\r\n000\r\n\r\n", Status::Done, "0123456789", ""},
        Case{"ExtensionsSkipped", "3;a=b\r\nabc\r\n2 ; q=\"x y\"\r\nde\r\n0;last\r\n\r\n", Status::Done, "abcde", ""},
        Case{"TrailersSkipped", "3\r\nabc\r\n0\r\nX-One: 1\r\nX-Two: 2\r\n\r\n", Status::Done, "abc", ""},
        Case{"BinaryData", std::string("4\r\n\0\r\n\xff\r\n0\r\n\r\n", 14), Status::Done, std::string("\0\r\n\xff", 4),
             ""},
        Case{"OpenChunkWaits", "a\r\n01234", Status::More, "01234", ""},
        Case{"OpenExtensionWaits", "1;aaaa", Status::More, "", ""},
        Case{"ExtensionAtTheLimit", kExtAtLimit, Status::Done, "x", ""},
        Case{"EndlessExtension", kLongExt, Status::Bad, "", "chunk line too long"},
        Case{"EndlessSizeDigitsAsZeros", std::string(rdg::kMaxChunkLine + 1, '0'), Status::Bad, "",
             "chunk line too long"},
        Case{"TrailerAtTheLimit", kTrailerAtLimit, Status::Done, "", ""},
        Case{"EndlessTrailer", kLongTrailer, Status::Bad, "", "trailer section too long"},
        Case{"ManySmallTrailers", "0\r\n" + repeat("X: 1\r\n", rdg::kMaxTrailerSection / 6 + 1) + "\r\n", Status::Bad,
             "", "trailer section too long"},
        Case{"SizeOverflow", "10000000000000000\r\n", Status::Bad, "", "chunk size too large"},
        Case{"LargestSizeStreams", "FFFFFFFFFFFFFFFF\r\nabc", Status::More, "abc", ""},
        Case{"NoDigits", ";x\r\n", Status::Bad, "", "invalid chunk size"},
        Case{"EmptySizeLine", "\r\n", Status::Bad, "", "invalid chunk size"},
        Case{"LeadingSpace", " 5\r\nhello\r\n", Status::Bad, "", "invalid chunk size"},
        Case{"BadSizeCharacter", "5x\r\nhello\r\n", Status::Bad, "", "invalid chunk size"},
        Case{"BareLfAfterSize", "5\nhello\r\n0\r\n\r\n", Status::Bad, "", "invalid chunk size"},
        Case{"CrWithoutLf", "5\rhello", Status::Bad, "", "invalid chunk line end"},
        Case{"ControlInExtension", "5;a\x01\r\nhello\r\n", Status::Bad, "", "invalid chunk extension"},
        Case{"MissingCrlfBehindData", "5\r\nhelloX\r\n", Status::Bad, "hello", "missing line end behind chunk data"},
        Case{"BareLfInTrailer", "0\r\nX: 1\n\r\n", Status::Bad, "", "invalid trailer line"},
        Case{"CrWithoutLfInTrailer", "0\r\nX: 1\rX", Status::Bad, "", "invalid trailer line end"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(ChunkedBodyLimits, AHostileLineIsRefusedWithinItsLimitWhateverFollows) {
  // The decoder keeps counts only: after the limit it has used no more
  // than the limit, however much more the client sends.
  auto dec = rdg::BodyDecoder::chunked();
  std::string out;
  std::size_t used = 0;
  // Has to stay longer than kMaxChunkLine, or the refusal expected below would not come.
  const std::string ext = "1;" + std::string(64 * 1024, 'a');
  EXPECT_EQ(dec.feed(ext, out, &used), Status::Bad);
  // The extra one leaves room for the byte that goes over the limit.
  EXPECT_LE(used, rdg::kMaxChunkLine + 1);
  EXPECT_TRUE(out.empty());
}

TEST(ChunkedBodyLimits, BytesBehindTheEndAreNotUsed) {
  auto dec = rdg::BodyDecoder::chunked();
  std::string out;
  std::size_t used = 0;
  const std::string body = "2\r\nab\r\n0\r\n\r\n";
  // What follows the body is the start of another request. The decoder stops after the 12 bytes of
  // the body, and used tells the caller where to go on reading.
  EXPECT_EQ(dec.feed(body + "RDG_IN_DATA / HTTP/1.1\r\n", out, &used), Status::Done);
  EXPECT_EQ(used, body.size());
  EXPECT_EQ(out, "ab");
  // Stopped for good.
  EXPECT_EQ(dec.feed("1\r\nx\r\n", out, &used), Status::Done);
  // feed overwrites used instead of adding to it: it held 12 from the call before.
  EXPECT_EQ(used, 0u);
  EXPECT_EQ(out, "ab");
}

TEST(ChunkedBodyLimits, ABadDecoderStaysBad) {
  auto dec = rdg::BodyDecoder::chunked();
  std::string out;
  std::size_t used = 0;
  EXPECT_EQ(dec.feed("zz", out, &used), Status::Bad);
  // This body would decode well in a fresh decoder. Here none of it is consumed, and the first
  // error text is kept.
  EXPECT_EQ(dec.feed("1\r\nx\r\n0\r\n\r\n", out, &used), Status::Bad);
  EXPECT_EQ(used, 0u);
  EXPECT_EQ(dec.error(), "invalid chunk size");
}

// Has no error field, since a body of declared length is expected to end in Done or More with an
// empty error.
struct LengthCase {
  const char* name;
  std::uint64_t length;
  std::string bytes;
  Status status;
  std::string data;
};
class LengthBody : public ::testing::TestWithParam<LengthCase> {};

TEST_P(LengthBody, TakesExactlyTheDeclaredBytes) {
  const auto& c = GetParam();
  for (std::size_t piece : {c.bytes.size() + 1, std::size_t{1}}) {
    Result r = run(rdg::BodyDecoder::withLength(c.length), c.bytes, piece);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.data, c.data);
    EXPECT_TRUE(r.error.empty());
  }
}

// MoreBehind declares 2 bytes and gets 3, so "c" must not reach the data. Short still waits for 7
// bytes after its input ends, which is More and not an error.
INSTANTIATE_TEST_SUITE_P(Table, LengthBody,
                         ::testing::Values(LengthCase{"Zero", 0, "abc", Status::Done, ""},
                                           LengthCase{"Exact", 3, "abc", Status::Done, "abc"},
                                           LengthCase{"MoreBehind", 2, "abc", Status::Done, "ab"},
                                           LengthCase{"Short", 10, "abc", Status::More, "abc"}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(LengthBodyEdge, ZeroLengthIsDoneBeforeAnyByte) {
  // Asked without any feed, since run() could not show this: it reports More for empty input
  // whatever the decoder says. A chunked body cannot be done at this point, as even an empty one
  // needs its closing "0" chunk.
  EXPECT_EQ(rdg::BodyDecoder::withLength(0).status(), Status::Done);
  EXPECT_EQ(rdg::BodyDecoder::chunked().status(), Status::More);
}

}  // namespace

// Stream consumers at every point of failure and with short reads, through
// tests/support/fault_stream.h.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/http_head.h"
#include "net/stream.h"
#include "support/fault_stream.h"
#include "support/proxytool_async.h"

namespace net {
namespace {

namespace ts = testsupport;

// Reads until the stream reports an error, end of stream included, and returns one string per read
// that brought bytes. The bytes are kept before the error is looked at, so a read that gives both
// loses nothing. The error goes into `end`, which the caller must keep alive until the coroutine
// is done.
asio::awaitable<std::vector<std::string>> readPieces(Stream& s, std::size_t bufSize, error_code& end) {
  std::vector<std::string> pieces;
  std::string buf(bufSize, '\0');
  for (;;) {
    IoResult r = co_await s.readSome(asio::buffer(buf));
    if (r.n) pieces.emplace_back(buf.data(), r.n);
    if (r.ec) {
      end = r.ec;
      co_return pieces;
    }
  }
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string s;
  for (const auto& p : pieces) s += p;
  return s;
}

// 62 different characters, so a byte that is lost, doubled or out of place changes the joined
// text.
const std::string kInput = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

TEST(FaultStreams, ShortReadsDeliverEveryByteOnceInPiecesOfTheAskedSize) {
  ts::AsyncRunner run;
  // A seed of 0 selects the fixed size. With a fixed size of 0 the only limit is the reader's
  // buffer, hence a `max` of 16 for "whole".
  struct Case {
    const char* name;
    std::size_t fixed;
    std::uint32_t seed;
    std::size_t max;  // the largest piece allowed
  };
  for (const Case& c :
       {Case{"whole", 0, 0, 16}, Case{"one byte", 1, 0, 1}, Case{"five bytes", 5, 0, 5}, Case{"random", 0, 7, 6}}) {
    SCOPED_TRACE(c.name);
    ts::FaultStream s(kInput);
    if (c.seed) {
      s.randomReadSizes(c.seed, c.max);
    } else {
      s.readSize(c.fixed);
    }
    error_code end;
    auto pieces = run.run(readPieces(s, 16, end));
    EXPECT_EQ(end, asio::error::eof);
    EXPECT_EQ(joined(pieces), kInput);
    for (const auto& p : pieces) EXPECT_LE(p.size(), c.max);
  }
}

TEST(FaultStreams, RandomPiecesFollowTheSeed) {
  ts::AsyncRunner run;
  auto piecesOf = [&](std::uint32_t seed) {
    ts::FaultStream s(kInput);
    // The limit of 8 is well below the 64-byte buffer, so the piece sizes come from the seed and
    // not from the buffer.
    s.randomReadSizes(seed, 8);
    error_code end;
    return run.run(readPieces(s, 64, end));
  };
  auto a = piecesOf(1);
  EXPECT_EQ(piecesOf(1), a);
  EXPECT_NE(piecesOf(2), a);
  bool mixed = false;
  for (const auto& p : a) mixed |= p.size() != a.front().size();
  EXPECT_TRUE(mixed) << "random sizes came out all the same";
}

TEST(FaultStreams, FailsTheNthOperationOnceAndCapturesWrites) {
  ts::AsyncRunner run;
  // Operations count from 0 across reads and writes together: read 0, write 1, and the second read
  // is number 2, the one that fails.
  ts::FailCount fc(2, asio::error::timed_out);
  ts::FaultStream s("abc", &fc);
  s.readSize(1).writeSize(2);
  // The lambda captures nothing and takes the stream as a parameter, so the coroutine frame does
  // not depend on the closure object.
  auto steps = [](Stream& s) -> asio::awaitable<std::vector<IoResult>> {
    std::vector<IoResult> out;
    char c;
    out.push_back(co_await s.readSome(asio::buffer(&c, 1)));
    // The temporary string lives until the end of the full expression, so it outlasts the awaited
    // write.
    out.push_back(co_await s.writeSome(asio::buffer(std::string("xyz"))));
    out.push_back(co_await s.readSome(asio::buffer(&c, 1)));  // the failure
    out.push_back(co_await s.readSome(asio::buffer(&c, 1)));
    out.push_back(co_await s.writeSome(asio::buffer(std::string("z"))));
    co_return out;
  };
  auto r = run.run(steps(s));
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0].n, 1u);
  EXPECT_EQ(r[1].n, 2u);  // a short write
  EXPECT_EQ(r[2].ec, asio::error::timed_out);
  EXPECT_EQ(r[2].n, 0u);
  EXPECT_FALSE(r[3].ec);  // failed once, then the stream goes on
  // "xy" from the short write and "z" from the last one. The failed read took no input, so only
  // "a" and "b" are consumed.
  EXPECT_EQ(s.written(), "xyz");
  EXPECT_EQ(s.consumed(), 2u);
  EXPECT_TRUE(fc.hit());
}

// How the source delivers its bytes; each consumer runs under every one.
struct Delivery {
  const char* name;
  std::size_t readSize;  // 0: as much as fits
  std::uint32_t seed;    // random sizes up to readSize
  bool tryReads;
};
const Delivery kDeliveries[] = {
    {"whole reads", 0, 0, false},
    {"one-byte reads", 1, 0, false},
    {"random reads", 7, 42, false},
    {"one-byte tried reads", 1, 0, true},
};

// For random sizes `readSize` is the upper bound, otherwise it is the exact size, with 0 for no
// limit.
void shape(ts::FaultStream& s, const Delivery& d) {
  if (d.seed) {
    s.randomReadSizes(d.seed, d.readSize);
  } else {
    s.readSize(d.readSize);
  }
  s.tryReads(d.tryReads);
}

// Both forms of copyStream: the caller's buffer, and the shared buffers of
// sources that can try a read.
class CopyAtEveryFailure : public ::testing::TestWithParam<bool> {
 protected:
  // A coroutine of its own, so that `buf` lives in its frame until copyStream has finished.
  // Handing back the inner awaitable without awaiting it here would leave the copy with a
  // destroyed buffer.
  asio::awaitable<CopyResult> copy(Stream& dst, Stream& src) {
    if (!GetParam()) co_return co_await copyStream(dst, src);
    std::vector<char> buf(16);
    co_return co_await copyStream(dst, src, buf);
  }
  ts::AsyncRunner run_;
};

TEST_P(CopyAtEveryFailure, ReportsTheErrorAndExactlyTheBytesThatArrived) {
  const std::string input = kInput + kInput;
  for (const Delivery& d : kDeliveries) {
    SCOPED_TRACE(d.name);
    std::size_t points = ts::forEachFailurePoint([&](ts::FailCount& fc) {
      SCOPED_TRACE(testing::Message() << "failing operation " << fc.failAt());
      // Source and destination share one counter, so the failing operation moves through reads and
      // writes in the order the copy makes them.
      ts::FaultStream src(input, &fc), dst("", &fc);
      shape(src, d);
      // Writes of at most 5 bytes force the copy to go on after a short write: a full 16-byte
      // buffer takes four, 5 + 5 + 5 + 1.
      dst.writeSize(5);
      CopyResult r = run_.run(copy(dst, src));
      // Holds on failure too: the count covers the bytes the destination took, not those that were
      // read and then stuck.
      EXPECT_EQ(dst.written().size(), static_cast<std::size_t>(r.bytes));
      if (fc.hit()) {
        EXPECT_EQ(r.ec, asio::error::connection_reset);
        EXPECT_EQ(dst.written(), input.substr(0, dst.written().size()));
      } else {
        EXPECT_FALSE(r.ec) << r.ec.message();
        EXPECT_EQ(dst.written(), input);
      }
    });
    // Short reads and writes must have given many distinct places to fail.
    if (d.readSize == 1) {
      // At one byte per read the 124 bytes of input alone need 124 reads, and the writes come on
      // top.
      EXPECT_GT(points, input.size());
    }
  }
}

TEST_P(CopyAtEveryFailure, ASourceErrorAtTheEndIsReportedAfterItsBytes) {
  ts::FaultStream src(kInput), dst("");
  // Any end other than eof is an error of the copy, but the bytes read before it must still be
  // written.
  src.readSize(3).endWith(asio::error::connection_aborted);
  CopyResult r = run_.run(copy(dst, src));
  EXPECT_EQ(r.ec, asio::error::connection_aborted);
  EXPECT_EQ(dst.written(), kInput);
}

INSTANTIATE_TEST_SUITE_P(Buffers, CopyAtEveryFailure, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "CallersBuffer" : "SharedBuffers"; });

class HttpHeadAtEveryFailure : public ::testing::Test {
 protected:
  ts::AsyncRunner run_;
};

TEST_F(HttpHeadAtEveryFailure, RequestHeadOrTheReadError) {
  const std::string head = "CONNECT db1:5432 HTTP/1.1\r\nHost: db1:5432\r\nProxy-Authorization: Basic eA==\r\n\r\n";
  const std::string input = head + "EARLY";
  for (const Delivery& d : kDeliveries) {
    SCOPED_TRACE(d.name);
    ts::forEachFailurePoint([&](ts::FailCount& fc) {
      SCOPED_TRACE(testing::Message() << "failing operation " << fc.failAt());
      ts::FaultStream s(input, &fc);
      shape(s, d);
      std::string buf;
      auto r = run_.run(readRequestHead(s, buf, 16));
      // Reading stops with the head, so a failure that was hit struck while the head was
      // incomplete and there is no result to give.
      if (fc.hit()) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), error_code(asio::error::connection_reset).message());
        return;
      }
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->method, "CONNECT");
      EXPECT_EQ(r->target, "db1:5432");
      EXPECT_EQ(r->get("proxy-authorization"), "Basic eA==");
      // `raw` includes the blank line that ends the head and nothing of "EARLY".
      EXPECT_EQ(r->raw, head);
      // What followed the head is in `buf` or still in the stream, once.
      EXPECT_EQ(buf + input.substr(s.consumed()), "EARLY");
    });
  }
}

TEST_F(HttpHeadAtEveryFailure, AHeadCutAnywhereIsAnUnexpectedEnd) {
  const std::string head = "HTTP/1.1 200 Connection established\r\nVia: 1.1 gw\r\n\r\n";
  // Runs from an empty stream up to a head that lacks only its last "\n"; even the empty one must
  // give the "unexpected EOF" text.
  for (std::size_t cut = 0; cut < head.size(); ++cut) {
    SCOPED_TRACE(testing::Message() << "cut at " << cut);
    ts::FaultStream s(head.substr(0, cut));
    s.readSize(1);
    std::string buf;
    auto r = run_.run(readResponseHead(s, buf));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "unexpected EOF");
  }
}

TEST_F(HttpHeadAtEveryFailure, ChunkedResponseBodyOrTheReadError) {
  // Two chunks of 3 bytes, "den" and "ied", make up "denied"; the second has an extension after
  // its size that must not end up in the body.
  const std::string input =
      "HTTP/1.1 403 Forbidden\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nden\r\n3;x=y\r\nied\r\n0\r\n\r\n";
  for (const Delivery& d : kDeliveries) {
    SCOPED_TRACE(d.name);
    ts::forEachFailurePoint([&](ts::FailCount& fc) {
      SCOPED_TRACE(testing::Message() << "failing operation " << fc.failAt());
      ts::FaultStream s(input, &fc);
      shape(s, d);
      auto exchange = [](Stream& s) -> asio::awaitable<base::Result<std::string>> {
        // Body bytes that came in with the head wait in `buf`, so the same buffer has to go on to
        // readResponseBody.
        std::string buf;
        auto head = co_await readResponseHead(s, buf);
        if (!head) co_return std::unexpected(head.error());
        EXPECT_EQ(head->status, 403);
        co_return co_await readResponseBody(s, *head, buf);
      };
      auto body = run_.run(exchange(s));
      if (fc.hit()) {
        ASSERT_FALSE(body);
        EXPECT_EQ(body.error().text(), error_code(asio::error::connection_reset).message());
      } else {
        ASSERT_TRUE(body) << body.error().text();
        EXPECT_EQ(*body, "denied");
      }
    });
  }
}

}  // namespace
}  // namespace net

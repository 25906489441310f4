/*
 * Drives connectVia against a scripted stream and checks the request it writes, the answer head it
 * returns and the step it blames when something goes wrong. An AsyncRunner runs the coroutine to
 * its end, then the test reads back from the FaultStream what was written and how much of the
 * answer was consumed. Failures come from a FailCount that breaks one chosen operation, from
 * answers that are cut or malformed, or from an onSent callback that ends the exchange.
 */
#include <gtest/gtest.h>

#include "net/connect_via.h"
#include "support/fault_stream.h"
#include "support/proxytool_async.h"

namespace net {
namespace {

namespace ts = testsupport;
using Step = ConnectFailure::Step;

TEST(ConnectVia, WritesTheRequestLineHostAndHeadersInOrder) {
  struct Case {
    const char* name;
    std::string target;
    std::vector<HttpHeader> headers;
    std::string request;
  };
  const Case cases[] = {
      {"host is the target",
       "example.com:443",
       {{"User-Agent", "ua"}},
       "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\nUser-Agent: ua\r\n\r\n"},
      {"a given host stands first, even empty",
       "[::1]:22",
       {{"User-Agent", "ua"}, {"host", ""}},
       "CONNECT [::1]:22 HTTP/1.1\r\nHost: \r\nUser-Agent: ua\r\n\r\n"},
      {"headers keep their order",
       "h:1",
       {{"B", "2"}, {"A", "1"}, {"Proxy-Authorization", "Bearer t"}},
       "CONNECT h:1 HTTP/1.1\r\nHost: h:1\r\nB: 2\r\nA: 1\r\nProxy-Authorization: Bearer t\r\n\r\n"},
      {"no headers", "h:1", {}, "CONNECT h:1 HTTP/1.1\r\nHost: h:1\r\n\r\n"},
  };
  ts::AsyncRunner run;
  for (const auto& c : cases) {
    ts::FaultStream s("HTTP/1.1 200 OK\r\n\r\n");
    auto r = run.run(connectVia(s, c.target, c.headers));
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(s.written(), c.request) << c.name;
    // The text built without a stream must match what went over it byte for byte.
    EXPECT_EQ(connectRequest(c.target, c.headers), c.request) << c.name;
  }
}

TEST(ConnectVia, GivesTheAnswersHeadWhateverItsStatusAndLosesNoByteBehindIt) {
  struct Case {
    std::string answer;
    int status;
    std::string buffered;  // with what the stream still holds
  };
  const Case cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\nSSH-2.0-banner", 200, "SSH-2.0-banner"},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 4\r\n\r\ndeny", 407, "deny"},
      {"HTTP/1.0 502 Bad Gateway\r\n\r\n", 502, ""},
  };
  ts::AsyncRunner run;
  for (const auto& c : cases) {
    ts::FaultStream s(c.answer);
    // The first head is 39 bytes long, so with reads of 7 the sixth can reach byte 42 and bring
    // "SSH" along; those three bytes must turn up in `buffered`.
    s.readSize(7);  // the head arrives in pieces
    auto r = run.run(connectVia(s, "t:1", {}));
    ASSERT_TRUE(r) << c.answer;
    EXPECT_EQ(r->head.status, c.status);
    // Whatever came with the head is kept; the rest is still in the stream.
    EXPECT_EQ(r->buffered + c.answer.substr(s.consumed()), c.buffered);
  }
}

TEST(ConnectVia, TellsWhetherTheRequestOrTheAnswerFailed) {
  ts::AsyncRunner run;
  const std::size_t points = ts::forEachFailurePoint([&](ts::FailCount& fc) {
    ts::FaultStream s("HTTP/1.1 200 OK\r\n\r\n", &fc);
    auto r = run.run(connectVia(s, "t:1", {}));
    // If the exchange is over before the chosen operation comes up, nothing failed and the result
    // must be good.
    if (!fc.hit()) {
      EXPECT_TRUE(r);
      return;
    }
    ASSERT_FALSE(r) << "failure at " << fc.failAt();
    // Writing the request is a write and a flush; nothing is read then.
    EXPECT_EQ(r.error().step, fc.failAt() < 2 ? Step::Write : Step::Read) << fc.failAt();
    EXPECT_EQ(r.error().error.text(), fc.error().message()) << fc.failAt();
  });
  // The write, the flush and at least one read must have had their turn to fail, or one of the two
  // steps went unchecked.
  EXPECT_GE(points, 3u);
}

TEST(ConnectVia, AnAnswerThatEndsEarlyOrIsNoHttpIsAReadFailure) {
  // No byte at all, a status line without the blank line that ends a head, and a finished head
  // whose first line is no HTTP status line.
  const std::string answers[] = {"", "HTTP/1.1 200 OK\r\n", "SSH-2.0-OpenSSH\r\n\r\n"};
  ts::AsyncRunner run;
  for (const auto& a : answers) {
    ts::FaultStream s(a);
    auto r = run.run(connectVia(s, "t:1", {}));
    ASSERT_FALSE(r) << a;
    EXPECT_EQ(r.error().step, Step::Read) << a;
    EXPECT_FALSE(r.error().error.text().empty());
  }
}

TEST(ConnectVia, StopsBeforeTheAnswerWhenTheCallerGivesUp) {
  ts::AsyncRunner run;
  ts::FaultStream s("HTTP/1.1 200 OK\r\n\r\n");
  int sent = 0;
  ConnectOptions o;
  // Returning false ends the exchange once the request is out: the written bytes are there, but
  // none of the answer is consumed.
  o.onSent = [&] {
    ++sent;
    return false;
  };
  auto r = run.run(connectVia(s, "t:1", {}, std::move(o)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, Step::Stopped);
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(s.consumed(), 0u);
  EXPECT_FALSE(s.written().empty());
}

}  // namespace
}  // namespace net

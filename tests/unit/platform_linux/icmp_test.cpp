/*
 * Tests ICMP echo in two layers. The first part needs no network: it builds requests, turns them
 * into replies by hand, wraps them in IPv4 headers and feeds the parser good and damaged packets.
 * The second part pings the loopback address over real sockets, with the kinds this process may
 * open, and is skipped if there are none. Those runs check the counters, the hooks, the ways a run
 * can end early and that runs side by side don't take each other's replies.
 */
#include "platform/linux/icmp.h"
#include "support/requirements.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <vector>

namespace {

using namespace platform;
using namespace platform::linux_;
using namespace std::chrono_literals;

using Bytes = std::vector<uint8_t>;

TEST(IcmpChecksum, MatchesRfc1071) {
  struct Case {
    Bytes data;
    uint16_t sum;
  };
  // The sum adds 16-bit words, folds the carry back in and is then inverted. In the first case the
  // words add up to 0x2ddf0, and 0xddf0 + 2 gives 0xddf2. Four 0xff bytes give 0x1fffe, folded
  // 0xffff, inverted 0.
  const Case cases[] = {
      // RFC 1071 section 3's example: the one's complement sum is 0xddf2.
      {{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, static_cast<uint16_t>(~0xddf2)},
      {{}, 0xffff},
      {{0x01}, 0xfeff},  // an odd byte is padded with zero
      {{0xff, 0xff, 0xff, 0xff}, 0x0000},
      {{0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
        0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7},
       0xb861},  // the IPv4 header example of the checksum's Wikipedia page
  };
  for (const auto& c : cases) EXPECT_EQ(icmp::checksum(c.data), c.sum) << c.data.size() << " bytes";
}

TEST(IcmpPacket, EchoRequestLayout) {
  Bytes payload{1, 2, 3, 4, 5};
  auto p = icmp::buildEchoRequest(0x1234, 0xabcd, payload);
  // An 8-byte header and 5 bytes of payload. Identifier and sequence number follow in network byte
  // order, high byte first.
  ASSERT_EQ(p.size(), 13u);
  EXPECT_EQ(p[0], 8);  // echo request
  EXPECT_EQ(p[1], 0);
  EXPECT_EQ(p[4], 0x12);
  EXPECT_EQ(p[5], 0x34);
  EXPECT_EQ(p[6], 0xab);
  EXPECT_EQ(p[7], 0xcd);
  EXPECT_EQ(Bytes(p.begin() + 8, p.end()), payload);
  EXPECT_EQ(icmp::checksum(p), 0) << "a valid checksum sums to zero";
}

// An echo reply for `request`, as a peer would send it.
Bytes replyTo(Bytes p) {
  p[0] = 0;
  // The checksum field counts as zero while the sum is taken; with the request's old checksum left
  // in, the result would be wrong.
  p[2] = p[3] = 0;
  uint16_t c = icmp::checksum(p);
  p[2] = static_cast<uint8_t>(c >> 8);
  p[3] = static_cast<uint8_t>(c);
  return p;
}

// Puts a minimal IPv4 header before the message. Each option word adds 4 bytes, so two make a
// 28-byte header and a first byte of 0x47 instead of 0x45. lengthDelta makes the total length
// field disagree with the real size. The header checksum stays zero, so the parser must not insist
// on it.
Bytes withIpHeader(const Bytes& icmpMsg, size_t optionWords = 0, uint8_t proto = IPPROTO_ICMP, int lengthDelta = 0) {
  size_t ihl = 20 + 4 * optionWords;
  Bytes h(ihl, 0);
  h[0] = static_cast<uint8_t>(0x40 | (ihl / 4));
  size_t total = ihl + icmpMsg.size() + lengthDelta;
  h[2] = static_cast<uint8_t>(total >> 8);
  h[3] = static_cast<uint8_t>(total);
  h[8] = 64;
  h[9] = proto;
  h.insert(h.end(), icmpMsg.begin(), icmpMsg.end());
  return h;
}

TEST(IcmpPacket, ParsesRepliesAndRejectsTheRest) {
  const Bytes payload{9, 8, 7, 6, 5, 4, 3, 2};
  const Bytes request = icmp::buildEchoRequest(0x0102, 7, payload);
  const Bytes reply = replyTo(request);
  Bytes badSum = reply;
  // Flips a payload byte after the checksum was set, so the two no longer match.
  badSum[9] ^= 0xff;
  Bytes code1 = reply;
  code1[1] = 1;
  code1 = replyTo(code1);  // fix the checksum: only the code is wrong
  code1[1] = 1;
  Bytes ipv6 = withIpHeader(reply);
  // Only the version half of the byte changes, from 4 to 6; the header length stays 5 words.
  ipv6[0] = 0x65;

  struct Case {
    const char* name;
    Bytes packet;
    bool withIp;
    bool ok;
  };
  const Case cases[] = {
      {"bare reply", reply, false, true},
      {"reply after IPv4 header", withIpHeader(reply), true, true},
      {"IPv4 header with options", withIpHeader(reply, 2), true, true},
      {"IPv4 padding after the datagram ignored",
       [&] {
         auto p = withIpHeader(reply);
         // A zero byte here would not upset the checksum, so a parser that took it in would show
         // only by a size of 17 instead of 16 and a longer payload.
         p.push_back(0);
         return p;
       }(),
       true, true},
      {"request, not reply", request, false, false},
      {"bad checksum", badSum, false, false},
      {"code not zero", code1, false, false},
      {"shorter than a header", Bytes(reply.begin(), reply.begin() + 7), false, false},
      {"IPv4 total length past the end", withIpHeader(reply, 0, IPPROTO_ICMP, 1), true, false},
      {"not ICMP", withIpHeader(reply, 0, IPPROTO_UDP), true, false},
      {"not IPv4", ipv6, true, false},
      {"IPv4 header cut", Bytes(12, 0x45), true, false},
  };
  for (const auto& c : cases) {
    auto e = icmp::parseEchoReply(c.packet, c.withIp);
    ASSERT_EQ(e.has_value(), c.ok) << c.name;
    if (!e) continue;
    EXPECT_EQ(e->id, 0x0102) << c.name;
    EXPECT_EQ(e->seq, 7) << c.name;
    // The 8-byte ICMP header and 8 bytes of payload, without the IPv4 header.
    EXPECT_EQ(e->icmpBytes, 16u) << c.name;
    EXPECT_EQ(Bytes(e->payload.begin(), e->payload.end()), payload) << c.name;
  }
}

// The socket kinds this process may open (datagram ICMP needs the group in
// net.ipv4.ping_group_range, raw needs CAP_NET_RAW).
std::vector<IcmpSocketKind> availableKinds() {
  // Finds out by opening a socket of each kind and closing it at once, so the answer reflects the
  // rights the process has now.
  std::vector<IcmpSocketKind> kinds;
  for (auto [kind, type] :
       {std::pair{IcmpSocketKind::Datagram, SOCK_DGRAM}, std::pair{IcmpSocketKind::Raw, SOCK_RAW}}) {
    int fd = ::socket(AF_INET, type, IPPROTO_ICMP);
    if (fd >= 0) {
      kinds.push_back(kind);
      ::close(fd);
    }
  }
  return kinds;
}

const char* kindName(IcmpSocketKind k) {
  return k == IcmpSocketKind::Raw ? "raw" : k == IcmpSocketKind::Datagram ? "datagram" : "auto";
}

IcmpSettings settingsFor(IcmpSocketKind k) {
  IcmpSettings s;
  s.kind = k;
  return s;
}

const IPv4 kLoopback{0x7f000001};

// A macro and not a function, so that the skip is expanded inside the test body and can end the
// test itself. It belongs before the first use of a pinger.
#define SKIP_WITHOUT_ICMP()                                                           \
  if (availableKinds().empty())                                                       \
  SKIP_UNPROVIDED(                                                                    \
      "no ICMP socket available: not root (no CAP_NET_RAW) and the group is outside " \
      "net.ipv4.ping_group_range")

TEST(IcmpPinger, EchoesLoopbackWithEveryAvailableSocketKind) {
  SKIP_WITHOUT_ICMP();
  auto kinds = availableKinds();
  // Auto is tried as well; it has to work whenever one of the two real kinds does.
  kinds.push_back(IcmpSocketKind::Auto);
  for (auto kind : kinds) {
    IcmpPinger p(settingsFor(kind));
    auto rtt = p.Echo(kLoopback, 2000ms);
    ASSERT_TRUE(rtt) << kindName(kind) << ": " << rtt.error().text();
    EXPECT_GT(rtt->count(), 0) << kindName(kind);
  }
}

TEST(IcmpPinger, PingRunCountsEveryReply) {
  SKIP_WITHOUT_ICMP();
  for (auto kind : availableKinds()) {
    IcmpPinger p(settingsFor(kind));
    std::vector<int> beforeSend, seqs;
    PingOptions o;
    o.count = 3;
    o.interval = 20ms;
    o.timeout = 10s;
    o.beforeSend = [&](int sent) { beforeSend.push_back(sent); };
    o.onReply = [&](const PingReply& r) {
      EXPECT_EQ(r.from, kLoopback);
      EXPECT_EQ(r.bytes, 64) << "8-byte header and 56 bytes of data";
      seqs.push_back(r.seq);
      // Returning true lets the run go on; false would end it.
      return true;
    };
    auto st = p.Ping(kLoopback, o, base::Signal{});
    ASSERT_TRUE(st) << kindName(kind) << ": " << st.error().text();
    EXPECT_EQ(st->sent, 3) << kindName(kind);
    EXPECT_EQ(st->received, 3) << kindName(kind);
    EXPECT_GT(st->minRtt.count(), 0);
    EXPECT_LE(st->minRtt, st->avgRtt);
    EXPECT_LE(st->avgRtt, st->maxRtt);
    // The hook runs before each echo and gets the number already sent, so it starts at 0, as the
    // sequence numbers do.
    EXPECT_EQ(beforeSend, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(seqs, (std::vector<int>{0, 1, 2}));
  }
}

TEST(IcmpPinger, OnReplyCanEndTheRun) {
  SKIP_WITHOUT_ICMP();
  IcmpPinger p;
  PingOptions o;
  o.count = 0;  // no limit: only the reply hook (or the safety time-out) ends it
  o.interval = 10s;
  o.timeout = 30s;
  int replies = 0;
  // The first reply raises the count to 1, and 1 < 1 is false, so the run ends there instead of
  // waiting 10 seconds for the next echo.
  o.onReply = [&](const PingReply&) { return ++replies < 1; };
  auto st = p.Ping(kLoopback, o, base::Signal{});
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->sent, 1);
  EXPECT_EQ(st->received, 1);
  EXPECT_EQ(replies, 1);
}

TEST(IcmpPinger, ClosedSignalSendsNothing) {
  SKIP_WITHOUT_ICMP();
  IcmpPinger p;
  base::Signal cancel;
  // Closed before the run starts, so even the first echo must not go out.
  cancel.close();
  PingOptions o;
  o.count = 5;
  auto st = p.Ping(kLoopback, o, cancel);
  // Being cancelled is not an error: the run succeeds and reports zero for both counts.
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->sent, 0);
  EXPECT_EQ(st->received, 0);
}

TEST(IcmpPinger, CancelEndsAWaitingRun) {
  SKIP_WITHOUT_ICMP();
  IcmpPinger p;
  base::Signal cancel;
  std::promise<void> firstReply;
  PingOptions o;
  o.count = 0;
  o.interval = 1h;  // after the first echo the run only waits
  o.timeout = 60s;  // bounds the test should the cancel be lost
  o.onReply = [&](const PingReply&) {
    // A second reply would make set_value throw; the interval of an hour keeps that from
    // happening.
    firstReply.set_value();
    return true;
  };
  auto run = std::async(std::launch::async, [&] { return p.Ping(kLoopback, o, cancel); });
  // Waits for the reply before cancelling, so that the signal meets a run that is idle between
  // echoes. Cancelling earlier could leave the counts below at 0.
  ASSERT_EQ(firstReply.get_future().wait_for(30s), std::future_status::ready);
  cancel.close();
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready) << "the run did not end on cancel";
  auto st = run.get();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->sent, 1);
  EXPECT_EQ(st->received, 1);
}

TEST(IcmpPinger, ConcurrentRunsKeepTheirRepliesApart) {
  SKIP_WITHOUT_ICMP();
  // On raw sockets every run sees every reply; each must count only its own.
  for (auto kind : availableKinds()) {
    // The four runs share one pinger, so it must cope with calls from several threads at once.
    IcmpPinger p(settingsFor(kind));
    PingOptions o;
    o.count = 5;
    o.interval = 5ms;
    o.timeout = 10s;
    // Declared after the pinger and the options, which the tasks use by reference. If an assertion
    // leaves the loop early, the futures are destroyed first and wait for their tasks, so these
    // never outlive what they use.
    std::vector<std::future<base::Result<PingStats>>> runs;
    for (int i = 0; i < 4; ++i)
      runs.push_back(std::async(std::launch::async, [&] { return p.Ping(kLoopback, o, base::Signal{}); }));
    for (auto& r : runs) {
      auto st = r.get();
      ASSERT_TRUE(st) << st.error().text();
      EXPECT_EQ(st->sent, 5) << kindName(kind);
      EXPECT_EQ(st->received, 5) << kindName(kind);
    }
  }
}

}  // namespace

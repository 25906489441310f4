// Real echoes between two network namespaces of the test's own, joined by a
// veth pair; the pinging sockets are opened inside the namespace.

#include "platform/linux/icmp.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "e2e/platform_linux/netns.h"
#include "support/requirements.h"

namespace {

using namespace platform;
using namespace platform::linux_;
using namespace std::chrono_literals;

// Pings across a veth pair, vp in one namespace and vt in the other, and checks what IcmpPinger
// reports for a peer that answers, a silent peer and a cancelled run. SetUp builds the pair anew
// for each test, so a link taken down in one does not reach the next. The pinger runs inside the
// pinging namespace, and its result comes back wrapped: the outer layer tells whether the
// namespace was entered, the inner one how the ping went. Tests therefore check the outer layer
// before they dereference it.
const IPv4 kPinger = *IPv4::parse("10.77.2.1");
const IPv4 kTarget = *IPv4::parse("10.77.2.2");

IcmpSettings settingsFor(IcmpSocketKind k, std::chrono::milliseconds echoTimeout = 10s) {
  IcmpSettings s;
  s.kind = k;
  s.echoTimeout = echoTimeout;
  return s;
}

const char* kindName(IcmpSocketKind k) {
  return k == IcmpSocketKind::Raw ? "raw" : k == IcmpSocketKind::Datagram ? "datagram" : "auto";
}

class IcmpNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto why = e2e::missingPrerequisite({"ip"});
    if (!why.empty()) SKIP_UNPROVIDED("ICMP end-to-end tests skipped: " + why);
    here_ = std::make_unique<e2e::Netns>();
    there_ = std::make_unique<e2e::Netns>();
    ASSERT_TRUE(here_->ok()) << here_->error();
    ASSERT_TRUE(there_->ok()) << there_->error();
    // The peer end is created directly in the other namespace, so vt has to be addressed and
    // brought up through there_, not here_.
    ASSERT_EQ(here_->ip({"link", "add", "vp", "type", "veth", "peer", "name", "vt", "netns", there_->name()}).status,
              0);
    ASSERT_EQ(here_->ip({"addr", "add", kPinger.str() + "/24", "dev", "vp"}).status, 0);
    ASSERT_EQ(there_->ip({"addr", "add", kTarget.str() + "/24", "dev", "vt"}).status, 0);
    ASSERT_EQ(here_->ip({"link", "set", "vp", "up"}).status, 0);
    ASSERT_EQ(there_->ip({"link", "set", "vt", "up"}).status, 0);
    // Datagram ICMP sockets for every group, in the pinging namespace only.
    auto r = here_->exec({"sysctl", "-q", "-w", "net.ipv4.ping_group_range=0 2147483647"});
    ASSERT_EQ(r.status, 0) << r.output;
  }

  // Runs `fn` with the pinger inside the pinging namespace.
  template <typename F>
  auto inside(F fn) {
    // The EXPECT records a failed entry but does not stop the caller, which still has to assert
    // the returned value before using it.
    auto out = e2e::inNetns(*here_, fn);
    EXPECT_TRUE(out) << "could not enter " << here_->name();
    return out;
  }

  void takeTargetDown() { ASSERT_EQ(there_->ip({"link", "set", "vt", "down"}).status, 0); }

  // Made in SetUp after the prerequisite check, so a skipped test creates no namespace.
  std::unique_ptr<e2e::Netns> here_, there_;
};

TEST_F(IcmpNetnsTest, EchoesAnAddressInAnotherNamespace) {
  for (auto kind : {IcmpSocketKind::Datagram, IcmpSocketKind::Raw, IcmpSocketKind::Auto}) {
    auto rtt = inside([&] { return IcmpPinger(settingsFor(kind)).Echo(kTarget, 5s); });
    ASSERT_TRUE(rtt);
    ASSERT_TRUE(*rtt) << kindName(kind) << ": " << rtt->error().text();
    // Even a veth round trip has to count above zero, so the duration's unit must be fine enough
    // not to round it down to 0.
    EXPECT_GT((*rtt)->count(), 0) << kindName(kind);
  }
}

TEST_F(IcmpNetnsTest, PingRunGetsEveryReply) {
  for (auto kind : {IcmpSocketKind::Datagram, IcmpSocketKind::Raw}) {
    PingOptions o;
    o.count = 4;
    o.interval = 50ms;
    o.timeout = 10s;
    std::vector<IPv4> from;
    o.onReply = [&](const PingReply& r) {
      from.push_back(r.from);
      return true;
    };
    auto st = inside([&] { return IcmpPinger(settingsFor(kind)).Ping(kTarget, o, base::Signal{}); });
    ASSERT_TRUE(st);
    ASSERT_TRUE(*st) << kindName(kind) << ": " << st->error().text();
    EXPECT_EQ((*st)->sent, 4) << kindName(kind);
    EXPECT_EQ((*st)->received, 4) << kindName(kind);
    // Comparing with four copies of the target catches a missed callback as well as a reply
    // credited to another address.
    EXPECT_EQ(from, std::vector<IPv4>(4, kTarget));
  }
}

TEST_F(IcmpNetnsTest, SilentAddressTimesOut) {
  // Answered first, so the silence below is the peer's, not the set-up's.
  auto ok = inside([&] { return IcmpPinger().Echo(kTarget, 5s); });
  ASSERT_TRUE(ok && *ok) << "target did not answer while up";
  takeTargetDown();
  for (auto kind : {IcmpSocketKind::Datagram, IcmpSocketKind::Raw}) {
    auto rtt = inside([&] { return IcmpPinger(settingsFor(kind)).Echo(kTarget, 500ms); });
    ASSERT_TRUE(rtt);
    ASSERT_FALSE(*rtt) << kindName(kind);
    // Only the timeout error passes, so a failed send or an unopened socket cannot be taken for
    // silence.
    EXPECT_TRUE(rtt->error().is(kEchoTimedOut)) << rtt->error().text();
  }
}

TEST_F(IcmpNetnsTest, SilentAddressRunSendsAllAndReceivesNone) {
  takeTargetDown();
  PingOptions o;
  o.count = 3;
  o.interval = 50ms;
  o.timeout = 5s;
  // Three echoes waiting 300ms each with 50ms between them need about 1s, well inside the 5s
  // limit, so the count ends the run.
  auto st =
      inside([&] { return IcmpPinger(settingsFor(IcmpSocketKind::Auto, 300ms)).Ping(kTarget, o, base::Signal{}); });
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st) << "no reply is not an error: " << st->error().text();
  EXPECT_EQ((*st)->sent, 3);
  EXPECT_EQ((*st)->received, 0);
}

TEST_F(IcmpNetnsTest, CancelEndsARunWaitingForASilentAddress) {
  takeTargetDown();
  base::Signal cancel;
  std::promise<void> echoSent;
  PingOptions o;
  // With a count of 0 no number of echoes ends the run, which leaves the cancel or the timeout to
  // do it.
  o.count = 0;
  o.interval = 50ms;
  o.timeout = 60s;  // bounds the test should the cancel be lost
  // The promise is set at one value of the counter only, as a second set_value would throw.
  o.beforeSend = [&](int sent) {
    if (sent == 1) echoSent.set_value();
  };
  // The run needs its own thread so that this one can close the signal. If an assertion below
  // fails, the future's destructor waits for the run to end, and being declared last it does so
  // before the options, promise and signal that the run refers to are destroyed.
  auto run = std::async(std::launch::async,
                        [&] { return e2e::inNetns(*here_, [&] { return IcmpPinger().Ping(kTarget, o, cancel); }); });
  ASSERT_EQ(echoSent.get_future().wait_for(30s), std::future_status::ready);
  cancel.close();
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready) << "the run did not end on cancel";
  auto st = run.get();
  ASSERT_TRUE(st);
  // A cancelled run still returns its statistics rather than an error.
  ASSERT_TRUE(*st) << st->error().text();
  EXPECT_GE((*st)->sent, 1);
  EXPECT_EQ((*st)->received, 0);
}

}  // namespace

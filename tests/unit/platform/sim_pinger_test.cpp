/*
 * Runs the simulated host's ping, privilege and service wiring code against a scripted machine. A
 * ping test first sets a target or a fault on sim, then calls the service through host, and last
 * compares the returned statistics with what the callbacks saw and with the request count in the
 * machine state. The privilege tests read the kept privilege from that same state. The wiring test
 * stands apart: it builds its own host instead of using the fixture's.
 */
#include "platform/sim/pinger.h"
#include "sim_fixture.h"

namespace simtest {
namespace {

using SimPingerTest = SimPc;

// The short interval keeps multi-request runs fast. A count of 0 sets no limit, so such a run
// needs a callback, a cancel or a time-out to end it.
PingOptions quick(int count) {
  PingOptions o;
  o.count = count;
  o.interval = std::chrono::milliseconds(1);
  return o;
}

int requests(SimHost& sim, IPv4 t) {
  // Looks the target up before indexing, because operator[] on a missing key would insert an entry
  // and so alter the machine being checked.
  return sim.with([&](SimMachine& m) { return m.pingTargets.count(t) ? m.pingTargets[t].requests : 0; });
}

TEST_F(SimPingerTest, RunsFollowTheScript) {
  struct Case {
    const char* name;
    SimPingTarget target;
    int count;
    int wantReceived;
    // Sequence numbers count requests from 0, not replies: with the first two of four unanswered,
    // the replies that arrive carry 2 and 3.
    std::vector<int> wantSeqs;
  } cases[] = {
      {"reachable", {true, std::chrono::microseconds(200), 0, 0}, 3, 3, {0, 1, 2}},
      {"unreachable", {false, std::chrono::microseconds(200), 0, 0}, 3, 0, {}},
      {"answers after two", {true, std::chrono::microseconds(200), 2, 0}, 4, 2, {2, 3}},
  };
  for (const auto& c : cases) {
    auto target = ip("10.0.0.1");
    sim->setPingTarget(target, c.target);
    std::vector<int> seqs, beforeSends;
    auto opts = quick(c.count);
    opts.onReply = [&](const PingReply& r) {
      EXPECT_EQ(r.from, target);
      EXPECT_EQ(r.rtt, c.target.rtt);
      seqs.push_back(r.seq);
      return true;
    };
    opts.beforeSend = [&](int sent) { beforeSends.push_back(sent); };
    auto st = host->pinger->Ping(target, opts, base::Signal());
    ASSERT_TRUE(st) << c.name;
    EXPECT_EQ(st->sent, c.count) << c.name;
    EXPECT_EQ(st->received, c.wantReceived) << c.name;
    EXPECT_EQ(seqs, c.wantSeqs) << c.name;
    EXPECT_EQ(beforeSends.size(), static_cast<size_t>(c.count)) << c.name;
    // The cases share one address, yet each expects only its own count, so setting the target
    // again has to restart its request counter.
    EXPECT_EQ(requests(*sim, target), c.count) << c.name;
    if (c.wantReceived) {
      EXPECT_EQ(st->avgRtt, c.target.rtt) << c.name;
    }
  }
}

TEST_F(SimPingerTest, UnknownTargetsNeverAnswer) {
  auto st = host->pinger->Ping(ip("192.0.2.77"), quick(2), base::Signal());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->sent, 2);
  EXPECT_EQ(st->received, 0);
}

TEST_F(SimPingerTest, OnReplyFalseCancelAndTimeoutEndTheRun) {
  auto target = ip("10.0.0.1");
  // A default target has to answer, since the first run below has no count limit and ends only
  // through its reply callback.
  sim->setPingTarget(target, SimPingTarget{});

  auto stopAtFirst = quick(0);
  stopAtFirst.onReply = [](const PingReply&) { return false; };
  EXPECT_EQ(host->pinger->Ping(target, stopAtFirst, base::Signal())->sent, 1);

  base::Signal cancel;
  auto cancelAtThird = quick(0);
  // The callback gets the number already sent, 0 before the first request. At 2 the third is about
  // to go, and closing the signal here holds it back, so sent stays 2.
  cancelAtThird.beforeSend = [&](int sent) {
    if (sent == 2) cancel.close();
  };
  auto st = host->pinger->Ping(target, cancelAtThird, cancel);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->sent, 2) << "a cancel seen before the send stops it";

  // No count limit: the time-out alone ends the run.
  auto bounded = quick(0);
  bounded.timeout = std::chrono::milliseconds(20);
  EXPECT_TRUE(host->pinger->Ping(ip("192.0.2.1"), bounded, base::Signal()));
}

TEST_F(SimPingerTest, EchoAnswersOrTimesOut) {
  sim->setPingTarget(ip("10.0.0.1"), SimPingTarget{true, std::chrono::microseconds(300), 0, 0});
  EXPECT_EQ(host->pinger->Echo(ip("10.0.0.1"), std::chrono::milliseconds(50)).value(), std::chrono::microseconds(300));
  // A lost echo is an error, whereas Ping reports lost requests as a successful run with nothing
  // received.
  auto lost = host->pinger->Echo(ip("10.0.0.2"), std::chrono::milliseconds(1));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().text(), "Request timed out.");
}

TEST_F(SimPingerTest, FaultsFailTheRunItself) {
  sim->injectFault("icmp.Ping", "An attempt was made to access a socket in a way forbidden by its access permissions.");
  EXPECT_FALSE(host->pinger->Ping(ip("10.0.0.1"), quick(1), base::Signal()));
  sim->injectFault("icmp.Echo", "The network is not present.");
  EXPECT_FALSE(host->pinger->Echo(ip("10.0.0.1"), std::chrono::milliseconds(1)));
  EXPECT_EQ(requests(*sim, ip("10.0.0.1")), 0) << "nothing was sent";
}

using SimPrivilegesTest = SimPc;

TEST_F(SimPrivilegesTest, KeepsTheNamedPrivilege) {
  ASSERT_TRUE(host->privileges->DropAllExcept("SeLoadDriverPrivilege"));
  EXPECT_EQ(sim->with([](SimMachine& m) { return m.privilegeKept; }), "SeLoadDriverPrivilege");
}

TEST_F(SimPrivilegesTest, UnknownPrivilegeAndFaultsFail) {
  auto bad = host->privileges->DropAllExcept("LoadDriver");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "A specified privilege does not exist.");
  sim->injectFault("privileges.DropAllExcept", "Access is denied.");
  EXPECT_EQ(host->privileges->DropAllExcept("SeLoadDriverPrivilege").error().text(), "Access is denied.");
  // Neither the unknown name nor the injected fault may leave a kept privilege behind.
  EXPECT_FALSE(sim->with([](SimMachine& m) { return m.privilegeKept; }));
}

TEST(SimHostWiring, EveryServiceThisBackendProvidesIsThere) {
  auto scm = std::make_shared<SimScm>(true, [](const std::string&, const ServiceStatus&) {});
  auto sim = SimHost::create(std::make_shared<EnvPaths>("/tmp/unused"), scm);
  auto h = sim->host();
  EXPECT_TRUE(h->scm && h->paths && h->wgDriver && h->ipHelper && h->processes && h->powerShell && h->pinger &&
              h->privileges && h->resolver && h->certStore && h->wgUserspace);
  EXPECT_TRUE(sim->with([](SimMachine& m) { return m.adapters.empty() && m.routes.empty(); }))
      << "create without a machine gives an empty one";
}

}  // namespace
}  // namespace simtest

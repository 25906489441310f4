// The simulated PC resolves names from its own hosts table and its own DNS
// server, never through the real machine's resolver.
#include <gtest/gtest.h>

#include <array>

#include "platform/sim/resolver.h"
#include "platform/winmodel/machine_file.h"
#include "sim_pc.h"
#include "support/dns_fake_upstream.h"

namespace {

using namespace simpc;
using namespace std::chrono_literals;

// Builds a reply by letting SetReply copy what it needs from the request, then adding one A record
// per address with a TTL of 60 seconds. Each record reuses the question's own name, so the request
// must hold a question; an empty list gives a reply with no answers.
dns::Message answerWith(const dns::Message& req, uint16_t rcode, std::vector<std::array<uint8_t, 4>> ips) {
  dns::Message m;
  m.SetReply(req, rcode);
  for (const auto& ip : ips) m.answer.push_back(dns::makeA(req.question[0].name, 60, ip));
  return m;
}

class SimResolverTest : public SimPcTest {
 protected:
  // The machine's DNS server, moved to the fake's port.
  std::shared_ptr<SimResolver> resolverAt(uint16_t port) {
    // The resolver shares the fixture's simulated host, so a hosts entry added through `sim` is
    // there for its lookups.
    auto r = std::make_shared<SimResolver>(sim);
    r->server = "127.0.0.1";
    r->port = port;
    r->timeout = 5s;
    return r;
  }
};

TEST_F(SimResolverTest, NamesComeFromTheHostsTableThenTheMachinesOwnServer) {
  testsupport::DnsFakeUpstream server([](const dns::Message& req, int) -> testsupport::DnsScriptReply {
    // The name arrives fully qualified, with a final dot, although the case below asks without
    // one.
    if (req.question[0].name == "app.corp.example.")
      return testsupport::DnsScriptReply(answerWith(req, dns::RcodeSuccess, {{10, 0, 0, 7}, {10, 0, 0, 8}}));
    return testsupport::DnsScriptReply(answerWith(req, dns::RcodeNameError, {}));
  });
  // The key is lower-case with no final dot, so "TIER.example." matches only if the lookup ignores
  // both differences.
  sim->with([](SimMachine& m) { m.hosts["tier.example"] = {*IPv4::parse("127.0.0.9")}; });
  auto r = resolverAt(server.port());
  struct Case {
    const char* name;
    std::vector<std::string> want;  // empty: an error
    int queries;                    // the server's count after the lookup
  } cases[] = {
      {"198.51.100.4", {"198.51.100.4"}, 0},
      {"localhost", {"127.0.0.1"}, 0},
      {"TIER.example.", {"127.0.0.9"}, 0},
      {"app.corp.example", {"10.0.0.7", "10.0.0.8"}, 1},
      {"missing.example", {}, 2},
  };
  // The query count is cumulative, so the order of the cases matters: the first three leave it at
  // 0, "app.corp.example" makes it 1 and "missing.example" makes it 2.
  for (const auto& c : cases) {
    auto got = r->LookupIPv4(c.name, {});
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      std::vector<std::string> texts;
      for (const auto& ip : *got) texts.push_back(ip.str());
      EXPECT_EQ(texts, c.want) << c.name;
    }
    EXPECT_EQ(server.count(), c.queries) << c.name;
  }
}

TEST_F(SimResolverTest, ASilentServerTimesOutAndACancelEndsTheWait) {
  testsupport::DnsFakeUpstream silent([](const dns::Message&, int) { return testsupport::DnsScriptReply{}; });
  auto r = resolverAt(silent.port());
  r->timeout = 50ms;
  auto timedOut = r->LookupIPv4("slow.example", {});
  ASSERT_FALSE(timedOut);
  EXPECT_NE(timedOut.error().text().find("did not answer"), std::string::npos) << timedOut.error().text();

  // With ten minutes to wait, only the cancel can end this lookup promptly. The signal is already
  // closed when the lookup starts.
  r->timeout = 600s;
  base::Signal cancel;
  cancel.close();
  auto cancelled = r->LookupIPv4("slow.example", cancel);
  ASSERT_FALSE(cancelled);
  EXPECT_NE(cancelled.error().text().find("canceled"), std::string::npos) << cancelled.error().text();
}

// The hosts table lives in the machine file, so a test sets it up for the
// real service process too.
TEST_F(SimResolverTest, TheHostsTableRoundTripsThroughTheMachineFile) {
  auto m = SimMachine::defaultWindowsHost();
  m.hosts["tier.example"] = {*IPv4::parse("127.0.0.9"), *IPv4::parse("127.0.0.10")};
  // Decoding starts from an empty machine, so the hosts can come only from the encoded text.
  auto back = decodeMachine(encodeMachine(m), SimMachine{});
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->hosts, m.hosts);
  EXPECT_EQ(encodeMachine(SimMachine::defaultWindowsHost()).find("\"hosts\""), std::string::npos)
      << "a machine without one keeps the file as it was";
}

}  // namespace

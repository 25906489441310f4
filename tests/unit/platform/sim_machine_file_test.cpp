// The simulated machine keeps its state across a restart of the service's
// process, as a real machine does.
#include "base/files.h"
#include "platform/sim/machine_file.h"
#include "sim_fixture.h"

namespace simtest {
namespace {

class SimMachineFileTest : public SimPc {
 protected:
  std::string statePath() const { return (root / kMachineStateFile).string(); }
  // The next process on the same machine.
  SimHostPtr restart() {
    sim.reset();
    host.reset();
    auto scm = std::make_shared<SimScm>(true, [](const std::string&, const ServiceStatus&) {});
    scm->setHandleSignals(false);
    auto next = SimHost::create(std::make_shared<EnvPaths>(root.string()), scm, SimMachine::defaultWindowsHost());
    auto r = next->keepStateIn(statePath());
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return next;
  }
  std::string text() { return base::readFile(statePath()).value_or(""); }
};

TEST_F(SimMachineFileTest, EncodingRoundTrips) {
  auto m = SimMachine::defaultWindowsHost();
  m.nrptRules.push_back(SimNrptRule{*Guid::parse("{11111111-2222-3333-4444-555555555555}"), 2, {".corp.example"},
                                    {"10.0.0.53"}, "CVL_.corp.example"});
  m.winHttpAdvProxy = R"({"Proxy":"127.0.0.1:8080"})";
  m.winHttpAdvProxyScope = "machine";
  m.dnsCacheFlushes = 3;
  auto text = encodeMachine(m);
  auto back = decodeMachine(text, SimMachine{});
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(encodeMachine(*back), text);
  EXPECT_EQ(back->describe(), m.describe());
}

TEST_F(SimMachineFileTest, PartsTheFileLacksKeepTheirDefaults) {
  auto back = decodeMachine(R"({"dns_client":{"nrpt_rules":[],"next_nrpt_seed":7,"cache_flushes":1},"registry":{}})",
                            SimMachine::defaultWindowsHost());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->adapters.size(), 2u) << "no network part: the default machine's";
  EXPECT_EQ(back->nextNrptSeed, 7u);
  EXPECT_FALSE(decodeMachine(R"({"network":{"adapters":[{"luid":1}]}})", SimMachine{}));
  EXPECT_FALSE(decodeMachine("[]", SimMachine{}));
}

TEST_F(SimMachineFileTest, ChangesAreWrittenAsTheyHappen) {
  ASSERT_TRUE(sim->keepStateIn(statePath()));
  EXPECT_NE(text().find("\"Ethernet\""), std::string::npos);
  Luid eth = sim->with([](SimMachine& m) { return m.adapterByName("Ethernet")->luid; });
  ASSERT_TRUE(host->ipHelper->CreateRoute(ForwardRow{eth, 4, pfx("198.51.100.0/24"), ip("192.168.1.1"), 1}));
  EXPECT_NE(text().find("\"198.51.100.0/24\""), std::string::npos) << text();
  cmd("route DELETE 198.51.100.0 MASK 255.255.255.0");
  EXPECT_EQ(text().find("\"198.51.100.0/24\""), std::string::npos) << text();
}

// A burst of changes (a learnt batch of routes, a tear-down) is written
// once, when the hold ends; each change is in force at once all the same.
TEST_F(SimMachineFileTest, ChangesUnderAHoldAreWrittenWhenTheLastHoldEnds) {
  ASSERT_TRUE(sim->keepStateIn(statePath()));
  Luid eth = sim->with([](SimMachine& m) { return m.adapterByName("Ethernet")->luid; });
  auto outer = host->ipHelper->HoldChanges();
  auto inner = host->ipHelper->HoldChanges();
  ASSERT_TRUE(outer && inner);
  ASSERT_TRUE(host->ipHelper->CreateRoute(ForwardRow{eth, 4, pfx("198.51.100.0/24"), ip("192.168.1.1"), 1}));
  ASSERT_TRUE(host->ipHelper->CreateRoute(ForwardRow{eth, 4, pfx("203.0.113.0/24"), ip("192.168.1.1"), 1}));
  auto table = host->ipHelper->GetForwardTable();
  ASSERT_TRUE(table);
  EXPECT_EQ(std::count_if(table->begin(), table->end(),
                          [](const ForwardRow& r) {
                            auto d = r.destination.str();
                            return d == "198.51.100.0/24" || d == "203.0.113.0/24";
                          }),
            2);
  EXPECT_EQ(text().find("\"198.51.100.0/24\""), std::string::npos) << "written during the hold";
  inner.reset();
  EXPECT_EQ(text().find("\"198.51.100.0/24\""), std::string::npos) << "written before the last hold ended";
  outer.reset();
  EXPECT_NE(text().find("\"198.51.100.0/24\""), std::string::npos) << text();
  EXPECT_NE(text().find("\"203.0.113.0/24\""), std::string::npos) << text();
  // Without a hold, each change is written again as it happens.
  cmd("route DELETE 198.51.100.0 MASK 255.255.255.0");
  EXPECT_EQ(text().find("\"198.51.100.0/24\""), std::string::npos) << text();
}

TEST_F(SimMachineFileTest, ARestartKeepsTheMachineButNotTheDeadProcessAdapters) {
  ASSERT_TRUE(sim->keepStateIn(statePath()));
  Luid eth = sim->with([](SimMachine& m) { return m.adapterByName("Ethernet")->luid; });
  ASSERT_TRUE(host->ipHelper->CreateRoute(ForwardRow{eth, 4, pfx("198.51.100.0/24"), ip("192.168.1.1"), 1}));
  // The process is killed while its adapter, with an address and a route,
  // is up: nothing closes the adapter.
  auto wg = makeWg("wgk");
  cmd("netsh interface ipv4 add address name=wgk address=10.200.0.100/32");
  ASSERT_TRUE(host->ipHelper->CreateRoute(ForwardRow{wg->luid(), 0, pfx("10.10.0.0/16"), ip("10.200.0.100"), 1}));
  uint32_t nextIndex = sim->with([](SimMachine& m) { return m.nextIfIndex; });

  auto next = restart();
  next->with([&](SimMachine& m) {
    EXPECT_EQ(m.adapterByName("wgk"), nullptr) << "the driver removed the dead process's adapter";
    for (const auto& r : m.routes) EXPECT_NE(r.luid, wg->luid()) << r.destination.str();
    EXPECT_TRUE(std::any_of(m.routes.begin(), m.routes.end(), [](const ForwardRow& r) {
      return r.destination.str() == "198.51.100.0/24";
    })) << "the machine's own routes stay";
    EXPECT_EQ(m.nextIfIndex, nextIndex) << "indexes are not reused";
  });
  EXPECT_EQ(text().find("wgk"), std::string::npos) << "written as loaded";
  wg.reset();
}

TEST_F(SimMachineFileTest, OneProcessKeepsTheFileAtATime) {
  ASSERT_TRUE(sim->keepStateIn(statePath()));
  auto scm = std::make_shared<SimScm>(true, [](const std::string&, const ServiceStatus&) {});
  auto other = SimHost::create(std::make_shared<EnvPaths>(root.string()), scm, SimMachine::defaultWindowsHost());
  auto r = other->keepStateIn(statePath());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("kept by another running process"), std::string::npos) << r.error().text();
}

TEST_F(SimMachineFileTest, AnUnreadableFileIsRefusedAndLeftAlone) {
  ASSERT_TRUE(base::writeFileAtomic(statePath(), "{\"network\": 1}", 0600));
  auto r = sim->keepStateIn(statePath());
  ASSERT_FALSE(r);
  EXPECT_EQ(text(), "{\"network\": 1}");
  EXPECT_NE(sim->with([](SimMachine& m) { return m.adapterByName("Ethernet"); }), nullptr);
}

}  // namespace
}  // namespace simtest

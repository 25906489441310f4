// The simulated machine keeps its state across a restart of the service's
// process, as a real machine does.
#include <filesystem>
#include <functional>

#include "base/files.h"
#include "base/json.h"
#include "platform/winmodel/machine_file.h"
#include "sim_fixture.h"

namespace simtest {
namespace {

// Adds a state file under the test's root. SetUp makes a host that keeps no state, so a test has
// to call keepStateIn itself before changes are saved. text() shows what a reader would load,
// journal included, while raw() shows the bytes of the main file alone; the difference tells where
// a change was written.
class SimMachineFileTest : public SimPc {
 protected:
  std::string statePath() const { return (root / kMachineStateFile).string(); }
  // The next process on the same machine.
  SimHostPtr restart() {
    // Both handles are dropped first because the file has one keeper at a time, and the new host
    // could not take it otherwise. The fixture's sim and host are null from here on, so the test
    // must go on with the returned host.
    sim.reset();
    host.reset();
    auto scm = std::make_shared<SimScm>(true, [](const std::string&, const ServiceStatus&) {});
    scm->setHandleSignals(false);
    // The default machine is only a starting point; keepStateIn puts the saved state in its place.
    auto next = SimHost::create(std::make_shared<EnvPaths>(root.string()), scm, SimMachine::defaultWindowsHost());
    auto r = next->keepStateIn(statePath());
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return next;
  }
  // The machine as the file and its journal keep it.
  std::string text() {
    // Loads over an empty machine, so whatever shows up in the text came from disk and not from
    // the defaults. Encoding it again gives text that can be compared with the live machine's; a
    // failed load gives "".
    auto m = loadMachineFile(statePath(), SimMachine{});
    return m ? encodeMachine(*m) : "";
  }
  std::string raw() { return base::readFile(statePath()).value_or(""); }
};

TEST_F(SimMachineFileTest, EncodingRoundTrips) {
  auto m = SimMachine::defaultWindowsHost();
  m.nrptRules.push_back(SimNrptRule{*Guid::parse("{11111111-2222-3333-4444-555555555555}"), 2, {".corp.example"},
                                    {"10.0.0.53"}, "CVL_.corp.example"});
  m.winHttpAdvProxy = R"({"Proxy":"127.0.0.1:8080"})";
  m.winHttpAdvProxyScope = "machine";
  m.dnsCacheFlushes = 3;
  auto text = encodeMachine(m);
  // Decoding over an empty machine means that a field the decoder missed cannot be filled in from
  // the default host.
  auto back = decodeMachine(text, SimMachine{});
  ASSERT_TRUE(back) << back.error().text();
  // An equal second encoding shows that decoding kept everything the encoder writes, and
  // describe() then compares the two machines in another way.
  EXPECT_EQ(encodeMachine(*back), text);
  EXPECT_EQ(back->describe(), m.describe());
}

TEST_F(SimMachineFileTest, PartsTheFileLacksKeepTheirDefaults) {
  auto back = decodeMachine(R"({"dns_client":{"nrpt_rules":[],"next_nrpt_seed":7,"cache_flushes":1},"registry":{}})",
                            SimMachine::defaultWindowsHost());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->adapters.size(), 2u) << "no network part: the default machine's";
  EXPECT_EQ(back->nextNrptSeed, 7u);
  // A part may be absent, but one that is present has to be complete: an adapter with nothing but
  // a LUID is refused, not filled in. The top level has to be an object, so an array fails too.
  EXPECT_FALSE(decodeMachine(R"({"network":{"adapters":[{"luid":1}]}})", SimMachine{}));
  EXPECT_FALSE(decodeMachine("[]", SimMachine{}));
}

TEST_F(SimMachineFileTest, ChangesAreWrittenAsTheyHappen) {
  ASSERT_TRUE(sim->keepStateIn(statePath()));
  // Nothing has changed yet, so keepStateIn itself must have written the first file.
  EXPECT_NE(text().find("\"Ethernet\""), std::string::npos);
  Luid eth = sim->with([](SimMachine& m) { return m.adapterByName("Ethernet")->luid; });
  ASSERT_TRUE(host->ipHelper->CreateRoute(ForwardRow{eth, 4, pfx("198.51.100.0/24"), ip("192.168.1.1"), 1}));
  EXPECT_NE(text().find("\"198.51.100.0/24\""), std::string::npos) << text();
  // Goes through the route command instead of the IP helper, to show that changes made by a
  // simulated program are saved too.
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
  // text() replays the journal as well, so finding nothing means the route is in neither the file
  // nor the journal.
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

// The index is fixed at 4, which is the default host's Ethernet adapter. Tests that work on bare
// tables can pass made-up LUIDs, since no host looks them up.
ForwardRow row(Luid luid, const char* dest, const char* hop = "192.168.1.1", uint32_t metric = 1) {
  return ForwardRow{luid, 4, pfx(dest), ip(hop), metric, IpProtoNetmgmt};
}

// Whatever one table became, the journal line takes a reader from the old
// table to the new one.
TEST(RouteJournal, ALineReplaysAnyChangeOfTheTable) {
  const auto a = row(1, "10.0.0.1/32"), b = row(1, "10.0.0.2/32"), c = row(1, "10.0.0.3/32"),
             d = row(2, "10.0.0.4/32"), a2 = row(1, "10.0.0.1/32", "192.168.1.2");
  struct Case {
    const char* what;
    std::vector<ForwardRow> before, after;
    // Counts the rows removed plus the rows added. Going from a, b, c to b, d removes a and c and
    // adds d, which makes 3. Added rows go to the end of the table, so changing the first of three
    // rows in place means removing all 3 and adding all 3 again to keep the order, which makes 6.
    size_t rows;  // in the line
  } cases[] = {
      {"rows appended", {a, b}, {a, b, c, d}, 2},
      {"a row in the middle removed", {a, b, c}, {a, c}, 1},
      {"removed and appended", {a, b, c}, {b, d}, 3},
      {"everything removed", {a, b}, {}, 2},
      {"a twin removed", {a, a, b}, {a, b}, 1},
      {"a row changed in place costs the rows after it", {a, b, c}, {a2, b, c}, 6},
      {"nothing changed", {a, b}, {a, b}, 0},
  };
  for (const auto& t : cases) {
    auto delta = routeDelta(t.before, t.after);
    EXPECT_EQ(delta.size(), t.rows) << t.what;
    SimMachine m;
    m.routes = t.before;
    const std::string line = encodeRouteDelta(delta, 7);
    // The line ends in a newline, which is cut off for the parser and put back for the comparison
    // below.
    auto j = base::json::parse(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(j) << line;
    EXPECT_EQ(base::json::dump(*j) + "\n", line) << "the JSON writer's own text";
    replayRouteJournal(m, line, 7);
    ASSERT_EQ(m.routes.size(), t.after.size()) << t.what;
    // Rows are compared by position, because the order of the table has to survive a replay as
    // well as its contents.
    for (size_t i = 0; i < t.after.size(); ++i) EXPECT_TRUE(sameRow(m.routes[i], t.after[i])) << t.what << " row " << i;
    // A line of another generation changes nothing.
    SimMachine other;
    other.routes = t.before;
    // The line is stamped 6 but the reader expects 7, so it is skipped. This keeps a journal left
    // over from an earlier file from being applied to a newer one.
    replayRouteJournal(other, encodeRouteDelta(delta, 6), 7);
    EXPECT_EQ(other.routes.size(), t.before.size()) << t.what;
  }
}

// Bursts of new routes go to the journal, not into a new file; a restart
// finds them, and a line cut short by a death is as if never written.
TEST_F(SimMachineFileTest, RouteBurstsGoToTheJournalAndSurviveARestart) {
  ASSERT_TRUE(sim->keepStateIn(statePath()));
  Luid eth = sim->with([](SimMachine& m) { return m.adapterByName("Ethernet")->luid; });
  const std::string snapshot = raw();
  ASSERT_TRUE(host->ipHelper->CreateRoute(row(eth, "198.51.100.0/24")));
  {
    // The braces end the hold before the checks. Its two routes go out as one line, so with the
    // single route before them three routes make two lines.
    auto hold = host->ipHelper->HoldChanges();
    ASSERT_TRUE(host->ipHelper->CreateRoute(row(eth, "203.0.113.0/24")));
    ASSERT_TRUE(host->ipHelper->CreateRoute(row(eth, "203.0.113.128/25")));
  }
  EXPECT_EQ(raw(), snapshot) << "the file was rewritten for a route";
  const std::string journal = base::readFile(statePath() + kRouteJournalSuffix).value_or("");
  EXPECT_EQ(std::count(journal.begin(), journal.end(), '\n'), 2) << journal;
  for (auto* d : {"198.51.100.0/24", "203.0.113.0/24", "203.0.113.128/25"})
    EXPECT_NE(text().find(fmt::format("\"{}\"", d)), std::string::npos) << d;

  // The second line loses its end, as if the writer died writing it.
  ASSERT_TRUE(base::writeFileAtomic(statePath() + kRouteJournalSuffix, journal.substr(0, journal.size() - 5), 0600));
  // The journal was cut while the first host still kept it, so this also relies on that host not
  // writing it again as it goes.
  auto next = restart();
  next->with([](SimMachine& m) {
    auto has = [&](const char* d) {
      return std::any_of(m.routes.begin(), m.routes.end(), [&](const ForwardRow& r) { return r.destination.str() == d; });
    };
    EXPECT_TRUE(has("198.51.100.0/24")) << "a whole line is kept";
    // Both routes of the hold were on the cut line, so they go missing together: a burst comes
    // back whole or not at all.
    EXPECT_FALSE(has("203.0.113.0/24")) << "a cut line never took effect";
    EXPECT_FALSE(has("203.0.113.128/25"));
  });
  EXPECT_FALSE(std::filesystem::exists(statePath() + kRouteJournalSuffix)) << "the loaded journal went into the new file";
  // Looks at raw() and not text(), because with the journal gone the route must be in the main
  // file itself.
  EXPECT_NE(raw().find("\"198.51.100.0/24\""), std::string::npos);
}

// Anything but routes, or a journal as long as the table, makes a new file.
TEST_F(SimMachineFileTest, OtherChangesAndLongJournalsMakeANewFile) {
  ASSERT_TRUE(sim->keepStateIn(statePath()));
  Luid eth = sim->with([](SimMachine& m) { return m.adapterByName("Ethernet")->luid; });
  ASSERT_TRUE(host->ipHelper->CreateRoute(row(eth, "198.51.100.0/24")));
  ASSERT_TRUE(std::filesystem::exists(statePath() + kRouteJournalSuffix));
  auto ifRow = host->ipHelper->GetInterfaceRow(eth);
  ASSERT_TRUE(ifRow);
  ifRow->nlMtu = 1400;
  ASSERT_TRUE(host->ipHelper->SetInterfaceRow(*ifRow));
  EXPECT_FALSE(std::filesystem::exists(statePath() + kRouteJournalSuffix));
  EXPECT_NE(raw().find("\"198.51.100.0/24\""), std::string::npos) << "the new file holds the journal's routes";

  // A route made and deleted 300 times over: the journal would outgrow the
  // table it changes, so a new file starts it afresh on the way.
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(host->ipHelper->CreateRoute(row(eth, "10.1.0.1/32")));
    ASSERT_TRUE(host->ipHelper->DeleteRoute(row(eth, "10.1.0.1/32")));
  }
  auto journal = base::readFile(statePath() + kRouteJournalSuffix).value_or("");
  // The loop makes 600 changes, each saved on its own, so a journal that was never started afresh
  // would have 600 lines.
  EXPECT_LT(std::count(journal.begin(), journal.end(), '\n'), 300);
  // Makes one more change after the journal has been restarted, then checks that the file and its
  // current journal still add up to the live machine.
  ASSERT_TRUE(host->ipHelper->CreateRoute(row(eth, "10.1.0.2/32")));
  auto m = loadMachineFile(statePath(), SimMachine{});
  ASSERT_TRUE(m);
  EXPECT_EQ(encodeMachine(*m), sim->with([](SimMachine& x) { return encodeMachine(x); }));
}

// Saves compare only the rows that changed since the last one: whatever
// happens to the table, the file and its journal give back the live machine.
TEST_F(SimMachineFileTest, TheFileFollowsEveryKindOfRouteChange) {
  ASSERT_TRUE(sim->keepStateIn(statePath()));
  Luid eth = sim->with([](SimMachine& m) { return m.adapterByName("Ethernet")->luid; });
  // Encodes the machine in memory just as text() encodes the saved one, so the two strings can be
  // compared directly.
  auto live = [&] { return sim->read([](SimMachine& m) { return encodeMachine(m); }); };
  auto& iph = *host->ipHelper;
  auto routeCmd = [&](std::vector<std::string> args) {
    auto r = host->processes->Run("route", args);
    ASSERT_TRUE(r && r->exitStatus == 0) << fmt::format("{}", fmt::join(args, " "));
  };
  struct Step {
    const char* what;
    // A failed ASSERT returns only from the lambda it is in, so the loop still compares the file
    // and goes on to the next step.
    std::function<void()> run;
  } steps[] = {
      {"rows appended",
       [&] {
         for (int i = 0; i < 8; ++i) ASSERT_TRUE(iph.CreateRoute(row(eth, fmt::format("10.1.0.{}/32", i).c_str())));
       }},
      {"a middle row removed", [&] { ASSERT_TRUE(iph.DeleteRoute(row(eth, "10.1.0.3/32"))); }},
      {"removed and appended under one hold",
       [&] {
         // The hold turns three calls into one save, so between two saves the table loses a row
         // near its front and gains two at its end. It ends with the lambda, before the
         // comparison.
         auto hold = iph.HoldChanges();
         ASSERT_TRUE(iph.CreateRoute(row(eth, "10.2.0.1/32")));
         ASSERT_TRUE(iph.DeleteRoute(row(eth, "10.1.0.0/32")));
         ASSERT_TRUE(iph.CreateRoute(row(eth, "10.2.0.2/32")));
       }},
      {"a row changed in place",
       [&] {
         // CHANGE edits the row where it stands, so the table keeps its length and a save that
         // watched only for added or missing rows would not notice.
         routeCmd({"CHANGE", "10.1.0.5", "MASK", "255.255.255.255", "192.168.1.2"});
       }},
      {"the last row removed", [&] { ASSERT_TRUE(iph.DeleteRoute(row(eth, "10.2.0.2/32"))); }},
      {"rows appended again", [&] { ASSERT_TRUE(iph.CreateRoute(row(eth, "10.3.0.0/16"))); }},
  };
  for (const auto& step : steps) {
    step.run();
    EXPECT_EQ(text(), live()) << step.what;
  }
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
  // Read after the adapter took its index, so finding the same value after the restart shows that
  // the dead adapter's index is not handed out again.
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
  // Kept until now so that releasing the handle cannot be what removed the adapter; its LUID was
  // also needed in the checks above.
  wg.reset();
}

TEST_F(SimMachineFileTest, OneProcessKeepsTheFileAtATime) {
  ASSERT_TRUE(sim->keepStateIn(statePath()));
  auto scm = std::make_shared<SimScm>(true, [](const std::string&, const ServiceStatus&) {});
  // This second host lives in the same process, so the claim on the file has to tell hosts apart.
  // A lock owned by the process as a whole, as fcntl record locks are, would let it through.
  auto other = SimHost::create(std::make_shared<EnvPaths>(root.string()), scm, SimMachine::defaultWindowsHost());
  auto r = other->keepStateIn(statePath());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("kept by another running process"), std::string::npos) << r.error().text();
}

TEST_F(SimMachineFileTest, AnUnreadableFileIsRefusedAndLeftAlone) {
  // This is valid JSON of the wrong shape: network is a number where an object belongs.
  ASSERT_TRUE(base::writeFileAtomic(statePath(), "{\"network\": 1}", 0600));
  auto r = sim->keepStateIn(statePath());
  ASSERT_FALSE(r);
  EXPECT_EQ(raw(), "{\"network\": 1}");
  // The failed load must leave the machine in memory as it was too, so the default adapter is
  // still there.
  EXPECT_NE(sim->with([](SimMachine& m) { return m.adapterByName("Ethernet"); }), nullptr);
}

}  // namespace
}  // namespace simtest

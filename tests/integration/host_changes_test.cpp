// The host change record against the simulated PC: what it makes it
// records, what the host had it leaves alone, and undoing removes exactly
// the recorded rows, also from the file a crashed run left.
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "service/routing/host_changes.h"
#include "service/routing/netsh.h"
#include "sim_pc.h"

namespace {

using namespace simpc;
using service::HostChange;
using service::HostChanges;
using service::kScopeTunnel;

// These tests drive HostChanges against a simulated machine and compare three things: the
// machine's own state, the changes held in memory and the file at `path`. Each call to record()
// builds a fresh recorder on that same file, so a second call stands for the next run of the
// service, and letting a recorder go out of scope without undo() stands for a crash. Anything put
// into the machine through `sim` or the registry directly counts as the host's own and has to
// survive undoing. The HostChangesFile tests need no machine and check only how changes are
// encoded, decoded and parsed.
class HostChangesTest : public SimPcTest {
 protected:
  // Only the path is chosen here and no file is created, since several tests assert that none
  // exists while nothing is recorded.
  HostChangesTest()
      : runner(service::NetshNew(host, {std::chrono::milliseconds(5), std::chrono::milliseconds(200)})),
        path(dir.str() + "/hostchanges") {}
  std::unique_ptr<HostChanges> record() { return std::make_unique<HostChanges>(host, runner, path); }
  // The lambda returns a copy, so the list can be read after with() has ended. The adapter must
  // exist, as the lookup result is dereferenced directly.
  std::vector<IPv4Prefix> addresses(const std::string& ifName) {
    return sim->with([&](SimMachine& m) { return m.adapterByName(ifName)->addresses; });
  }
  bool hasAddress(const std::string& ifName, const std::string& ip) {
    for (const auto& p : addresses(ifName))
      if (p.addr.str() == ip) return true;
    return false;
  }
  // A static route of the host's own, as `route ADD` makes it.
  void userRoute(const std::string& dest, const std::string& nextHop) {
    Luid eth = ethernetLuid();
    sim->with([&](SimMachine& m) {
      // Goes straight into the machine and past the recorder, so the record never learns of this
      // row. The 4 is the interface index and is fixed, while the LUID is looked up.
      m.addRoute(ForwardRow{eth, 4, *IPv4Prefix::parse(dest), *IPv4::parse(nextHop), 1, IpProtoNetmgmt});
    });
  }
  // A missing file reads as an empty string, so tests that care about the difference ask
  // std::filesystem::exists instead.
  std::string file() { return base::readFile(path).value_or(""); }

  service::NetshInterfacePtr runner;
  std::string path;
};

TEST_F(HostChangesTest, RoutesItMakesAreRecordedAndUndoneRowByRow) {
  Luid eth = ethernetLuid();
  userRoute("203.0.113.0/24", "192.168.1.1");
  auto rec = record();
  // The host's own on-link LAN route and its static route, with the same
  // prefixes the service routes now via another next hop or the same one.
  ASSERT_TRUE(rec->addRoute(kScopeTunnel, eth, "192.168.1.0/24", "192.168.1.1"));
  // The same prefix and next hop as the user's row: the call still succeeds, because the wanted
  // route is there, but it must leave no record or undo would delete the user's route.
  ASSERT_TRUE(rec->addRoute(kScopeTunnel, eth, "203.0.113.0/24", "192.168.1.1"));
  ASSERT_TRUE(rec->addRoute(kScopeTunnel, eth, "198.51.100.0/24", "192.168.1.1"));
  ASSERT_EQ(rec->changes().size(), 2u) << "the existing 203.0.113.0/24 row is the host's, not recorded";
  EXPECT_EQ(rec->changes()[0].destination, "192.168.1.0/24");
  EXPECT_EQ(rec->changes()[1].destination, "198.51.100.0/24");
  // Read while the recorder is still alive: the change has to be on disk by the time addRoute
  // returns, or a crash right after it would leave a route nobody knows of.
  EXPECT_NE(file().find("\"198.51.100.0/24\""), std::string::npos) << file();

  rec->undo(kScopeTunnel);
  EXPECT_TRUE(hasRoute("192.168.1.0/24", "0.0.0.0", eth)) << "the LAN's on-link route stays";
  EXPECT_FALSE(hasRoute("192.168.1.0/24", "192.168.1.1", eth));
  EXPECT_TRUE(hasRoute("203.0.113.0/24", "192.168.1.1", eth)) << "the host's static route stays";
  EXPECT_FALSE(hasRoute("198.51.100.0/24", "192.168.1.1", eth));
  EXPECT_TRUE(rec->changes().empty());
  EXPECT_FALSE(std::filesystem::exists(path)) << "no file while nothing is recorded";
}

TEST_F(HostChangesTest, AFailedOrBadRouteLeavesNoRecord) {
  auto rec = record();
  EXPECT_FALSE(rec->addRoute(kScopeTunnel, ethernetLuid(), "198.51.100.7", "192.168.1.1")) << "no prefix length";
  // The two failures differ in their result: a malformed destination returns false, while a
  // creation the system refuses returns true. A caller can't take true as proof that the route
  // exists; only changes() shows what was made.
  sim->injectFault("iphlp.CreateRoute", "Access is denied.");
  EXPECT_TRUE(rec->addRoute(kScopeTunnel, ethernetLuid(), "198.51.100.0/24", "192.168.1.1"))
      << "a failed creation is a warning";
  EXPECT_TRUE(rec->changes().empty());
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(HostChangesTest, AnAddressTheInterfaceHadIsNotRemoved) {
  auto rec = record();
  ASSERT_TRUE(rec->addAddress(kScopeTunnel, "Ethernet", "192.168.1.23")) << "the interface's own address";
  ASSERT_TRUE(rec->addAddress(kScopeTunnel, "Ethernet", "10.60.0.2"));
  ASSERT_EQ(rec->changes().size(), 1u);
  EXPECT_EQ(rec->changes()[0].kind, HostChange::Kind::Address);
  // Without a scope, undo() takes back the changes of all scopes.
  rec->undo();
  EXPECT_TRUE(hasAddress("Ethernet", "192.168.1.23"));
  EXPECT_FALSE(hasAddress("Ethernet", "10.60.0.2"));

  // A refused address is not recorded.
  EXPECT_FALSE(rec->addAddress(kScopeTunnel, "Ethernet", "10.60.0.300"));
  EXPECT_TRUE(rec->changes().empty());
}

TEST_F(HostChangesTest, MtuGoesBackToWhatItWas) {
  Luid eth = ethernetLuid();
  // Reads the adapter afresh on each call, so it shows the machine's value and not the recorder's
  // idea of it.
  auto mtu = [&] { return sim->with([&](SimMachine& m) { return m.adapterByLuid(eth)->mtu; }); };
  auto rec = record();
  ASSERT_TRUE(rec->setMtu(kScopeTunnel, eth, 1500));
  EXPECT_TRUE(rec->changes().empty()) << "unchanged";
  // Two changes in a row, 1500 to 1400 to 1300. Undoing has to end at 1500; keeping only the value
  // before the latest change would stop at 1400.
  ASSERT_TRUE(rec->setMtu(kScopeTunnel, eth, 1400));
  ASSERT_TRUE(rec->setMtu(kScopeTunnel, eth, 1300));
  rec->undo();
  EXPECT_EQ(mtu(), 1500u);
}

TEST_F(HostChangesTest, UndoTakesOneScopeNewestFirst) {
  Luid eth = ethernetLuid();
  auto rec = record();
  ASSERT_TRUE(rec->addRoute("other", eth, "198.51.100.0/24", "192.168.1.1"));
  ASSERT_TRUE(rec->addRoute(kScopeTunnel, eth, "198.51.101.0/24", "192.168.1.1"));
  rec->undo(kScopeTunnel);
  EXPECT_TRUE(hasRoute("198.51.100.0/24", "192.168.1.1", eth));
  EXPECT_FALSE(hasRoute("198.51.101.0/24", "192.168.1.1", eth));
  // The other scope's change stays in the record as well as on the machine, so a later undo can
  // still find it.
  ASSERT_EQ(rec->changes().size(), 1u);
  EXPECT_EQ(rec->changes()[0].scope, "other");
}

TEST_F(HostChangesTest, AnotherRunUndoesWhatTheFileHolds) {
  Luid eth = ethernetLuid();
  userRoute("203.0.113.0/24", "192.168.1.1");
  {
    // A run that ends without undoing anything (a crash).
    auto rec = record();
    ASSERT_TRUE(rec->addRoute(kScopeTunnel, eth, "198.51.100.0/24", "192.168.1.1"));
    // Already on the host, so it adds nothing to the file; that is why the next run finds two
    // changes and not three.
    ASSERT_TRUE(rec->addRoute(kScopeTunnel, eth, "203.0.113.0/24", "192.168.1.1"));
    ASSERT_TRUE(rec->addAddress(kScopeTunnel, "Ethernet", "10.60.0.2"));
  }
  // What went with the run (here: a route someone else removed meanwhile)
  // is reported gone; the rest is removed; the host's own route stays.
  ASSERT_TRUE(runner->ExecWinsShellCmd("route", {"DELETE", "198.51.100.0", "MASK", "255.255.255.0"}));
  auto next = record();
  // Loading takes the file as it is and does not check it against the machine, so the route
  // deleted meanwhile still counts.
  ASSERT_EQ(next->changes().size(), 2u);
  // The missing route must not stop the undoing: the address still has to go, and both entries
  // have to leave the record.
  next->undo();
  EXPECT_FALSE(hasAddress("Ethernet", "10.60.0.2"));
  EXPECT_TRUE(hasRoute("203.0.113.0/24", "192.168.1.1", eth));
  EXPECT_TRUE(next->changes().empty());
  EXPECT_TRUE(record()->changes().empty()) << "the file is empty once undone";
}

TEST_F(HostChangesTest, AnUnreadableFileIsDropped) {
  // Not JSON at all. The constructor must still give a usable, empty record, since a damaged file
  // may not keep the service from starting.
  ASSERT_TRUE(base::writeFileAtomic(path, "{not json", 0600));
  auto rec = record();
  EXPECT_TRUE(rec->changes().empty());
  ASSERT_TRUE(rec->addRoute(kScopeTunnel, ethernetLuid(), "198.51.100.0/24", "192.168.1.1"));
  // A fresh recorder reads one change back, which it could not do if the new line had merely been
  // added after the garbage.
  EXPECT_EQ(record()->changes().size(), 1u) << "rewritten whole";
}

// Changes are appended as they come: a burst writes its own lines, not the
// whole record again; forgotten changes add lines until the file is
// rewritten with what is left.
TEST_F(HostChangesTest, TheRecordGrowsByAppending) {
  Luid eth = ethernetLuid();
  auto rec = record();
  ASSERT_TRUE(rec->addRoute(kScopeTunnel, eth, "198.51.100.0/24", "192.168.1.1"));
  const std::string first = file();
  std::vector<service::RouteSpec> burst;
  for (int i = 0; i < 50; ++i) burst.push_back({eth, fmt::format("10.9.0.{}/32", i), "192.168.1.1"});
  EXPECT_TRUE(rec->addRoutes("domain routes", burst).empty());
  const std::string second = file();
  // The earlier bytes must still be there unchanged, which is what tells appending from rewriting.
  EXPECT_TRUE(second.starts_with(first)) << "rewritten instead of appended";
  // One line from the first route plus fifty from the burst; each change ends in exactly one
  // newline.
  EXPECT_EQ(std::count(second.begin(), second.end(), '\n'), 51);

  std::vector<std::string> gone;
  for (int i = 0; i < 50; ++i) gone.push_back(fmt::format("10.9.0.{}/32", i));
  // Routes are named by scope and destination alone; the interface and next hop come from the
  // record.
  ASSERT_TRUE(rec->removeRoutes("domain routes", gone));
  EXPECT_EQ(rec->changes().size(), 1u);
  // Holds whether the removals were appended as forgotten lines or the file was rewritten: a
  // reader must reach the same list as the live recorder, here the one route left of 51.
  EXPECT_EQ(record()->changes(), rec->changes()) << "the next run reads what is left";
  EXPECT_FALSE(hasRoute("10.9.0.7/32", "192.168.1.1", eth));
}

// What a run may find: the whole-document file of earlier versions, a last
// line cut short by a death (its change was never made), forgotten lines.
// Each loads, and the next write leaves one line per change.
TEST_F(HostChangesTest, EveryFileShapeLoadsAndIsTidiedByTheNextWrite) {
  HostChange a;
  a.scope = "tunnel";
  a.luid = ethernetLuid();
  a.destination = "198.51.100.0/24";
  a.nextHop = "192.168.1.1";
  HostChange b = a;
  b.destination = "198.51.101.0/24";
  // The flag says whether the line makes a change (false) or forgets it (true), so A, B, forget A
  // loads as B alone. Each line ends in a newline, which the whole-document case cuts off to fit
  // the objects into an array.
  const std::string lineA = service::changeLine(a, false), lineB = service::changeLine(b, false);
  struct Case {
    const char* what;
    std::string text;
    std::vector<HostChange> expect;
    // Tells damage from normal wear. A cut last line and the old document form still count as
    // intact; a broken line in the middle or an unknown kind does not, even though the changes
    // around it load.
    bool intact = true;
  } cases[] = {
      {"one document (earlier versions)",
       "{\n \"changes\": [\n  " + lineA.substr(0, lineA.size() - 1) + ",\n  " + lineB.substr(0, lineB.size() - 1) +
           "\n ]\n}",
       {a, b}},
      {"a cut last line", lineA + lineB.substr(0, lineB.size() / 2), {a}},
      {"a forgotten change", lineA + lineB + service::changeLine(a, true), {b}},
      {"one line per change", lineA + lineB, {a, b}},
      // One damaged line costs only its own change.
      {"a damaged line between two", lineA + "{\"scope\":\"tunnel\",\"kind\":\"rou\n" + lineB, {a, b}, false},
      {"a line of an unknown kind",
       lineA +
           R"({"scope":"tunnel","kind":"firewall"})"
           "\n" +
           lineB,
       {a, b},
       false},
  };
  for (const auto& t : cases) {
    ASSERT_TRUE(base::writeFileAtomic(path, t.text, 0600));
    auto rec = record();
    EXPECT_EQ(rec->changes(), t.expect) << t.what;
    EXPECT_EQ(rec->intact(), t.intact) << t.what;
    // Any real change would do to trigger a write. The MTU has to differ from the current one,
    // since setting the same value records nothing.
    ASSERT_TRUE(rec->setMtu(kScopeTunnel, ethernetLuid(), 1400)) << t.what;
    auto want = t.expect;
    // Taken from the recorder because the entry also carries the previous MTU, which comes from
    // the machine.
    want.push_back(rec->changes().back());
    // Equality with a full encoding shows that the old shape was replaced and not appended to.
    EXPECT_EQ(file(), service::encodeHostChanges(want)) << t.what;
    // Puts the MTU back, so that setting 1400 is a real change again in the next case.
    rec->undo(kScopeTunnel);
    std::filesystem::remove(path);
  }
}

TEST(HostChangesFile, RoundTrip) {
  std::vector<HostChange> changes(3);
  changes[0].kind = HostChange::Kind::Address;
  changes[0].scope = "tunnel";
  changes[0].interfaceName = "wg0";
  changes[0].address = "10.200.0.100";
  changes[1].kind = HostChange::Kind::Route;
  changes[1].scope = "tunnel";
  // Wider than 32 bits, so a LUID narrowed on its way through the file would not compare equal.
  changes[1].luid = 0x0006000000000001ULL;
  changes[1].destination = "10.10.0.0/16";
  changes[1].nextHop = "10.200.0.100";
  changes[2].kind = HostChange::Kind::Mtu;
  changes[2].scope = "tunnel";
  changes[2].luid = 42;
  changes[2].previousMtu = 1380;
  // A scope that needs escapes takes the JSON writer's way.
  changes.push_back(changes[1]);
  // The newline has to be escaped, or this one change would break into two lines of a file that is
  // read line by line.
  changes.back().scope = "odd \"scope\"\n\\";
  const std::string text = service::encodeHostChanges(changes);
  auto back = service::decodeHostChanges(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, changes);
  // Every line, forgotten or not, is the JSON writer's own text.
  std::string lines = text;
  // Four recorded and four forgotten lines, eight in all, go through the check below.
  for (const auto& c : changes) lines += service::changeLine(c, true);
  for (size_t at = 0, nl; (nl = lines.find('\n', at)) != std::string::npos; at = nl + 1) {
    const std::string line = lines.substr(at, nl - at);
    auto j = base::json::parse(line);
    ASSERT_TRUE(j) << line;
    // Parsing and dumping must give back the very same bytes, so key order, spacing and escapes
    // all have to match the JSON writer's.
    EXPECT_EQ(base::json::dump(*j), line);
  }
  // The decoder refuses the whole text for an unknown kind, or for a route without its fields,
  // whereas a recorder loading a file skips the bad line and keeps the rest.
  EXPECT_FALSE(service::decodeHostChanges(R"({"changes":[{"scope":"tunnel","kind":"firewall"}]})"));
  EXPECT_FALSE(service::decodeHostChanges(R"({"changes":[{"scope":"tunnel","kind":"route"}]})"));
}

// Registry values set through the record go back to what they held before
// the first change (or away, when they did not exist), also when another
// run undoes the file a crashed one left.
TEST_F(HostChangesTest, RegistryValuesGoBackToWhatTheyWere) {
  const char* key = "SOFTWARE\\Corvel\\Test";
  auto& reg = *host->registry;
  ASSERT_TRUE(reg.CreateKey(Hive::LocalMachine, key));
  struct Case {
    const char* name;
    // Empty means the value does not exist beforehand, so undoing has to delete it and not leave
    // an empty one.
    std::optional<RegValue> before;
  } cases[] = {
      {"absent", std::nullopt},
      {"text", RegValue(std::string("http://wpad.corp.test/own.pac"))},
      {"binary", RegValue(RegBinary{{0x46, 0, 0, 0, 0x01, 0xff}})},
      {"dword", RegValue(uint32_t{7})},
      {"qword", RegValue(uint64_t{1} << 40)},
      {"list", RegValue(std::vector<std::string>{"a", "b"})},
  };
  // The first pass undoes with the recorder that made the changes, the second with a new one that
  // knows only the file, so each value type must also survive being written out.
  for (bool crash : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (crash ? " after a crash" : ""));
      (void)reg.DeleteValue(Hive::LocalMachine, key, c.name);
      if (c.before) {
        ASSERT_TRUE(reg.SetValue(Hive::LocalMachine, key, c.name, *c.before));
      }
      {
        auto rec = record();
        // Changes the type as well as the data for most cases: a dword 7 becomes text, and undoing
        // must bring back a dword 7.
        ASSERT_TRUE(rec->setRegistryValue(service::kScopePac, key, c.name, RegValue(std::string("first"))));
        // A second change keeps the record of the first one's "before".
        ASSERT_TRUE(rec->setRegistryValue(service::kScopePac, key, c.name, RegBinary{{1, 2, 3}}));
        EXPECT_TRUE(rec->holds(service::kScopePac));
        EXPECT_EQ(*reg.GetValue(Hive::LocalMachine, key, c.name), RegValue(RegBinary{{1, 2, 3}}));
        if (!crash) rec->undo(service::kScopePac);
      }
      // The first recorder is gone by now, so everything this one undoes comes from the file.
      if (crash) record()->undo();
      auto now = reg.GetValue(Hive::LocalMachine, key, c.name);
      if (c.before) {
        ASSERT_TRUE(now);
        EXPECT_EQ(*now, *c.before);
      } else {
        EXPECT_FALSE(now) << "the value the service made is gone";
      }
      // Asked of a new recorder, so it is the file that has to be free of the change, not just the
      // memory of the one that undid it.
      EXPECT_FALSE(record()->holds(service::kScopePac));
    }
  }
}

TEST_F(HostChangesTest, SettingAValueTheHostHadAlreadyRecordsNothing) {
  const char* key = "SOFTWARE\\Corvel\\Test";
  ASSERT_TRUE(host->registry->CreateKey(Hive::LocalMachine, key));
  ASSERT_TRUE(host->registry->SetValue(Hive::LocalMachine, key, "Same", RegValue(std::string("x"))));
  auto rec = record();
  ASSERT_TRUE(rec->setRegistryValue(service::kScopePac, key, "Same", RegValue(std::string("x"))));
  // With nothing recorded, the undo below must leave the value in place; a record here would put
  // the host's own value at risk.
  EXPECT_FALSE(rec->holds(service::kScopePac));
  rec->undo();
  EXPECT_TRUE(host->registry->GetValue(Hive::LocalMachine, key, "Same"));
}

// The WinHTTP proxy settings as netsh shows them are recorded once, and
// undoing gives them back: the earlier settings, or direct access.
TEST_F(HostChangesTest, WinHttpProxySettingsGoBackToWhatTheyWere) {
  const std::string own = R"({"Proxy":"proxy.corp.test:3128","ProxyBypass":"","AutoconfigUrl":"","AutoDetect":false})";
  const std::string settingsFile = "/ProgramData/Corvel/corvelwgs/pacconf";
  // Runs once with no settings stored, which stands for direct access, and once with the host's
  // own JSON.
  for (const std::optional<std::string>& before : {std::optional<std::string>(), std::optional<std::string>(own)}) {
    SCOPED_TRACE(before ? "earlier settings" : "direct access");
    sim->with([&](SimMachine& m) { m.winHttpAdvProxy = before; });
    {
      auto rec = record();
      // Has to come before the settings are changed, since it saves what is in force at that
      // moment. The second call must add nothing, or a later call could store the service's own
      // settings as the earlier ones.
      ASSERT_TRUE(rec->recordWinHttpProxy(service::kScopePac, settingsFile));
      ASSERT_TRUE(rec->recordWinHttpProxy(service::kScopePac, settingsFile));
      EXPECT_EQ(rec->changes().size(), 1u) << "recorded once";
      // What the service then sets.
      sim->with([&](SimMachine& m) { m.winHttpAdvProxy = R"({"AutoconfigUrl":"http://pac.test/p.pac"})"; });
    }
    record()->undo();
    EXPECT_EQ(sim->with([](SimMachine& m) { return m.winHttpAdvProxy; }), before);
  }
}

TEST(HostChangesFile, ParsesWhatNetshShowsOfTheWinHttpProxy) {
  struct Case {
    std::string output;
    // Two levels: the outer one is empty when the output can't be understood, the inner one when
    // it reports direct access. Keeping them apart matters, as taking a failed query for direct
    // access would make undo wipe the host's proxy.
    std::optional<std::optional<std::string>> want;  // none: refused
  } cases[] = {
      {"\r\nCurrent WinHTTP advanced proxy settings:\r\n\r\n    Direct access (no proxy server).\r\n\r\n",
       std::optional<std::string>()},
      {"\r\nCurrent WinHTTP advanced proxy settings:\r\n\r\n{\"Proxy\":\"p:1\"}\r\n\r\n",
       std::optional<std::string>("{\"Proxy\":\"p:1\"}")},
      {"\r\nCurrent WinHTTP advanced proxy settings:\r\n\r\n{\"Proxy\":\r\n\r\n", std::nullopt},
      {"The following command was not found: winhttp advproxy show.\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = service::parseAdvProxyShow(c.output);
    // Compared first, so that both sides are known to hold a value before they are dereferenced.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.output;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.output;
    }
  }
}

TEST(HostChangesFile, RegistryAndWinHttpChangesRoundTrip) {
  std::vector<HostChange> changes(4);
  for (auto& c : changes) c.scope = "pac";
  changes[0].kind = HostChange::Kind::RegistryValue;
  changes[0].registryKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  changes[0].valueName = "AutoConfigURL";
  // The quotes inside the text check that string values are escaped in the file.
  changes[0].previousValue = RegValue(std::string("http://wpad/\"x\".pac"));
  changes[1] = changes[0];
  changes[1].valueName = "DefaultConnectionSettings";
  changes[1].previousValue = RegValue(RegBinary{{0x46, 0, 0xab, 0xff}});
  changes[2] = changes[0];
  changes[2].valueName = "ProxySettingsPerUser";
  // An absent earlier value has to come back as absent; read as an empty string, it would make
  // undo create a value the host never had.
  changes[2].previousValue.reset();
  changes[3].kind = HostChange::Kind::WinHttpProxy;
  changes[3].settingsFile = "/ProgramData/Corvel/corvelwgs/pacconf";
  // JSON kept as a string inside a JSON line, so its quotes must be escaped on writing and come
  // back exactly as they were.
  changes[3].previousSettings = R"({"Proxy":"p:1"})";
  const std::string text = service::encodeHostChanges(changes);
  auto back = service::decodeHostChanges(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, changes);
}

}  // namespace

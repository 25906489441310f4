// The command runner and the routing layer against the simulated PC.
#include <gtest/gtest.h>

#include <regex>

#include "support/log_capture.h"

#include "service/routing/netsh.h"
#include "service/routing/routes.h"
#include "sim_pc.h"

namespace {

using namespace simpc;
using service::NetshNew;
using service::Routes;

// The runner acts on `host`, and the tests judge it by the state of the simulated machine `sim`
// behind that host, not only by return values. `rules()` hands back a copy of the NRPT table, so a
// test calls it again after each change it wants to see.
class RunnerTest : public SimPcTest {
 protected:
  RunnerTest() : runner(NetshNew(host, {std::chrono::milliseconds(5), std::chrono::milliseconds(200)})) {}
  std::vector<SimNrptRule> rules() {
    return sim->with([](SimMachine& m) { return m.nrptRules; });
  }
  service::NetshInterfacePtr runner;
};

// One call makes one rule however many domains it gets. The blank entry is dropped, `corp.example`
// gains its leading dot, `.lab.example` is not given a second one, and the display name is `CVL_`
// plus the first namespace.
TEST_F(RunnerTest, OneNrptRuleCoversEveryNamespace) {
  ASSERT_TRUE(runner->AddLocalNRPTRules({"corp.example", "", ".lab.example"}, "10.0.0.53"));
  auto r = rules();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].namespaces, (std::vector<std::string>{".corp.example", ".lab.example"}));
  EXPECT_EQ(r[0].nameServers, std::vector<std::string>{"10.0.0.53"});
  EXPECT_EQ(r[0].displayName, "CVL_.corp.example");
}

// A list of blanks counts as empty: both cases succeed without sending PowerShell a single
// command, so no rule with an empty namespace can appear.
TEST_F(RunnerTest, NothingRunsForEmptyDomainLists) {
  for (auto domains : {std::vector<std::string>{}, std::vector<std::string>{"", ""}})
    EXPECT_TRUE(runner->AddLocalNRPTRules(domains, "10.0.0.53"));
  EXPECT_TRUE(sim->powerShellCommandsRun().empty());
  EXPECT_TRUE(rules().empty());
}

TEST_F(RunnerTest, ADomainCannotBreakOutOfItsLiteral) {
  // Each would run code or add parameters if it escaped its quotes.
  const std::vector<std::string> hostile = {"evil.example' -NameServers '6.6.6.6",
                                            "x'; Remove-DnsClientNrptRule -Force; '",
                                            "typo\xe2\x80\x99; Stop-Computer; \xe2\x80\x99"};
  // The whole string must come back as one namespace with only the dot added. The third value uses
  // the typographic quote U+2019, which PowerShell accepts as a closing single quote just like the
  // ASCII one.
  for (const auto& d : hostile) {
    ASSERT_TRUE(runner->AddLocalNRPTRules({d}, "10.0.0.53")) << d;
    auto r = rules();
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.back().namespaces, std::vector<std::string>{"." + d});
    EXPECT_EQ(r.back().nameServers, std::vector<std::string>{"10.0.0.53"});
  }
  // One rule per value also shows that nothing was deleted on the way: the
  // `Remove-DnsClientNrptRule` in the second value stayed text.
  EXPECT_EQ(rules().size(), hostile.size());
}

// Quotes, ASCII or typographic, are doubled, and each CR or LF becomes one space. So `\r\n` turns
// into two spaces, and a lone `\r` still yields a quoted blank.
TEST(PsQuote, NoValueEndsItsLiteralOrItsLine) {
  struct Case {
    std::string value, quoted;
  } cases[] = {
      {"corp.example", "'corp.example'"},
      {"o'brien", "'o''brien'"},
      {"a\nb", "'a b'"},
      {"a\r\nb", "'a  b'"},
      {"\r", "' '"},
      {"typo\xe2\x80\x99s", "'typo\xe2\x80\x99\xe2\x80\x99s'"},
  };
  for (const auto& c : cases) EXPECT_EQ(service::psQuote(c.value), c.quoted) << c.value;
}

TEST_F(RunnerTest, ADomainCannotStartANewCommandLine) {
  // This rule is planted directly in the machine as a marker. The first and third values would
  // delete it if their second line ran, and the second value would add a rule pointing at 6.6.6.6.
  sim->with([](SimMachine& m) { m.nrptRules.push_back(SimNrptRule{{}, 2, {".other.example"}, {"1.1.1.1"}, "Other"}); });
  // Each would run its second line as a command of its own if the line
  // break reached the instance.
  const std::vector<std::string> hostile = {
      "corp.example\nGet-DnsClientNrptRule | Remove-DnsClientNrptRule -Force",
      "corp.example\r\nAdd-DnsClientNrptRule -Namespace '.evil' -NameServers '6.6.6.6' -DisplayName 'Other'",
      "x'\rRemove-DnsClientNrptRule -Name 'Other' -Force"};
  for (const auto& d : hostile) {
    ASSERT_TRUE(runner->AddLocalNRPTRules({d}, "10.0.0.53")) << d;
    auto sent = sim->powerShellCommandsRun().back();
    EXPECT_EQ(sent.find_first_of("\r\n"), std::string::npos) << sent;
  }
  auto r = rules();
  // Three added rules plus the planted one make four. A smaller count would mean a removal ran, a
  // larger one that an extra add did.
  ASSERT_EQ(r.size(), hostile.size() + 1);
  EXPECT_EQ(r[0].displayName, "Other");
  for (const auto& rule : r) EXPECT_NE(rule.nameServers, std::vector<std::string>{"6.6.6.6"});
}

TEST_F(RunnerTest, NrptFailuresCarryTheInstanceOutput) {
  testsupport::LogCapture logs;
  sim->injectPowerShellFault("Add-DnsClientNrptRule", "Add-DnsClientNrptRule : Access is denied.", 1,
                             "Name : {6B3A2F4E}");
  auto added = runner->AddLocalNRPTRules({"corp.example"}, "10.0.0.53");
  ASSERT_FALSE(added);
  // The error quotes the namespaces after normalisation, with the dot added, and keeps the
  // instance's output and error text apart as `out:` and `err:`.
  EXPECT_EQ(added.error().text(),
            "failed to add NRPT rule, namespaces:.corp.example, dnsserver:10.0.0.53, out:Name : {6B3A2F4E}, "
            "err:Add-DnsClientNrptRule : Access is denied.");

  // Listing the rules is what fails here, and both log messages below carry that same error: the
  // one for the deletion and the one for showing what is left over.
  sim->injectPowerShellFault("Get-DnsClientNrptRule", "Get-DnsClientNrptRule : Access is denied.", 2, "partial");
  auto deleted = runner->DelAllNRPTRules();
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().text(), "Get-DnsClientNrptRule : Access is denied., out:partial");
  EXPECT_TRUE(logs.waitFor("failed to delete NRPT rules err:Get-DnsClientNrptRule : Access is denied., out:partial"));
  EXPECT_TRUE(
      logs.waitFor("failed to display any lingering NRPT rules err:Get-DnsClientNrptRule : Access is denied., out:partial"));
}

TEST_F(RunnerTest, FlushDnsLogsItsDurationAsADurationText) {
  testsupport::LogCapture logs;
  ASSERT_TRUE(runner->FlushDns());
  ASSERT_TRUE(logs.waitFor("dns flush completed in "));
  // The duration must be `0s`, whole milliseconds without a leading zero, or seconds with an
  // optional fraction: `150ms` and `1.5s` match, `0ms` does not. The tail is `[\s\S]*` because the
  // command output may hold line breaks, which `.` does not match.
  std::regex line(R"(INFO dns flush completed in (0s|[1-9][0-9]*ms|[0-9]+(\.[0-9]+)?s), out:[\s\S]*)");
  // One well-formed line is enough; `|| found` keeps an earlier match from being overwritten by a
  // later line.
  bool found = false;
  for (const auto& l : logs.lines())
    if (l.find("dns flush completed in ") != std::string::npos) found = std::regex_match(l, line) || found;
  EXPECT_TRUE(found);
}

TEST_F(RunnerTest, DelAllNrptRulesRemovesOnlyOurs) {
  ASSERT_TRUE(runner->AddLocalNRPTRules({"corp.example"}, "10.0.0.53"));
  sim->with([](SimMachine& m) { m.nrptRules.push_back(SimNrptRule{{}, 2, {".other.example"}, {"1.1.1.1"}, "Other"}); });
  ASSERT_TRUE(runner->DelAllNRPTRules());
  auto r = rules();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].displayName, "Other");
}

TEST_F(RunnerTest, DnsServersGoOnAfterAFailedOne) {
  sim->injectCommandFault("netsh interface ipv4 add dnsservers name=4 validate=no address=10.9.9.9",
                          "The requested operation requires elevation.", 1);
  auto r = runner->SetDnsServerByIfIndex("4", {"10.9.9.9", "10.8.8.8"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("address=10.9.9.9"), std::string::npos) << r.error().text();
  auto dns = sim->with([](SimMachine& m) { return m.adapterByName("Ethernet")->dnsServers(); });
  ASSERT_EQ(dns.size(), 1u);
  EXPECT_EQ(dns[0].str(), "10.8.8.8");

  ASSERT_TRUE(runner->SetDnsServerByIfIndex("4", {}));
  EXPECT_TRUE(sim->with([](SimMachine& m) { return m.adapterByName("Ethernet")->dnsServers(); }).empty());
}

TEST_F(RunnerTest, EnsureIPAddressAddsOnceAndDelIPAddressRemoves) {
  std::vector<std::string> add = {"interface", "ipv4", "add", "address", "name=Ethernet", "address=10.50.0.2",
                                  "255.255.255.255"};
  EXPECT_EQ(runner->EnsureIPAddress(add, "Ethernet", "10.50.0.2").value(), true);
  // The result is true whether the address was added or already there, so only the number of add
  // commands tells the two apart.
  auto adds = [&] {
    int n = 0;
    for (const auto& c : sim->commandsRun()) n += c.find(" add address ") != std::string::npos;
    return n;
  };
  EXPECT_EQ(adds(), 1);
  // Already listed: no second add.
  EXPECT_EQ(runner->EnsureIPAddress(add, "Ethernet", "10.50.0.2").value(), true);
  EXPECT_EQ(adds(), 1);

  // An empty address is accepted as nothing to do, while an unknown adapter, at the end, is an
  // error. The single address left is the one Ethernet had from the start.
  EXPECT_TRUE(runner->DelIPAddress("Ethernet", "", "ipv4"));
  ASSERT_TRUE(runner->DelIPAddress("Ethernet", "10.50.0.2", "ipv4"));
  auto addrs = sim->with([](SimMachine& m) { return m.adapterByName("Ethernet")->addresses; });
  EXPECT_EQ(addrs.size(), 1u);
  EXPECT_FALSE(runner->DelIPAddress("NoSuchAdapter", "10.50.0.2", "ipv4"));
}

TEST_F(RunnerTest, FlushDnsAndAdvProxy) {
  ASSERT_TRUE(runner->FlushDns());
  EXPECT_EQ(sim->with([](SimMachine& m) { return m.dnsCacheFlushes; }), 1);
  EXPECT_TRUE(runner->CheckAdvProxyCmdSupport());
  // Support is asked of the machine on each call and not remembered, so the answer flips with the
  // flag.
  sim->with([](SimMachine& m) { m.winHttpAdvProxySupported = false; });
  EXPECT_FALSE(runner->CheckAdvProxyCmdSupport());

  // Ending the shell is final for this runner: later shell operations report the same error as
  // when the shell never started. This step therefore comes last.
  runner->PsExit();
  auto r = runner->FlushDns();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "power shell is not initialised");
}

TEST_F(RunnerTest, WithoutPowerShellEveryShellOperationFails) {
  // The fixture's runner was built before the fault was set, so a second one is needed. `NetshNew`
  // still returns a usable object when the shell cannot start; the failure shows up in each shell
  // operation instead.
  sim->injectFault("ps.Start", "The system cannot find the file specified.");
  auto noShell = NetshNew(host);
  EXPECT_EQ(noShell->FlushDns().error().text(), "power shell is not initialised");
  EXPECT_FALSE(noShell->AddLocalNRPTRules({"a.example"}, "10.0.0.53"));
}

// The routing layer shares the fixture's `host` and `runner`, so the commands it issues appear in
// `sim->commandsRun()`. The base class is constructed first, which is why `runner` is ready when
// `routesLayer` takes it.
class RoutesTest : public RunnerTest {
 protected:
  RoutesTest() : routesLayer(host, runner) {}
  Routes routesLayer;
};

TEST_F(RoutesTest, DefaultRouteChoice) {
  auto g = routesLayer.getGWInfo();
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_EQ(g->ip, "192.168.1.1");
  EXPECT_EQ(g->ifIndex, "4");
  ASSERT_EQ(g->ifAddrs.size(), 1u);
  EXPECT_EQ(g->ifAddrs[0].str(), "192.168.1.23/24");

  // A second interface whose default route costs the same: the first row wins.
  Luid wifi = sim->with([](SimMachine& m) {
    SimAdapter a;
    a.name = "Wi-Fi";
    // The interface metric counts towards the cost of a route: 25 here plus the route's own 0 ties
    // with Ethernet.
    a.ipv4Metric = 25;
    a.addresses = {*IPv4Prefix::parse("10.1.1.5/24")};
    auto& added = m.addAdapter(a);
    ForwardRow r;
    r.luid = added.luid;
    r.ifIndex = added.ifIndex;
    r.destination = *IPv4Prefix::parse("0.0.0.0/0");
    r.nextHop = *IPv4::parse("10.1.1.1");
    r.metric = 0;
    m.addRoute(r);
    return added.luid;
  });
  EXPECT_EQ(routesLayer.getGWInfo()->ip, "192.168.1.1");

  // Cheaper but down, IPv4-disabled or loopback: never chosen.
  struct Case {
    std::function<void(SimAdapter&)> spoil;
  } cases[] = {
      {[](SimAdapter& a) { a.operStatus = IfOperStatusDown; }},
      {[](SimAdapter& a) { a.flags = 0; }},
      {[](SimAdapter& a) { a.ifType = IfTypeSoftwareLoopback; }},
  };
  // Each round first restores a working adapter with metric 1, then spoils one property. Wi-Fi
  // would win on cost every time, so only the spoilt property can explain why Ethernet is still
  // chosen.
  for (const auto& c : cases) {
    sim->with([&](SimMachine& m) {
      auto* a = m.adapterByLuid(wifi);
      *a = SimAdapter{*a};
      a->ipv4Metric = 1;
      a->operStatus = IfOperStatusUp;
      a->flags = AdapterFlagIpv4Enabled;
      a->ifType = IfTypeEthernet;
      c.spoil(*a);
    });
    EXPECT_EQ(routesLayer.getGWInfo()->ip, "192.168.1.1");
  }
  // This undoes the last spoil and leaves the metric at 1, which confirms that the rejections
  // above were not due to cost.
  sim->with([&](SimMachine& m) {
    auto* a = m.adapterByLuid(wifi);
    a->operStatus = IfOperStatusUp;
    a->flags = AdapterFlagIpv4Enabled;
    a->ifType = IfTypeEthernet;
  });
  EXPECT_EQ(routesLayer.getGWInfo()->ip, "10.1.1.1") << "strictly cheaper wins";

  sim->with([](SimMachine& m) { m.removeRoutesIf([](const ForwardRow& r) { return r.destination.bits == 0; }); });
  auto none = routesLayer.getGWInfo();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "failed to find the default route");
}

TEST_F(RoutesTest, AddRouteIsForgivingDeleteAndChangeUseTheRouteCommand) {
  Luid eth = ethernetLuid();
  ASSERT_TRUE(routesLayer.addRoute(eth, "198.51.100.0/24", "192.168.1.1"));
  EXPECT_TRUE(hasRoute("198.51.100.0/24", "192.168.1.1", eth));
  // The same route again: a logged warning, reported as success.
  EXPECT_TRUE(routesLayer.addRoute(eth, "198.51.100.0/24", "192.168.1.1"));

  // An address without a prefix length is refused, not read as a /32.
  auto bare = routesLayer.addRoute(eth, "198.51.100.7", "192.168.1.1");
  ASSERT_FALSE(bare);
  EXPECT_FALSE(hasRoute("198.51.100.7/32", "192.168.1.1", eth));
  EXPECT_FALSE(routesLayer.addRoute(eth, "198.51.100.0/24", "not-an-ip"));

  // The change replaces the next hop of the existing route, .1 by .254, and the delete needs only
  // the destination. Unlike a repeated add, a repeated delete is an error.
  ASSERT_TRUE(routesLayer.updateRouteViaGW("198.51.100.0/24", "192.168.1.254"));
  EXPECT_TRUE(hasRoute("198.51.100.0/24", "192.168.1.254", eth));
  ASSERT_TRUE(routesLayer.delRoute("198.51.100.0/24"));
  EXPECT_FALSE(hasRoute("198.51.100.0/24", "192.168.1.254", eth));
  EXPECT_FALSE(routesLayer.delRoute("198.51.100.0/24")) << "nothing left to delete";
}

TEST_F(RoutesTest, RoutesToDnsServers) {
  auto gw = *routesLayer.getGWInfo();
  Luid eth = ethernetLuid();
  struct Case {
    std::string server;
    std::string action;
  } cases[] = {{"127.0.0.1", "skip"}, {"::1", "skip"},  {"not-ip", "skip"},
               {"192.168.1.1", "gw"}, {"192.168.1.53", "local"}, {"8.8.8.8", "gw"}};
  for (const auto& c : cases)
    EXPECT_EQ(Routes::deriveRouteActionToDnsServer(c.server, gw.ifAddrs, gw.ip), c.action) << c.server;

  routesLayer.configureRouteToDnsServer("8.8.8.8", gw);
  EXPECT_TRUE(hasRoute("8.8.8.8/32", "192.168.1.1", eth));
  routesLayer.configureRouteToDnsServer("192.168.1.53", gw);
  EXPECT_TRUE(hasRoute("192.168.1.53/32", "192.168.1.23", eth)) << "on-link: next hop is the interface's address";
  size_t before = routes().size();
  routesLayer.configureRouteToDnsServer("127.0.0.1", gw);
  EXPECT_EQ(routes().size(), before);

  routesLayer.deleteRouteToDnsServer("8.8.8.8");
  EXPECT_FALSE(hasRoute("8.8.8.8/32", "192.168.1.1", eth));
  size_t cmds = sim->commandsRun().size();
  routesLayer.deleteRouteToDnsServer("127.0.0.1");
  EXPECT_EQ(sim->commandsRun().size(), cmds) << "no route command for a loopback server";
}

TEST_F(RoutesTest, ConfigureIPAddressAndFlush) {
  // The empty address is rejected before any command is run, as the empty command list shows.
  EXPECT_EQ(routesLayer.configureIPAddress("", "ipv4", "Ethernet").error().text(), "ip address is empty");
  EXPECT_TRUE(sim->commandsRun().empty());
  ASSERT_TRUE(routesLayer.configureIPAddress("10.60.0.2", "ipv4", "Ethernet"));
  auto addrs = sim->with([](SimMachine& m) { return m.adapterByName("Ethernet")->addresses; });
  // A bare address is configured as a /32, so it brings no wider subnet with it.
  EXPECT_NE(std::find(addrs.begin(), addrs.end(), *IPv4Prefix::parse("10.60.0.2/32")), addrs.end());

  Luid eth = ethernetLuid();
  // The flush selects by interface: afterwards no route in the table may still carry Ethernet's
  // LUID, whatever its destination.
  ASSERT_TRUE(routesLayer.flushRoutes(eth));
  for (const auto& r : routes()) EXPECT_NE(r.luid, eth) << r.destination.str();
}

}  // namespace

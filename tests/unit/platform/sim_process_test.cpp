/*
 * Runs netsh, route, arp and ipconfig command lines against the simulated machine and checks exit
 * status, exact output and the state they leave behind. A test issues a command through run or
 * cmd, then reads adapters, routes or settings back from the machine, sometimes through the IP
 * helper as well. The commands share that state, so an address added with netsh shows up as a
 * route, and a route command picks its interface from the adapters' subnets. A command that starts
 * and fails gives a non-zero exit status, whereas one that cannot start makes Run itself return an
 * error.
 */
#include <fstream>

#include "platform/winmodel/process.h"
#include "sim_fixture.h"

namespace simtest {
namespace {

using SimCommandTest = SimPc;

// What the service reads from "netsh interface ipv4 show address": every
// line holding "IP", the text after its first colon, trimmed.
std::vector<std::string> listedAddresses(const std::string& out) {
  std::vector<std::string> ips;
  size_t i = 0;
  while (i < out.size()) {
    auto j = out.find('\n', i);
    // A last line without a line break ends at the end of the text; i then moves past the size and
    // the loop stops.
    if (j == std::string::npos) j = out.size();
    std::string line = out.substr(i, j - i);
    i = j + 1;
    auto colon = line.find(':');
    // In the layout tested below only the "IP Address" line holds "IP" in capitals side by side;
    // "DHCP enabled" does not match.
    if (line.find("IP") == std::string::npos || colon == std::string::npos) continue;
    auto v = line.substr(colon + 1);
    v.erase(0, v.find_first_not_of(" \t\r"));
    // For a value of blanks only, the erase above has already emptied the string. The search then
    // gives npos, and adding 1 wraps it to 0, so this erase is harmless.
    v.erase(v.find_last_not_of(" \t\r") + 1);
    ips.push_back(v);
  }
  return ips;
}

TEST_F(SimCommandTest, ShowAddressUsesTheWindowsLayout) {
  // The whole text is compared, spacing and line breaks included, because the service takes
  // addresses out of it by parsing lines.
  auto out = cmd("netsh interface ipv4 show address name=Ethernet");
  EXPECT_EQ(out.exitStatus, 0);
  EXPECT_EQ(out.output,
            "\r\n"
            "Configuration for interface \"Ethernet\"\r\n"
            "    DHCP enabled:                         Yes\r\n"
            "    IP Address:                           192.168.1.23\r\n"
            "    Subnet Prefix:                        192.168.1.0/24 (mask 255.255.255.0)\r\n"
            "    Default Gateway:                      192.168.1.1\r\n"
            "    Gateway Metric:                       0\r\n"
            "    InterfaceMetric:                      25\r\n"
            "\r\n");
}

TEST_F(SimCommandTest, AddedAddressIsListedAndRoutedThenDeleted) {
  auto wg = makeWg("wg0");
  // Runs the command anew on each call, so it shows the state at that moment.
  auto show = [&] { return listedAddresses(cmd("netsh interface ipv4 show address name=wg0").output); };
  EXPECT_TRUE(show().empty());

  auto add = run("netsh", {"interface", "ipv4", "add", "address", "name=wg0", "address=10.200.0.2", "255.255.255.255"});
  EXPECT_EQ(add.exitStatus, 0) << add.output;
  EXPECT_EQ(show(), std::vector<std::string>{"10.200.0.2"});
  EXPECT_EQ(adapter("wg0").addresses, std::vector<IPv4Prefix>{pfx("10.200.0.2/32")});
  // Adding an address must also create its host route: a /32 to the address itself on the same
  // interface, with no gateway as next hop.
  auto host32 = routesTo("10.200.0.2/32");
  ASSERT_EQ(host32.size(), 1u);
  EXPECT_EQ(host32[0].ifIndex, adapter("wg0").ifIndex);
  EXPECT_EQ(host32[0].nextHop, IPv4{});

  // Repeating the same add must be refused with exit status 1, not quietly accepted.
  auto again =
      run("netsh", {"interface", "ipv4", "add", "address", "name=wg0", "address=10.200.0.2", "255.255.255.255"});
  EXPECT_EQ(again.exitStatus, 1);
  EXPECT_EQ(again.output, "The object already exists.\r\n");

  auto del = run("netsh", {"interface", "ipv4", "delete", "address", "name=wg0", "address=10.200.0.2"});
  EXPECT_EQ(del.exitStatus, 0) << del.output;
  EXPECT_TRUE(show().empty());
  // Deleting the address has to take its host route along, or a stale route would stay in the
  // table.
  EXPECT_TRUE(routesTo("10.200.0.2/32").empty());
}

TEST_F(SimCommandTest, InterfacesAreNamedByAnySpellingNetshAccepts) {
  auto wg = makeWg("wg0");
  auto idx = std::to_string(adapter("wg0").ifIndex);
  // Covers letter case, embedded quotes, the interface index in place of the name, parameters by
  // position, and the mask given by name or as a prefix length.
  const std::vector<std::vector<std::string>> spellings = {
      {"name=wg0", "address=10.0.0.1", "255.255.255.255"},
      {"name=WG0", "address=10.0.0.2", "mask=255.255.255.255"},
      {"name=\"wg0\"", "address=10.0.0.3/32"},
      {"name=" + idx, "address=10.0.0.4", "255.255.255.255"},
      {"wg0", "10.0.0.5", "255.255.255.255"},
      {"NAME=wg0", "ADDRESS=10.0.0.6", "MASK=255.255.255.255"},
  };
  for (const auto& params : spellings) {
    std::vector<std::string> args = {"interface", "ipv4", "add", "address"};
    args.insert(args.end(), params.begin(), params.end());
    auto out = run("netsh", args);
    EXPECT_EQ(out.exitStatus, 0) << params[0] << ": " << out.output;
  }
  // Each spelling adds a different address, since a repeated one would be refused. Equal counts
  // therefore show that every spelling reached wg0.
  EXPECT_EQ(adapter("wg0").addresses.size(), spellings.size());
}

TEST_F(SimCommandTest, BadCommandsFailLikeWindows) {
  struct Case {
    std::vector<std::string> args;
    // The message depends on how the interface was given: an unknown name yields the file name
    // error, an unknown index such as 99 yields "Element not found." An add without a mask or
    // prefix length lacks an essential parameter.
    std::string output;
  } cases[] = {
      {{"interface", "ipv4", "show", "address", "name=nosuch"},
       "The filename, directory name, or volume label syntax is incorrect.\r\n"},
      {{"interface", "ipv4", "add", "address", "name=nosuch", "address=10.0.0.2", "255.255.255.255"},
       "The filename, directory name, or volume label syntax is incorrect.\r\n"},
      {{"interface", "ipv4", "delete", "address", "name=nosuch", "address=10.0.0.2"},
       "The filename, directory name, or volume label syntax is incorrect.\r\n"},
      {{"interface", "ipv4", "add", "dnsservers", "name=99", "validate=no", "address=1.1.1.1"},
       "Element not found.\r\n"},
      {{"interface", "ipv4", "delete", "address", "name=Ethernet", "address=10.0.0.9"}, "Element not found.\r\n"},
      {{"interface", "ipv6", "delete", "address", "name=Ethernet", "address=fd00::2"}, "Element not found.\r\n"},
      {{"interface", "ipv4", "add", "address", "name=Ethernet", "address=10.0.0.300", "255.255.255.255"},
       "Invalid address parameter (10.0.0.300). It should be a valid IPv4 address.\r\n"},
      {{"interface", "ipv4", "add", "address", "name=Ethernet", "address=10.0.0.3"},
       "One or more essential parameters were not entered.\r\nVerify the required parameters, and reenter them.\r\n"},
      {{"interface", "ipv4", "frob", "address", "name=Ethernet"},
       "The following command was not found: interface ipv4 frob address name=Ethernet.\r\n"},
      {{"wlan", "show", "profiles"}, "The following command was not found: wlan show profiles.\r\n"},
  };
  // Copies the adapters before the commands run, so that Ethernet's address list can be compared
  // afterwards. The copy is looked up by LUID.
  auto before = sim->with([](SimMachine& m) { return m.adapters; });
  for (const auto& c : cases) {
    auto out = run("netsh", c.args);
    EXPECT_EQ(out.exitStatus, 1) << c.output;
    EXPECT_EQ(out.output, c.output);
  }
  auto after = sim->with([](SimMachine& m) { return m.adapters; });
  EXPECT_EQ(after.at(adapter("Ethernet").luid).addresses, before.at(adapter("Ethernet").luid).addresses);
}

TEST_F(SimCommandTest, OtherProgramsFailLikeWindows) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    // Compared as a prefix, because the usage texts go on well beyond the part given here.
    std::string outputStart;
  } cases[] = {
      {"route", {"DELETE", "10.99.0.0/16"}, "The route deletion failed: Element not found.\r\n"},
      {"route", {"CHANGE", "10.99.0.0/16", "192.168.1.1"}, "The route change failed: Element not found.\r\n"},
      {"route", {"DELETE", "10.99.0.x/16"}, "route: bad destination address 10.99.0.x/16\r\n"},
      {"route", {"FROB", "10.0.0.0/8"}, "\r\nManipulates network routing tables."},
      {"arp", {"-z"}, "\r\nDisplays and modifies the IP-to-Physical address translation tables"},
      {"ipconfig", {"/bogus"}, "\r\nError: unrecognized or incomplete command line."},
  };
  for (const auto& c : cases) {
    auto out = run(c.program, c.args);
    EXPECT_EQ(out.exitStatus, 1) << c.program << " " << c.args[0];
    EXPECT_EQ(out.output.substr(0, c.outputStart.size()), c.outputStart);
  }
  // A program the machine does not have cannot start, so the error comes from Run and there is no
  // exit status to look at.
  auto missing = host->processes->Run("nslookup", {"example.com"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "The system cannot find the file specified.");
}

TEST_F(SimCommandTest, DnsServersByIndexAreClearedThenAdded) {
  auto wg = makeWg("wg0");
  auto idx = std::to_string(adapter("wg0").ifIndex);
  // Setting the address to none empties the static list. The adds that follow then append to an
  // empty list instead of to earlier servers.
  EXPECT_EQ(run("netsh", {"interface", "ipv4", "set", "dnsservers", "name=" + idx, "source=static", "validate=no",
                          "address=none"})
                .exitStatus,
            0);
  EXPECT_TRUE(adapter("wg0").dnsServers().empty());
  for (auto server : {"127.0.0.5", "10.0.0.53"})
    EXPECT_EQ(run("netsh", {"interface", "ipv4", "add", "dnsservers", "name=" + idx, "validate=no",
                            std::string("address=") + server})
                  .exitStatus,
              0);
  auto infos = host->ipHelper->GetAdapters(0).value();
  auto it = std::find_if(infos.begin(), infos.end(), [](auto& a) { return a.friendlyName == "wg0"; });
  ASSERT_NE(it, infos.end());
  EXPECT_EQ(it->dnsServers, (std::vector<IPv4>{ip("127.0.0.5"), ip("10.0.0.53")}));

  auto dup =
      run("netsh", {"interface", "ipv4", "add", "dnsservers", "name=" + idx, "validate=no", "address=127.0.0.5"});
  EXPECT_EQ(dup.exitStatus, 1);
  EXPECT_EQ(dup.output, "The object is already in the list.\r\n");

  // Clearing the physical interface's servers leaves it with none, not its DHCP ones.
  run("netsh", {"interface", "ipv4", "set", "dnsservers", "name=4", "source=static", "validate=no", "address=none"});
  EXPECT_TRUE(adapter("Ethernet").dnsServers().empty());
  run("netsh", {"interface", "ipv4", "set", "dnsservers", "name=Ethernet", "source=dhcp"});
  // Switching back to DHCP brings the host's original server back, so clearing the static list
  // must not have discarded it.
  EXPECT_EQ(adapter("Ethernet").dnsServers(), std::vector<IPv4>{ip(kSimHostDnsServer)});
}

TEST_F(SimCommandTest, WinHttpAdvancedProxyReadsTheSettingsFile) {
  EXPECT_EQ(cmd("netsh winhttp advproxy show").exitStatus, 0);

  const std::string settings = "{\n \"ProxyIsEnabled\": false,\n \"AutoconfigUrl\": \"http://127.0.0.1:8080/pac\"\n}";
  // The directories must exist first, as an output stream does not create them. The stream is a
  // temporary that closes at the end of its statement, so the file is complete before netsh reads
  // it.
  std::filesystem::create_directories(root / "ProgramData/Corvel/corvelwgs");
  std::ofstream(root / "ProgramData/Corvel/corvelwgs/pacconf") << settings;
  // The command names the path without the test's root directory; the simulation has to resolve it
  // below root, where the file was written.
  auto set = run("netsh", {"winhttp", "set", "advproxy", "setting-scope=machine",
                           "settings-file=/ProgramData/Corvel/corvelwgs/pacconf"});
  EXPECT_EQ(set.exitStatus, 0) << set.output;
  // The file's text is stored as it stands, line breaks included, not rewritten from parsed
  // values.
  EXPECT_EQ(sim->with([](SimMachine& m) { return m.winHttpAdvProxy; }), settings);
  EXPECT_NE(cmd("netsh winhttp advproxy show").output.find("http://127.0.0.1:8080/pac"), std::string::npos);

  auto missing = run("netsh", {"winhttp", "set", "advproxy", "setting-scope=machine",
                               "settings-file=/ProgramData/Corvel/corvelwgs/absent"});
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_EQ(missing.output, "The system cannot find the file specified.\r\n");
  // Besides a missing file, content that is not JSON must be refused too, and the earlier settings
  // must survive both.
  std::ofstream(root / "ProgramData/Corvel/corvelwgs/broken") << "{not json";
  EXPECT_EQ(run("netsh", {"winhttp", "set", "advproxy", "setting-scope=machine",
                          "settings-file=/ProgramData/Corvel/corvelwgs/broken"})
                .exitStatus,
            1);
  EXPECT_EQ(sim->with([](SimMachine& m) { return m.winHttpAdvProxy; }), settings) << "failed sets change nothing";
}

TEST_F(SimCommandTest, OlderWindowsLacksTheAdvancedProxyCommands) {
  // With support switched off the answer is the one for an unknown command, which repeats the
  // arguments without the program name.
  sim->with([](SimMachine& m) { m.winHttpAdvProxySupported = false; });
  auto out = cmd("netsh winhttp advproxy show");
  EXPECT_EQ(out.exitStatus, 1);
  EXPECT_EQ(out.output, "The following command was not found: winhttp advproxy show.\r\n");
}

TEST_F(SimCommandTest, RouteDeleteAndChangeActOnTheForwardingTable) {
  auto wg = makeWg("wg0");
  auto& iph = *host->ipHelper;
  ASSERT_TRUE(iph.CreateRoute({wg->luid(), 0, pfx("198.51.100.9/32"), ip("0.0.0.0"), 1, IpProtoNetmgmt}));
  ASSERT_TRUE(iph.CreateRoute({adapter("Ethernet").luid, 0, pfx("203.0.113.5/32"), ip("192.168.1.1"), 1, 3}));

  // DELETE finds the destination whatever interface it lies on.
  auto del = run("route", {"DELETE", "198.51.100.9/32"});
  EXPECT_EQ(del.exitStatus, 0) << del.output;
  EXPECT_TRUE(routesTo("198.51.100.9/32").empty());

  auto change = run("route", {"CHANGE", "203.0.113.5/32", "192.168.1.254"});
  EXPECT_EQ(change.exitStatus, 0) << change.output;
  auto moved = routesTo("203.0.113.5/32");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].nextHop, ip("192.168.1.254"));

  // A gateway on another interface's subnet moves the route there.
  ASSERT_EQ(
      run("netsh", {"interface", "ipv4", "add", "address", "name=wg0", "address=10.7.0.2", "255.255.255.0"}).exitStatus,
      0);
  EXPECT_EQ(run("route", {"CHANGE", "203.0.113.5/32", "10.7.0.1"}).exitStatus, 0);
  ASSERT_EQ(routesTo("203.0.113.5/32").size(), 1u);
  EXPECT_EQ(routesTo("203.0.113.5/32")[0].luid, wg->luid());
  EXPECT_EQ(run("route", {"CHANGE", "203.0.113.5/32", "192.168.1.1"}).exitStatus, 0);
  // Index 4 is Ethernet, whose subnet holds the gateway given last.
  EXPECT_EQ(routesTo("203.0.113.5/32")[0].ifIndex, 4u);

  // The classic form with MASK names the same destination.
  EXPECT_EQ(run("route", {"delete", "203.0.113.5", "MASK", "255.255.255.255"}).exitStatus, 0);
  EXPECT_TRUE(routesTo("203.0.113.5/32").empty());
}

TEST_F(SimCommandTest, RouteAddFindsTheInterfaceOfItsGateway) {
  auto out = run("route", {"ADD", "172.16.0.0", "MASK", "255.240.0.0", "192.168.1.1", "METRIC", "3"});
  EXPECT_EQ(out.exitStatus, 0) << out.output;
  auto added = routesTo("172.16.0.0/12");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].ifIndex, 4u);
  EXPECT_EQ(added[0].metric, 3u);

  struct Case {
    std::vector<std::string> args;
    std::string output;
  } cases[] = {
      {{"ADD", "172.16.0.0", "MASK", "255.240.0.0", "192.168.1.1"},
       "The route addition failed: The object already exists.\r\n"},
      {{"ADD", "10.50.0.0", "MASK", "255.255.0.0", "10.9.9.9"},
       "The route addition failed: Either the interface index is wrong or the gateway does not lie on the same "
       "network as the interface. Check the IP Address Table for the machine.\r\n"},
      {{"ADD", "10.50.0.1", "MASK", "255.255.0.0", "192.168.1.1"},
       "The route addition failed: The specified mask parameter is invalid. (Destination & Mask) != "
       "Destination.\r\n"},
  };
  for (const auto& c : cases) {
    auto r = run("route", c.args);
    EXPECT_EQ(r.exitStatus, 1) << c.args[1];
    EXPECT_EQ(r.output, c.output);
  }
  // Neither refused 10.50 route may have reached the table, not even with its host bits masked
  // off.
  EXPECT_EQ(routesTo("10.50.0.0/16").size(), 0u);
}

TEST_F(SimCommandTest, ArpListsNeighboursPerInterface) {
  auto out = cmd("arp -a");
  EXPECT_EQ(out.exitStatus, 0);
  // The heading shows the interface index in hexadecimal, and the blanks after the type are part
  // of the layout.
  EXPECT_NE(out.output.find("\r\nInterface: 192.168.1.23 --- 0x4\r\n"
                            "  Internet Address      Physical Address      Type\r\n"
                            "  192.168.1.1           a0-b1-c2-d3-e4-f5     dynamic   \r\n"),
            std::string::npos)
      << out.output;

  // With no neighbours left the command fails with exit status 1 instead of printing an empty
  // table.
  sim->with([](SimMachine& m) { m.arp.clear(); });
  auto none = cmd("arp -a");
  EXPECT_EQ(none.exitStatus, 1);
  EXPECT_EQ(none.output, "No ARP Entries Found.\r\n");
}

TEST_F(SimCommandTest, FlushDnsCountsFlushes) {
  auto out = cmd("ipconfig /flushdns");
  EXPECT_EQ(out.exitStatus, 0);
  EXPECT_EQ(out.output, "\r\nWindows IP Configuration\r\n\r\nSuccessfully flushed the DNS Resolver Cache.\r\n");
  // The program name is accepted in capitals and with its extension; the count of 2 shows that
  // this spelling ran the same command.
  cmd("IPCONFIG.EXE /flushdns");
  EXPECT_EQ(sim->with([](SimMachine& m) { return m.dnsCacheFlushes; }), 2);
}

TEST_F(SimCommandTest, CommandFaultsAnswerCountTimesAndEveryRunIsRecorded) {
  // The last two arguments are the exit status to answer with and how many runs to answer. The
  // text given is the beginning of the full command line, as the log below shows.
  sim->injectCommandFault("netsh interface ipv4 add dnsservers", "The RPC server is unavailable.\r\n", 1, 2);
  std::vector<std::string> add = {"interface", "ipv4", "add", "dnsservers", "name=4", "validate=no", "address=9.9.9.9"};
  for (int i = 0; i < 2; ++i) {
    auto out = run("netsh", add);
    EXPECT_EQ(out.exitStatus, 1);
    EXPECT_EQ(out.output, "The RPC server is unavailable.\r\n");
  }
  EXPECT_EQ(adapter("Ethernet").dnsServers(), std::vector<IPv4>{ip(kSimHostDnsServer)}) << "faulted runs change nothing";
  EXPECT_EQ(run("netsh", add).exitStatus, 0);
  EXPECT_EQ(adapter("Ethernet").dnsServers(), std::vector<IPv4>{ip("9.9.9.9")});

  // Unlike a command fault, this one makes the start itself fail, so the caller gets an error and
  // no output.
  sim->injectFault("process.Run", "Access is denied.");
  auto start = host->processes->Run("arp", {"-a"});
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().text(), "Access is denied.");

  auto log = sim->commandsRun();
  // Two faulted runs, one that worked and the arp call that never started make four; a run is
  // recorded even when a fault answers it.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0], "netsh interface ipv4 add dnsservers name=4 validate=no address=9.9.9.9");
  EXPECT_EQ(log[3], "arp -a");
}

}  // namespace
}  // namespace simtest

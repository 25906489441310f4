// What the Windows commands do to the real network: the model's
// interpreters run on a machine, and the difference is what the Linux host
// makes on its network.

#include <gtest/gtest.h>

#include "platform/linux/host/linux_host.h"
#include "platform/linux/host/mirror.h"
#include "platform/linux/systemd_scm.h"
#include "platform/winmodel/process.h"

namespace {

using namespace platform;
using namespace platform::linux_;
using platform::winmodel::SimMachine;

// Both helpers dereference the parse result without a check, so they are only for literals known
// to be well formed.
IPv4Prefix prefix(const char* s) { return *IPv4Prefix::parse(s); }
IPv4 ip(const char* s) { return *IPv4::parse(s); }

struct Case {
  const char* name;
  // The commands of a case run in order on one machine, so a later command sees what an earlier
  // one left behind.
  std::vector<std::vector<std::string>> commands;  // program first
  // What the real network is asked to do.
  std::vector<std::string> expected;
};

// Flattens the effects into strings in a fixed order: addresses removed, addresses added, routes
// removed, routes added, MTUs, DNS. The result is compared as a whole vector, so a case must list
// its expectations in this order, whatever the order of its commands.
std::vector<std::string> describe(const NetworkEffects& e, const SimMachine& m) {
  auto ifName = [&](Luid l) { return m.adapters.at(l).name; };
  std::vector<std::string> out;
  for (const auto& a : e.addressesRemoved) out.push_back("-addr " + a.prefix.str() + " " + ifName(a.luid));
  for (const auto& a : e.addressesAdded) out.push_back("+addr " + a.prefix.str() + " " + ifName(a.luid));
  for (const auto& r : e.routesRemoved)
    out.push_back("-route " + r.destination.str() + " via " + r.nextHop.str() + " " + ifName(r.luid));
  for (const auto& r : e.routesAdded)
    out.push_back("+route " + r.destination.str() + " via " + r.nextHop.str() + " " + ifName(r.luid));
  for (const auto& x : e.mtus) out.push_back("mtu " + std::to_string(x.mtu) + " " + ifName(x.luid));
  for (const auto& d : e.dns) {
    std::string s = "dns";
    for (const auto& v : d.servers) s += " " + v;
    out.push_back(s.size() == 3 ? "dns own" : s);
  }
  return out;
}

class MirrorDiffTest : public ::testing::TestWithParam<Case> {};

TEST_P(MirrorDiffTest, InterpretedCommandsBecomeNetworkEffects) {
  SimMachine m = SimMachine::defaultWindowsHost();
  // The copy has to be taken before the first command, because the diff compares this starting
  // state with the machine the commands have changed.
  SimMachine before = m;
  for (const auto& c : GetParam().commands) {
    std::vector<std::string> args(c.begin() + 1, c.end());
    // Only "netsh" selects the netsh interpreter; any other program name goes to the route one.
    auto out = c[0] == "netsh" ? winmodel::runNetsh(m, nullptr, args) : winmodel::runRoute(m, args);
    // A rejected command stops the test here. Otherwise a case that expects no effects would pass
    // although its command never ran.
    ASSERT_EQ(out.exitStatus, 0) << out.output;
  }
  EXPECT_EQ(describe(diffNetwork(before, m), m), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, MirrorDiffTest,
    ::testing::Values(
        // The interface's own routes for a new address are the kernel's.
        Case{"AddAddress",
             {{"netsh", "interface", "ipv4", "add", "address", "name=Ethernet", "address=10.9.9.9", "255.255.255.255"}},
             {"+addr 10.9.9.9/32 Ethernet"}},
        Case{"DeleteAddress",
             {{"netsh", "interface", "ipv4", "delete", "address", "name=Ethernet", "address=192.168.1.23"}},
             {"-addr 192.168.1.23/24 Ethernet"}},
        Case{"DeleteRoute", {{"route", "DELETE", "0.0.0.0/0"}}, {"-route 0.0.0.0/0 via 192.168.1.1 Ethernet"}},
        Case{"AddAndChangeRoute",
             {{"route", "ADD", "203.0.113.0/24", "192.168.1.1"}, {"route", "CHANGE", "203.0.113.0/24", "192.168.1.254"}},
             {"+route 203.0.113.0/24 via 192.168.1.254 Ethernet"}},
        Case{"ChangeRoute",
             {{"route", "CHANGE", "0.0.0.0/0", "192.168.1.254"}},
             {"-route 0.0.0.0/0 via 192.168.1.1 Ethernet", "+route 0.0.0.0/0 via 192.168.1.254 Ethernet"}},
        // netsh by interface index, as host DNS takeover sends it.
        Case{"DnsTakeover",
             {{"netsh", "interface", "ipv4", "set", "dnsservers", "name=4", "source=static", "validate=no",
               "address=none"},
              {"netsh", "interface", "ipv4", "add", "dnsservers", "name=4", "validate=no", "address=127.0.0.5"}},
             {"dns 127.0.0.5"}},
        Case{"DnsBackToTheInterfacesOwn",
             {{"netsh", "interface", "ipv4", "add", "dnsservers", "name=4", "validate=no", "address=127.0.0.5"},
              {"netsh", "interface", "ipv4", "set", "dnsservers", "name=Ethernet", "source=dhcp"}},
             {}},
        Case{"ShowChangesNothing", {{"netsh", "interface", "ipv4", "show", "address", "name=Ethernet"}}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Routes are compared with their multiplicity. Two identical rows before and one after must yield
// one removal; a comparison that only asked whether the row still exists would report none.
TEST(MirrorDiff, RemovedAndAddedRowsAreCountedOneForOne) {
  SimMachine before = SimMachine::defaultWindowsHost();
  auto& eth = *before.adapterByName("Ethernet");
  ForwardRow row{eth.luid, eth.ifIndex, prefix("198.51.100.0/24"), ip("192.168.1.1"), 1, winmodel::IpProtoNetmgmt};
  before.routes.push_back(row);
  // The second push of the same row is deliberate, since the duplicate is what this test is about.
  before.routes.push_back(row);
  SimMachine after = before;
  after.routes.pop_back();
  auto e = diffNetwork(before, after);
  ASSERT_EQ(e.routesRemoved.size(), 1u);
  EXPECT_EQ(e.routesRemoved[0].destination, prefix("198.51.100.0/24"));
  EXPECT_TRUE(e.routesAdded.empty());
}

TEST(MirrorDiff, MtuChangeIsAnEffect) {
  SimMachine before = SimMachine::defaultWindowsHost();
  SimMachine after = before;
  // The MTU is set straight on the model, so this covers the diff alone, without an interpreter.
  after.adapterByName("Ethernet")->mtu = 1380;
  auto e = diffNetwork(before, after);
  ASSERT_EQ(e.mtus.size(), 1u);
  EXPECT_EQ(e.mtus[0].mtu, 1380u);
  EXPECT_EQ(e.mtus[0].luid, after.adapterByName("Ethernet")->luid);
}

// Running and StopPending carry a state assignment (READY=1, STOPPING=1) on a line before the
// STATUS text; the other states send only STATUS.
TEST(SystemdNotify, StatusReportsBecomeNotificationTexts) {
  struct Row {
    ServiceStatus status;
    const char* text;
  };
  ServiceStatus failed{ServiceState::Stopped};
  // Both exit codes are set, and the expected text quotes the service-specific 1, not the 1066.
  failed.serviceSpecificExitCode = 1;
  failed.win32ExitCode = 1066;
  for (const auto& r : std::vector<Row>{
           {ServiceStatus{ServiceState::StartPending}, "STATUS=Starting"},
           {ServiceStatus{ServiceState::Running, AcceptStop | AcceptShutdown}, "READY=1\nSTATUS=Running"},
           {ServiceStatus{ServiceState::StopPending}, "STOPPING=1\nSTATUS=Stopping"},
           {ServiceStatus{ServiceState::Stopped}, "STATUS=Stopped"},
           {failed, "STATUS=Stopped (service-specific exit code 1)"},
       })
    EXPECT_EQ(notifyText(r.status), r.text) << serviceStateName(r.status.state);
}

}  // namespace

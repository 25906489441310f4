/*
 * Checks how a gateway's IP address becomes a hardware address in lower-case, colon-separated
 * form. The tests work outwards: first the conversion of one written address, then the search of
 * an ARP listing for one IP, and last the whole lookup, which runs `arp -a` on a simulated host
 * and searches its output. An IP that is not listed gives an error naming it, with the same text
 * from the search and from the whole lookup.
 */
#include <gtest/gtest.h>

#include "platform/sim/sim_host.h"
#include "service/routing/trusted_nw.h"
#include "support/tempdir.h"

namespace {

using namespace std::chrono_literals;

TEST(HardwareAddress, CanonicalFormOfEveryWrittenForm) {
  struct Case {
    std::string text;
    // nullopt marks text that must be refused. The whole optional is compared, so a refusal and a
    // wrong conversion both show up.
    std::optional<std::string> want;
  } cases[] = {
      {"00-1A-2B-3C-4D-5E", "00:1a:2b:3c:4d:5e"},
      {"00:1a:2b:3c:4d:5e", "00:1a:2b:3c:4d:5e"},
      {"001a.2b3c.4d5e", "00:1a:2b:3c:4d:5e"},
      {"02:00:5e:10:00:00:00:01", "02:00:5e:10:00:00:00:01"},
      {"00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01",
       "00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01"},
      {"00-1A-2B-3C-4D", std::nullopt},     // five octets
      {"00:1a:2b:3c:4d:5g", std::nullopt},  // not hexadecimal
      {"0:1a:2b:3c:4d:5e", std::nullopt},   // one digit
      {"00:1a-2b:3c:4d:5e", std::nullopt},  // mixed separators
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(service::canonicalHardwareAddr(c.text), c.want) << c.text;
}

TEST(ArpTable, TheGatewaysLineGivesItsAddress) {
  std::string out =
      "\r\nInterface: 192.168.1.23 --- 0x4\r\n"
      "  Internet Address      Physical Address      Type\r\n"
      "  192.168.1.1           a0-b1-c2-d3-e4-f5     dynamic   \r\n"
      "  192.168.1.10          00-11-22-33-44-55     dynamic   \r\n";
  EXPECT_EQ(*service::hardwareAddrFromArpTable(out, "192.168.1.1"), "a0:b1:c2:d3:e4:f5");
  EXPECT_EQ(*service::hardwareAddrFromArpTable(out, "192.168.1.10"), "00:11:22:33:44:55");
  auto missing = service::hardwareAddrFromArpTable(out, "192.168.1.2");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "failed to find the mac address for the ip:192.168.1.2");
  // A prefix of another address is not that address.
  EXPECT_FALSE(service::hardwareAddrFromArpTable(out, "192.168.1.1 "));
}

TEST(GatewayHardwareAddress, ReadFromTheSimulatedHostsArpTable) {
  testsupport::TempDir dir;
  auto scm = std::make_shared<platform::sim::SimScm>(true, [](const std::string&, const platform::ServiceStatus&) {});
  scm->setHandleSignals(false);
  auto sim = platform::sim::SimHost::create(std::make_shared<platform::EnvPaths>(dir.str()), scm,
                                            platform::sim::SimMachine::defaultWindowsHost());
  EXPECT_EQ(*service::gatewayHardwareAddr(*sim->host(), "192.168.1.1", 50ms), "a0:b1:c2:d3:e4:f5");
  auto none = service::gatewayHardwareAddr(*sim->host(), "192.168.1.77", 50ms);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "failed to find the mac address for the ip:192.168.1.77");
  bool ran = false;
  // The command must match exactly, without the IP as an argument: the whole table is listed and
  // then searched.
  for (const auto& cmd : sim->commandsRun()) ran |= cmd == "arp -a";
  EXPECT_TRUE(ran);
}

}  // namespace

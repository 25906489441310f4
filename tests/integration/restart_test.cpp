// corvelwgs killed with a tunnel up and started again on the same simulated
// PC, whose machine state outlives the service's process as a real
// machine's does.
#include <gtest/gtest.h>

#include <csignal>

#include "base/files.h"
#include "base/json.h"
#include "crypto/base64.h"
#include "platform/sim/machine_file.h"
#include "support/subprocess.h"
#include "support/tempdir.h"
#include "unit/service/api_test_support.h"
#include "unit/service/api_tls_client.h"

namespace {

using base::json::Json;
using testsupport::Child;
using namespace platform;
using namespace platform::sim;

constexpr int kPort = 18231;
// Generous: a loaded machine makes the start (a fresh server key) slow.
constexpr std::chrono::seconds kStartLimit{120};

std::string program() { return testsupport::binDir() + "/corvelwgs"; }
std::string key(char seed) { return crypto::base64Encode(std::string(32, seed)); }

// A tunnel whose first tier excludes the LAN and a prefix the user routes
// himself.
std::string tunnelConfig() {
  return fmt::format(R"({{"enduser_config": {{"wireguard_private_key": "{}", "local_ip_address": "10.200.0.100"}},
 "access_tiers": [
  {{"access_tier_id": "at-1", "udp_port_number": 51820, "tunnel_ip_address": "10.200.0.1", "cidrs": ["10.10.0.0/16"],
    "public_cidrs": {{"include": ["198.51.100.0/24"], "exclude": ["192.168.1.0/24", "203.0.113.0/24"]}},
    "wireguard_public_key": "{}", "cname": "192.0.2.10", "site_name": "east"}},
  {{"access_tier_id": "at-2", "udp_port_number": 51820, "tunnel_ip_address": "10.200.0.2", "cidrs": ["10.11.0.0/16"],
    "wireguard_public_key": "{}", "cname": "192.0.2.11", "site_name": "west"}}],
 "service_tunnel_id": "st-restart"}})",
                     key(0x42), key(1), key(2));
}

// A tunnel with DNS servers of its own: the host's DNS is taken over.
std::string tunnelWithDns() {
  return fmt::format(R"({{"enduser_config": {{"wireguard_private_key": "{}", "local_ip_address": "10.200.0.100",
   "name_resolution": {{"name_servers": ["10.200.0.53"]}}}},
 "access_tiers": [
  {{"access_tier_id": "at-1", "udp_port_number": 51820, "tunnel_ip_address": "10.200.0.1", "cidrs": ["10.10.0.0/16"],
    "domains": ["corp.example"], "wireguard_public_key": "{}", "cname": "192.0.2.10", "site_name": "east"}}],
 "service_tunnel_id": "st-dns"}})",
                     key(0x42), key(1));
}

class Restart : public ::testing::Test {
 protected:
  Restart() {
    // The PC before the service ever ran: the default one, plus a static
    // route of the user's.
    auto m = SimMachine::defaultWindowsHost();
    auto* eth = m.adapterByName("Ethernet");
    m.addRoute(ForwardRow{eth->luid, eth->ifIndex, *IPv4Prefix::parse("203.0.113.0/24"), *IPv4::parse("192.168.1.1"),
                          1, IpProtoNetmgmt});
    EXPECT_TRUE(base::writeFileAtomic(machineFile(), encodeMachine(m), 0600));
  }
  Child start() {
    return Child(program(), {"-l", std::to_string(kPort), "wgr"},
                 {{"CORVEL_DATA_ROOT", root.str()},
                  {"CORVEL_SCM", "sim"},
                  {"CORVEL_API_SIGNING_KEY", apitest::kKey},
                  {"CORVEL_DNS_PROXY_ADDRESS", "127.0.0.1:0"}});
  }
  std::string machineFile() const { return root.str() + "/" + kMachineStateFile; }
  std::string recordFile() const { return root.str() + "/ProgramData/Corvel/corvelwgs/hostchanges"; }
  std::string log() const {
    return testsupport::readFile(root.path() /
                                 ("ProgramData/Corvel/corvelwgs/corvelwgs-port-" + std::to_string(kPort) + ".log"));
  }
  // What the service may change on the machine.
  Json machine() const {
    auto j = Json::parse(base::readFile(machineFile()).value_or("{}"));
    return Json{{"adapters", j["network"]["adapters"]},
                {"routes", j["network"]["routes"]},
                {"neighbours", j["network"]["neighbours"]},
                {"nrpt_rules", j["dns_client"]["nrpt_rules"]}};
  }
  // "destination via next hop on interface" of every route.
  std::vector<std::string> routes() const {
    auto m = machine();
    std::map<uint64_t, std::string> names;
    for (const auto& a : m["adapters"]) names[a["luid"].get<uint64_t>()] = a["name"].get<std::string>();
    std::vector<std::string> out;
    for (const auto& r : m["routes"])
      out.push_back(r["destination"].get<std::string>() + " via " + r["next_hop"].get<std::string>() + " on " +
                    names[r["luid"].get<uint64_t>()]);
    return out;
  }
  Json ethernet() const {
    auto m = machine();
    for (const auto& a : m["adapters"])
      if (a["name"] == "Ethernet") return a;
    return {};
  }
  void postConfig(const std::string& body) {
    apitest::TlsClient client(kPort);
    ASSERT_TRUE(client.ok());
    auto req = apitest::signedRequest("POST", "/tun/config", body);
    req.headers.emplace_back("Content-Type", "application/json");
    client.send(apitest::rawRequest(req));
    auto replies = apitest::parseResponses(client.readAll());
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_EQ(replies[0].status, 200) << replies[0].body;
    ASSERT_EQ(Json::parse(replies[0].body)["error_code"], 0) << replies[0].body;
  }
  bool hasRoute(const std::string& text) const {
    auto all = routes();
    return std::find(all.begin(), all.end(), text) != all.end();
  }

  testsupport::TempDir root;
};

TEST_F(Restart, AfterKill9TheStartUpCleanUpRemovesExactlyWhatTheServiceAdded) {
  const Json before = machine();
  {
    Child first = start();
    ASSERT_TRUE(first.waitForStderr("status Running", kStartLimit)) << first.stderrText();
    apitest::TlsClient client(kPort);
    ASSERT_TRUE(client.ok());
    auto req = apitest::signedRequest("POST", "/tun/config", tunnelConfig());
    req.headers.emplace_back("Content-Type", "application/json");
    client.send(apitest::rawRequest(req));
    auto replies = apitest::parseResponses(client.readAll());
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_EQ(replies[0].status, 200) << replies[0].body;
    ASSERT_EQ(Json::parse(replies[0].body)["error_code"], 0) << replies[0].body;

    EXPECT_TRUE(hasRoute("10.10.0.0/16 via 10.200.0.100 on wgr"));
    EXPECT_TRUE(hasRoute("198.51.100.0/24 via 10.200.0.100 on wgr"));
    EXPECT_NE(base::readFile(recordFile()).value_or("").find("\"10.10.0.0/16\""), std::string::npos);
    first.signal(SIGKILL);
    ASSERT_EQ(first.wait(kStartLimit), 128 + SIGKILL);
  }
  EXPECT_TRUE(std::filesystem::exists(recordFile())) << "the killed run's record stays for the next start";

  Child second = start();
  ASSERT_TRUE(second.waitForStderr("status Running", kStartLimit)) << second.stderrText();
  // The killed run's adapter went with it, and with the adapter its address
  // and routes; the record says so. Nothing else is touched: the LAN route
  // and the user's route with the excluded prefixes stay.
  std::string text = log();
  EXPECT_NE(text.find("could not undo the tunnel change address 10.200.0.100 on wgr"), std::string::npos) << text;
  EXPECT_NE(text.find("could not undo the tunnel change route 10.10.0.0/16 via 10.200.0.100"), std::string::npos);
  EXPECT_EQ(text.find("del route:"), std::string::npos) << "no route was deleted by destination";
  EXPECT_FALSE(std::filesystem::exists(recordFile()));
  EXPECT_TRUE(hasRoute("192.168.1.0/24 via 0.0.0.0 on Ethernet"));
  EXPECT_TRUE(hasRoute("203.0.113.0/24 via 192.168.1.1 on Ethernet"));
  EXPECT_EQ(machine()["routes"], before["routes"]);

  second.signal(SIGTERM);
  ASSERT_EQ(second.wait(kStartLimit), 0) << second.stderrText();
  EXPECT_EQ(machine(), before) << "the machine is as it was before the service first ran";
}

TEST_F(Restart, AHostDnsTakeoverLeftByKill9IsGivenBackAtTheNextStart) {
  const Json before = ethernet();
  ASSERT_EQ(before["dns_from_dhcp"], true);
  {
    Child first = start();
    ASSERT_TRUE(first.waitForStderr("status Running", kStartLimit)) << first.stderrText();
    postConfig(tunnelWithDns());
    EXPECT_EQ(ethernet()["static_dns"], Json::array({"127.0.0.5"}));
    EXPECT_EQ(ethernet()["dns_from_dhcp"], false);
    first.signal(SIGKILL);
    ASSERT_EQ(first.wait(kStartLimit), 128 + SIGKILL);
  }
  EXPECT_EQ(ethernet()["static_dns"], Json::array({"127.0.0.5"})) << "the killed run left its takeover";

  Child second = start();
  ASSERT_TRUE(second.waitForStderr("status Running", kStartLimit)) << second.stderrText();
  EXPECT_EQ(ethernet(), before) << "the DHCP servers are back";
  second.signal(SIGTERM);
  ASSERT_EQ(second.wait(kStartLimit), 0) << second.stderrText();
  EXPECT_EQ(ethernet(), before);
}

}  // namespace

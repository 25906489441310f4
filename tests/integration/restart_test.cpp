// corvelwgs killed with a tunnel up and started again on the same simulated
// PC, whose machine state outlives the service's process as a real
// machine's does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include <fmt/ranges.h>

#include "base/files.h"
#include "base/json.h"
#include "crypto/base64.h"
#include "dns/client.h"
#include "platform/winmodel/machine_file.h"
#include "support/dns_e2e.h"
#include "support/eventually.h"
#include "support/requirements.h"
#include "support/runtime.h"
#include "support/subprocess.h"
#include "support/tempdir.h"
#include "unit/service/api_test_support.h"
#include "unit/service/api_tls_client.h"

namespace {

using base::json::Json;
using testsupport::Child;
using namespace platform;
using namespace platform::winmodel;

// The port is fixed, so two services of this fixture cannot run at once. Each test waits for its
// killed or stopped child before it starts another.
constexpr int kPort = 18231;
// Generous: a loaded machine makes the start (a fresh server key) slow.
constexpr std::chrono::seconds kStartLimit{120};

std::string program() { return testsupport::binDir() + "/corvelwgs"; }
// A WireGuard key is 32 bytes, 44 characters in base64. Repeating one byte gives keys that are
// valid in length, the same in each run, and different for different seeds.
std::string key(char seed) { return crypto::base64Encode(std::string(32, seed)); }

// A tunnel whose first tier excludes the LAN and a prefix the user routes
// himself.
std::string tunnelConfig() {
  // In the format string {{ and }} give single braces; the three plain {} take the private key and
  // the public keys of the two tiers. The excluded prefixes are the very ones the PC already has
  // routes for on Ethernet, so a clean-up that went by prefix alone would hit the user's routes.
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

// Runs the real program as a child process on a simulated PC kept in a file. The tests take a
// snapshot before the first start, kill or stop the service, and compare later snapshots with it.
// Each helper that looks at the machine reads the file again, so it shows the state of that
// moment.
class Restart : public ::testing::Test {
 protected:
  Restart() {
    // The PC before the service ever ran: the default one, plus a static
    // route of the user's.
    auto m = SimMachine::defaultWindowsHost();
    auto* eth = m.adapterByName("Ethernet");
    // The route carries the adapter's LUID and index, as a real forwarding row does, and the
    // protocol value Windows uses for static routes. Its prefix is one that tunnelConfig()
    // excludes.
    m.addRoute(ForwardRow{eth->luid, eth->ifIndex, *IPv4Prefix::parse("203.0.113.0/24"), *IPv4::parse("192.168.1.1"),
                          1, IpProtoNetmgmt});
    // The file has to be there before the first start, since that is how the child gets this
    // machine.
    EXPECT_TRUE(base::writeFileAtomic(machineFile(), encodeMachine(m), 0600));
  }
  // The default suits tests that never ask the DNS proxy anything. A test that queries it, or
  // checks that it listens, passes an address with a known port.
  Child start(const std::string& dnsProxyAddress = "127.0.0.1:0") {
    return Child(program(), {"-l", std::to_string(kPort), "wgr"},
                 {{"CORVEL_DATA_ROOT", root.str()},
                  {"CORVEL_SCM", "sim"},
                  {"CORVEL_API_SIGNING_KEY", apitest::kKey},
                  {"CORVEL_DNS_PROXY_ADDRESS", dnsProxyAddress}});
  }
  std::string machineFile() const { return root.str() + "/" + kMachineStateFile; }
  // The service's record of its own changes. It has to be on disk while the changes are in force,
  // because a killed process gets no chance to write it.
  std::string recordFile() const { return root.str() + "/ProgramData/Corvel/corvelwgs/hostchanges"; }
  std::string log() const {
    return testsupport::readFile(root.path() /
                                 ("ProgramData/Corvel/corvelwgs/corvelwgs-port-" + std::to_string(kPort) + ".log"));
  }
  // What the service may change on the machine.
  Json machine() const {
    // An unreadable file becomes an empty object, whose four sections then read as null; a
    // comparison with a real snapshot fails instead of the test crashing. Only these four sections
    // count, so other changes in the file do not disturb the comparison.
    auto m = loadMachineFile(machineFile(), SimMachine{});
    auto j = m ? Json::parse(encodeMachine(*m)) : Json::object();
    return Json{{"adapters", j["network"]["adapters"]},
                {"routes", j["network"]["routes"]},
                {"neighbours", j["network"]["neighbours"]},
                {"nrpt_rules", j["dns_client"]["nrpt_rules"]}};
  }
  // "destination via next hop on interface" of every route.
  std::vector<std::string> routes() const {
    auto m = machine();
    // Routes name their interface by LUID only, so the adapters' names are looked up first. A
    // route whose adapter is gone would end in "on " with nothing after it.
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
    // null when there is no such adapter; the checks on its fields then fail.
    return {};
  }
  // One signed request; its status and body.
  std::pair<int, std::string> call(const std::string& method, const std::string& path, const std::string& body = {}) {
    // Each request opens a connection of its own, so calls do not depend on one another or on a
    // connection from an earlier run.
    apitest::TlsClient client(kPort);
    EXPECT_TRUE(client.ok());
    // 0 is no HTTP status, so a caller that expects 200 fails, with the text as its explanation.
    if (!client.ok()) return {0, "no connection to the control API"};
    auto req = apitest::signedRequest(method, path, body);
    // Added after signing: signedRequest() is given only the method, path and body.
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    client.send(apitest::rawRequest(req));
    auto replies = apitest::parseResponses(client.readAll());
    EXPECT_EQ(replies.size(), 1u);
    if (replies.size() != 1) return {0, ""};
    return {replies[0].status, replies[0].body};
  }
  // A refused configuration can still come with HTTP status 200, so error_code in the body is
  // checked too. A fatal failure here ends this helper, not the test that called it.
  void postConfig(const std::string& body) {
    auto [status, reply] = call("POST", "/tun/config", body);
    ASSERT_EQ(status, 200) << reply;
    ASSERT_EQ(Json::parse(reply)["error_code"], 0) << reply;
  }
  // The whole text has to match: the same destination through another gateway or on another
  // interface does not count.
  bool hasRoute(const std::string& text) const {
    auto all = routes();
    return std::find(all.begin(), all.end(), text) != all.end();
  }

  testsupport::TempDir root;
  // For the test's own DNS queries; the service runs in its own process with its own runtime.
  net::RuntimePtr rt = testsupport::makeRuntime();
};

TEST_F(Restart, AfterKill9TheStartUpCleanUpRemovesExactlyWhatTheServiceAdded) {
  // Includes the user's static route, so its loss would show in the comparisons below.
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
    // Status 200 only says that the request was handled; error_code 0 says that the tunnel was
    // configured.
    ASSERT_EQ(Json::parse(replies[0].body)["error_code"], 0) << replies[0].body;

    // The next hop is the tunnel's own local_ip_address, and wgr is the adapter name start()
    // passes on the command line.
    EXPECT_TRUE(hasRoute("10.10.0.0/16 via 10.200.0.100 on wgr"));
    EXPECT_TRUE(hasRoute("198.51.100.0/24 via 10.200.0.100 on wgr"));
    // The prefix must be in the record already now, while the tunnel is up: SIGKILL cannot be
    // caught, so nothing is written afterwards.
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
  // The record goes although its entries could not be undone, so a later start does not try them
  // again.
  EXPECT_FALSE(std::filesystem::exists(recordFile()));
  EXPECT_TRUE(hasRoute("192.168.1.0/24 via 0.0.0.0 on Ethernet"));
  EXPECT_TRUE(hasRoute("203.0.113.0/24 via 192.168.1.1 on Ethernet"));
  // While the second run is up, only the routes are compared. The whole snapshot, adapters
  // included, is compared after its stop.
  EXPECT_EQ(machine()["routes"], before["routes"]);

  second.signal(SIGTERM);
  ASSERT_EQ(second.wait(kStartLimit), 0) << second.stderrText();
  EXPECT_EQ(machine(), before) << "the machine is as it was before the service first ran";
}

TEST_F(Restart, AHostDnsTakeoverLeftByKill9IsGivenBackAtTheNextStart) {
  const Json before = ethernet();
  // The test depends on a PC that gets its servers from DHCP: that is the setting which has to
  // come back.
  ASSERT_EQ(before["dns_from_dhcp"], true);
  {
    Child first = start();
    ASSERT_TRUE(first.waitForStderr("status Running", kStartLimit)) << first.stderrText();
    postConfig(tunnelWithDns());
    // The takeover leaves two traces, a static server on loopback and the DHCP flag switched off.
    // Both have to be undone.
    EXPECT_EQ(ethernet()["static_dns"], Json::array({"127.0.0.5"}));
    EXPECT_EQ(ethernet()["dns_from_dhcp"], false);
    first.signal(SIGKILL);
    ASSERT_EQ(first.wait(kStartLimit), 128 + SIGKILL);
  }
  // The setting belongs to Ethernet, not to the service's own adapter, so it outlives the process.
  // Until the next start the PC points at a resolver that no longer runs.
  EXPECT_EQ(ethernet()["static_dns"], Json::array({"127.0.0.5"})) << "the killed run left its takeover";

  Child second = start();
  ASSERT_TRUE(second.waitForStderr("status Running", kStartLimit)) << second.stderrText();
  // Compares the whole adapter, so removing the static server without switching DHCP back on would
  // not pass.
  EXPECT_EQ(ethernet(), before) << "the DHCP servers are back";
  second.signal(SIGTERM);
  ASSERT_EQ(second.wait(kStartLimit), 0) << second.stderrText();
  EXPECT_EQ(ethernet(), before);
}

TEST_F(Restart, DnsFilteringAndItsProxyComeBackAfterKill9ButTheTunnelDoesNot) {
  const Json before = ethernet();
  // The filtering service's checks stay on loopback; nothing listens there,
  // so the filter keeps the host's own servers.
  std::filesystem::create_directories(root.str() + "/ProgramData/Corvel/corvelwgs");
  // Written before the first start and left in place, so both runs work with the same settings.
  ASSERT_TRUE(base::writeFileAtomic(root.str() + "/ProgramData/Corvel/corvelwgs/settings.json",
                                    R"({"dns_filter_health_name":"health.filter.test","dns_filter_probe_answer":"127.0.0.2",)"
                                    R"("connectivity_check_url":"http://127.0.0.1:9/generate_204"})",
                                    0600));
  // Chosen here rather than by the service, because both runs must use the same port and the test
  // connects to it later.
  const uint16_t dnsPort = testsupport::freeDnsPort();
  const std::string proxy = "127.0.0.1:" + std::to_string(dnsPort);
  const std::string filtering =
      R"({"is_dnsfilter_enabled":true,"external_device_id":"3f2504e0-4f89-11d3-9a0c-0305e82c3301",)"
      R"("nameservers":["127.0.1.99"]})";
  {
    Child first = start(proxy);
    ASSERT_TRUE(first.waitForStderr("status Running", kStartLimit)) << first.stderrText();
    auto [status, body] = call("POST", "/tun/baseconfig", filtering);
    ASSERT_EQ(status, 200) << body;
    postConfig(tunnelConfig());
    // tunnelConfig() names no DNS servers, so it is filtering that holds the host's DNS here.
    EXPECT_EQ(ethernet()["static_dns"], Json::array({"127.0.0.5"}));
    EXPECT_TRUE(hasRoute("10.10.0.0/16 via 10.200.0.100 on wgr"));
    first.signal(SIGKILL);
    ASSERT_EQ(first.wait(kStartLimit), 128 + SIGKILL);
  }

  Child second = start(proxy);
  ASSERT_TRUE(second.waitForStderr("status Running", kStartLimit)) << second.stderrText();
  auto [status, body] = call("GET", "/tun/baseconfigstatus");
  EXPECT_EQ(status, 200);
  // An exact match, including the newline at the end of the reply. No configuration has been
  // posted to this run, so the answer can only come from what the killed run saved.
  EXPECT_EQ(body, "{\"itp_configured\":true}\n");
  EXPECT_EQ(ethernet()["static_dns"], Json::array({"127.0.0.5"})) << "filtering takes the host's DNS again";
  EXPECT_FALSE(hasRoute("10.10.0.0/16 via 10.200.0.100 on wgr"));
  auto [cfgStatus, cfgBody] = call("GET", "/tun/config");
  // null rather than an empty list is how the reply shows that no tunnel is configured.
  EXPECT_EQ(Json::parse(cfgBody)["access_tiers"], nullptr) << "the tunnel waits for the application";
  // The filtering proxy is back on its address (the servers it would ask do
  // not run here).
  EXPECT_TRUE(testsupport::waitForTcp(dnsPort)) << "the DNS proxy listens again";
  std::string text = log();
  EXPECT_NE(text.find("Internet Threat Protection DNS Filtering is enabled"), std::string::npos);

  // The empty object leaves out is_dnsfilter_enabled, which switches filtering off.
  ASSERT_EQ(call("POST", "/tun/baseconfig", "{}").first, 200);
  // Checked before the stop, so it is the request that gave the servers back, not the clean-up at
  // shutdown.
  EXPECT_EQ(ethernet(), before) << "switching filtering off gives the DHCP servers back";
  second.signal(SIGTERM);
  ASSERT_EQ(second.wait(kStartLimit), 0) << second.stderrText();
}

// A stop with filtering on gives the host its own DNS back (a proxy that no
// longer runs must not stay its resolver); the next start takes it over
// again from the saved configuration.
TEST_F(Restart, AStopWithDnsFilteringOnGivesTheHostsDnsBackAndTheNextStartTakesItAgain) {
  // The directory normally appears with the service's first run; the settings have to be there
  // before that.
  std::filesystem::create_directories(root.str() + "/ProgramData/Corvel/corvelwgs");
  ASSERT_TRUE(base::writeFileAtomic(root.str() + "/ProgramData/Corvel/corvelwgs/settings.json",
                                    R"({"connectivity_check_url":"http://127.0.0.1:9/generate_204"})", 0600));
  const Json before = ethernet();
  const std::string proxy = "127.0.0.1:" + std::to_string(testsupport::freeDnsPort());
  {
    Child svc = start(proxy);
    ASSERT_TRUE(svc.waitForStderr("status Running", kStartLimit)) << svc.stderrText();
    // Besides the status report, the test waits until the control API's port accepts connections,
    // as the request follows at once.
    ASSERT_TRUE(testsupport::waitForTcp(kPort)) << svc.stderrText();
    auto [status, body] =
        call("POST", "/tun/baseconfig",
             R"({"is_dnsfilter_enabled":true,"external_device_id":"3f2504e0-4f89-11d3-9a0c-0305e82c3301",)"
             R"("nameservers":["127.0.1.99"]})");
    ASSERT_EQ(status, 200) << body;
    EXPECT_EQ(ethernet()["static_dns"], Json::array({"127.0.0.5"}));
    // SIGTERM is the orderly stop: exit code 0, with the clean-up done before the process ends.
    // The tests above use SIGKILL, which leaves the clean-up to the next start.
    svc.signal(SIGTERM);
    EXPECT_EQ(svc.wait(kStartLimit), 0) << svc.stderrText();
  }
  EXPECT_EQ(ethernet(), before) << "the stop gives the host's DNS back";

  Child again = start(proxy);
  ASSERT_TRUE(again.waitForStderr("status Running", kStartLimit)) << again.stderrText();
  // Nothing was posted to this run, so the takeover comes from the saved configuration. A stop
  // gives the host's DNS back but does not forget that filtering was on.
  EXPECT_EQ(ethernet()["static_dns"], Json::array({"127.0.0.5"})) << "the restore takes it over again";
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait(kStartLimit), 0) << again.stderrText();
  EXPECT_EQ(ethernet(), before);
}

// The exclude-route file is the crash record of routes learnt from DNS
// answers: a run killed after it routed an excluded name's address via the
// gateway leaves the file, and the next start removes exactly that route.
TEST_F(Restart, AnExcludeRouteLearntBeforeKill9IsRemovedAtTheNextStart) {
  // Ports below 1024 are reserved for root, and a DNS server of the host is asked on port 53.
  if (!testsupport::isRoot()) SKIP_UNPROVIDED("needs root: the host's name server on port 53 of 127.0.1.53");
  auto dnsmasq = testsupport::findProgram("dnsmasq");
  if (!dnsmasq) SKIP_UNPROVIDED("dnsmasq is not installed");
  // The simulated PC's DHCP name server.
  testsupport::Dnsmasq hostServer(*dnsmasq, kSimHostDnsServer, 53, "address=/excluded.example/203.0.113.77\n");
  // dnsmasq needs a moment to start; a query sent too early would fail for a reason that has
  // nothing to do with the service.
  ASSERT_TRUE(testsupport::waitForDns(rt, hostServer.addr()));
  const Json before = machine();
  const std::string proxy = "127.0.0.1:" + std::to_string(testsupport::freeDnsPort());
  // A record apart from hostchanges, for routes that become known only when a name is looked up.
  const std::string excRoutes = root.str() + "/ProgramData/Corvel/corvelwgs/excroute";
  const std::string tunnel = fmt::format(R"({{"enduser_config": {{"wireguard_private_key": "{}", "local_ip_address": "10.200.0.100"}},
 "access_tiers": [
  {{"access_tier_id": "at-1", "udp_port_number": 51820, "tunnel_ip_address": "10.200.0.1", "cidrs": ["10.10.0.0/16"],
    "public_domains": {{"exclude": ["excluded.example"]}},
    "wireguard_public_key": "{}", "cname": "192.0.2.10", "site_name": "east"}}],
 "service_tunnel_id": "st-exc"}})",
                                          key(0x42), key(1));
  {
    Child first = start(proxy);
    ASSERT_TRUE(first.waitForStderr("status Running", kStartLimit)) << first.stderrText();
    postConfig(tunnel);
    dns::Client client(dns::ClientSettings{}, rt);
    dns::Message q;
    // The tunnel excludes excluded.example, and the query asks for a name below it, so the
    // exclusion must cover subdomains. dnsmasq's address= line answers for them too, here with
    // 203.0.113.77.
    q.SetQuestion("www.excluded.example.", dns::TypeA);
    q.hdr.id = 78;
    // Asks the service's proxy directly: the exclude route is learnt from an answer that passes
    // through it.
    auto reply = client.Exchange(q, proxy);
    ASSERT_TRUE(reply.msg && !reply.msg->answer.empty()) << (reply.err ? reply.err->text() : "no answer");
    EXPECT_EQ(reply.msg->answer[0].rdataText(), "203.0.113.77");
    // The route and its record are made after the answer went out.
    ASSERT_TRUE(
        testsupport::eventually([&] { return hasRoute("203.0.113.77/32 via 192.168.1.1 on Ethernet"); }, kStartLimit))
        << fmt::format("{}", routes());
    EXPECT_NE(base::readFile(excRoutes).value_or("").find("203.0.113.77"), std::string::npos);
    first.signal(SIGKILL);
    ASSERT_EQ(first.wait(kStartLimit), 128 + SIGKILL);
  }
  // This route lies on Ethernet, so unlike the tunnel's routes it does not vanish with the killed
  // process's adapter. Only the record lets the next start find it.
  EXPECT_TRUE(hasRoute("203.0.113.77/32 via 192.168.1.1 on Ethernet")) << "the killed run left its route";

  Child second = start(proxy);
  ASSERT_TRUE(second.waitForStderr("status Running", kStartLimit)) << second.stderrText();
  EXPECT_FALSE(hasRoute("203.0.113.77/32 via 192.168.1.1 on Ethernet"));
  EXPECT_FALSE(std::filesystem::exists(excRoutes));
  EXPECT_EQ(machine()["routes"], before["routes"]);
  second.signal(SIGTERM);
  ASSERT_EQ(second.wait(kStartLimit), 0) << second.stderrText();
  EXPECT_EQ(machine(), before);
}

}  // namespace

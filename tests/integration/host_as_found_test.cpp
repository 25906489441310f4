// The simulated PC is left exactly as it was found, whichever way corvelwgs
// ends and whatever it had in force: the whole machine (adapters and their
// DNS, routes, neighbours, NRPT rules, WinHTTP proxy, registry) is compared,
// not a few chosen fields.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "crypto/aes_gcm.h"
#include "crypto/base64.h"
#include "platform/winmodel/machine_file.h"
#include "sim_pc.h"
#include "support/dns_e2e.h"
#include "support/proxytool_tls.h"
#include "support/subprocess.h"
#include "support/tempdir.h"
#include "unit/service/api_test_support.h"
#include "unit/service/api_tls_client.h"

namespace {

using base::json::Json;
using testsupport::Child;
using namespace platform;
using namespace platform::sim;

constexpr int kPort = 18241;
// Generous: a loaded machine makes the start (a fresh server key) slow.
constexpr std::chrono::seconds kLimit{120};

std::string key(char seed) { return crypto::base64Encode(std::string(32, seed)); }

// Private and public domains, an excluded prefix and DNS servers of its own
// (the host's DNS is taken over); tiers on loopback addresses.
std::string tunnel() {
  return fmt::format(R"({{"enduser_config": {{"wireguard_private_key": "{}", "local_ip_address": "10.200.0.100",
   "name_resolution": {{"name_servers": ["10.200.0.53"], "dns_search_domains": ["corp.example"]}}}},
 "access_tiers": [
  {{"access_tier_id": "at-1", "udp_port_number": 51820, "tunnel_ip_address": "10.200.0.1", "cidrs": ["10.10.0.0/16"],
    "domains": ["corp.example"],
    "public_domains": {{"include": ["inc.example"], "exclude": ["exc.example"]}},
    "public_cidrs": {{"include": ["198.51.100.0/24"], "exclude": ["203.0.113.0/24"]}},
    "wireguard_public_key": "{}", "cname": "127.0.0.2", "site_name": "east"}}],
 "service_tunnel_id": "st-found"}})",
                     key(0x42), key(1));
}

// The same tunnel without DNS servers of its own, so that NRPT rules carry
// its domains.
std::string tunnelWithoutDnsServers() {
  return fmt::format(R"({{"enduser_config": {{"wireguard_private_key": "{}", "local_ip_address": "10.200.0.100"}},
 "access_tiers": [
  {{"access_tier_id": "at-1", "udp_port_number": 51820, "tunnel_ip_address": "10.200.0.1", "cidrs": ["10.10.0.0/16"],
    "domains": ["corp.example"], "public_domains": {{"include": ["inc.example"]}},
    "wireguard_public_key": "{}", "cname": "127.0.0.2", "site_name": "east"}}],
 "service_tunnel_id": "st-nrpt"}})",
                     key(0x42), key(1));
}

const char* kFiltering = R"("is_dnsfilter_enabled":true,"external_device_id":"3f2504e0-4f89-11d3-9a0c-0305e82c3301",)"
                         R"("nameservers":["127.0.1.99"])";

class HostAsFound;
struct Feature {
  const char* name;
  std::function<void(HostAsFound&)> turnOn;
};
enum class Ending { Sigterm, Kill9ThenRestart };

class HostAsFound : public ::testing::TestWithParam<std::tuple<Ending, int>> {
 protected:
  HostAsFound() {
    const auto dir = root.path() / "ProgramData/Corvel/corvelwgs";
    std::filesystem::create_directories(dir);
    // Every check the service makes stays on loopback, where nothing answers.
    EXPECT_TRUE(
        base::writeFileAtomic((dir / "settings.json").string(),
                              R"({"dns_filter_health_name":"health.filter.test","dns_filter_probe_answer":"127.0.0.2",)"
                              R"("connectivity_check_url":"http://127.0.0.1:9/generate_204"})",
                              0600));
    // A machine that has seen some life: a static route of the user's.
    auto m = SimMachine::defaultWindowsHost();
    auto* eth = m.adapterByName("Ethernet");
    m.addRoute(ForwardRow{eth->luid, eth->ifIndex, *IPv4Prefix::parse("192.0.2.0/24"), *IPv4::parse("192.168.1.1"), 1,
                          IpProtoNetmgmt});
    EXPECT_TRUE(base::writeFileAtomic(machineFile(), encodeMachine(m), 0600));
  }

  Child start() {
    return Child(testsupport::binDir() + "/corvelwgs", {"-l", std::to_string(kPort), "wgfound"},
                 {{"CORVEL_DATA_ROOT", root.str()},
                  {"CORVEL_SCM", "sim"},
                  {"CORVEL_API_SIGNING_KEY", apitest::kKey},
                  {"CORVEL_DNS_PROXY_ADDRESS", dnsProxy}});
  }
  std::string machineFile() const { return root.str() + "/" + kMachineStateFile; }
  // The whole machine but its bookkeeping counters (the next index, LUID
  // and rule seed to hand out, how often the DNS cache was flushed).
  Json machine() const {
    auto m = loadMachineFile(machineFile(), SimMachine{});
    if (!m) return Json::object();
    return simpc::machineWithoutCounters(*m);
  }
  std::pair<int, std::string> call(const std::string& method, const std::string& path, const std::string& body = {}) {
    apitest::TlsClient client(kPort);
    if (!client.ok()) return {0, "no connection to the control API"};
    auto req = apitest::signedRequest(method, path, body);
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    client.send(apitest::rawRequest(req));
    auto replies = apitest::parseResponses(client.readAll());
    if (replies.size() != 1) return {0, "no single reply"};
    return {replies[0].status, replies[0].body};
  }

 public:
  // A configuring request that must succeed.
  void post(const std::string& path, const std::string& body) {
    auto [status, reply] = call("POST", path, body);
    ASSERT_EQ(status, 200) << path << ": " << reply;
    if (!reply.empty() && reply.front() == '{') {
      auto j = Json::parse(reply, nullptr, false);
      if (j.is_object() && j.contains("error_code")) ASSERT_EQ(j["error_code"], 0) << path << ": " << reply;
    }
  }
  // The login files the web tunnel's TLS uses.
  void loginFiles() {
    auto d = root.path() / "ProgramData/Corvel";
    std::ofstream(d / "login-key.pem") << client.key;
    std::ofstream(d / "login-cert.pem") << client.cert;
    std::ofstream(d / "login-cacert.pem") << ca.cert;
  }
  // The device key and its sealed reporting token, as the application
  // leaves them for URL filtering.
  void reportingToken() {
    auto d = root.path() / "ProgramData/Corvel";
    const std::string key(32, '\x2a'), nonce(12, '\x07');
    ASSERT_TRUE(base::writeFileAtomic((d / "hardware-id").string(),
                                      "{\"key\":\"" + crypto::base64Encode(key) + "\",\"id\":\"dev-1\"}", 0600));
    auto ct = crypto::aes256GcmSeal(key, nonce, "{\"reporting\":\"rep-token-1\"}");
    ASSERT_TRUE(ct);
    const std::string sealed =
        crypto::base64Encode(nonce + ct->substr(ct->size() - 16) + ct->substr(0, ct->size() - 16));
    ASSERT_TRUE(base::writeFileAtomic((d / "tokens.json").string(), sealed, 0600));
  }
  uint16_t proxyPort = testsupport::freeDnsPort();

 protected:
  testsupport::TempDir root;
  std::string dnsProxy = "127.0.0.1:" + std::to_string(testsupport::freeDnsPort());
  testsupport::Pem ca = testsupport::makeCertificate("Test CA", -60, 3600, nullptr, true);
  testsupport::Pem client = testsupport::makeCertificate("device", -60, 3600, &ca);
};

const Feature kFeatures[] = {
    {"TunnelWithDomainsAndExclusions", [](HostAsFound& t) { t.post("/tun/config", tunnel()); }},
    {"DnsFiltering", [](HostAsFound& t) { t.post("/tun/baseconfig", fmt::format("{{{}}}", kFiltering)); }},
    {"UrlFilteringWithPac",
     [](HostAsFound& t) {
       t.reportingToken();
       t.post("/tun/baseconfig",
              fmt::format(R"({{{},"url_filter_cfg":{{"is_url_filter_enabled":true,)"
                          R"("url_for_pac":"http://127.0.0.1:1/proxy.pac","local_listen_address":"127.0.0.1:{}",)"
                          R"("fwd_agent_address":"127.0.0.1:2"}}}})",
                          kFiltering, t.proxyPort));
     }},
    {"WebTunnel",
     [](HostAsFound& t) {
       t.loginFiles();
       t.post("/tun/baseconfig", R"({"org_name":"acme"})");
       t.post("/tun/webtunnel", R"({"enable":true})");
       t.post("/tun/config", tunnel());
     }},
    {"Nrpt",
     [](HostAsFound& t) {
       t.post("/tun/baseconfig", R"({"nrpt_config":true})");
       t.post("/tun/config", tunnelWithoutDnsServers());
     }},
};

TEST_P(HostAsFound, TheMachineIsAsBeforeOnceTheServiceEnded) {
  const auto [ending, index] = GetParam();
  const Feature& feature = kFeatures[index];
  // The machine as the service finds it: a first run with nothing in force
  // (which also gives the interfaces the registry keys Windows keeps).
  {
    Child first = start();
    ASSERT_TRUE(first.waitForStderr("status Running", kLimit)) << first.stderrText();
    first.signal(SIGTERM);
    ASSERT_EQ(first.wait(kLimit), 0) << first.stderrText();
  }
  const Json before = machine();
  {
    Child svc = start();
    ASSERT_TRUE(svc.waitForStderr("status Running", kLimit)) << svc.stderrText();
    feature.turnOn(*this);
    if (HasFatalFailure()) return;
    ASSERT_NE(machine(), before) << "the feature changed nothing on the machine";
    if (ending == Ending::Sigterm) {
      svc.signal(SIGTERM);
      ASSERT_EQ(svc.wait(kLimit), 0) << svc.stderrText();
    } else {
      svc.signal(SIGKILL);
      ASSERT_EQ(svc.wait(kLimit), 128 + SIGKILL);
    }
  }
  if (ending == Ending::Kill9ThenRestart) {
    // The next start undoes what the killed run left (and restores what it
    // restores); its stop then gives everything back.
    Child again = start();
    ASSERT_TRUE(again.waitForStderr("status Running", kLimit)) << again.stderrText();
    again.signal(SIGTERM);
    ASSERT_EQ(again.wait(kLimit), 0) << again.stderrText();
  }
  const Json after = machine();
  EXPECT_EQ(after, before) << "changed: " << Json::diff(before, after).dump();
}

INSTANTIATE_TEST_SUITE_P(EveryEndingAndFeature, HostAsFound,
                         ::testing::Combine(::testing::Values(Ending::Sigterm, Ending::Kill9ThenRestart),
                                            ::testing::Range(0, static_cast<int>(std::size(kFeatures)))),
                         [](const ::testing::TestParamInfo<HostAsFound::ParamType>& info) {
                           return std::string(std::get<0>(info.param) == Ending::Sigterm ? "Sigterm_"
                                                                                         : "Kill9ThenRestart_") +
                                  kFeatures[std::get<1>(info.param)].name;
                         });

}  // namespace

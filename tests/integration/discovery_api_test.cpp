// App discovery through the control API's endpoints and the tunnel manager:
// names the DNS proxy relays while filtering is on, narrowed by a Bloom
// filter that an independent implementation built (tools/bloom).
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "manager_harness.h"
#include "service/api/api_endpoints.h"
#include "service/tunnel/manager.h"
#include "support/dns_proxy_fixture.h"
#include "unit/service/api_test_support.h"

namespace {

using namespace simpc;
using namespace service;
using base::json::Json;

std::string fixtureFilterBase64(const std::string& which) {
  auto text = base::readFile(std::string(CORVEL_SOURCE_DIR) + "/tests/unit/service/routing/fixtures/murmur3_bloom.json");
  EXPECT_TRUE(text);
  return Json::parse(text.value_or("{}")).at(which).at("data_base64").get<std::string>();
}

// DNS filtering switched on as the desktop application does it, with a
// filter that answers nothing (its answers are not what is tested here).
class DiscoveryApiTest : public ManagerTest {
 protected:
  DiscoveryApiTest() {
    auto deps = managerDeps();
    deps.dnsFilterFactory = [](const DnsFilterParams&) -> base::Result<std::shared_ptr<PreDnsHandler>> {
      return std::shared_ptr<PreDnsHandler>(std::make_shared<testsupport::TestPre>());
    };
    startManager(std::move(deps));
    BaseConfig base;
    base.IsDnsfilterEnabled = true;
    base.ExternalDeviceID = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
    base.Nameservers = std::vector<std::string>{"127.0.0.9"};
    auto r = pr->HandleBaseConfig(base);
    EXPECT_EQ(r.ErrorCode, 0) << r.ErrorDescription;
    ctx.pr = pr;
    ctx.features = pr;
    ctx.key = std::make_shared<const SigningKey>(apitest::kKey);
    registerEndpoints(router, ctx);
  }
  // The proxy's sockets end with the manager, before the runtime stops.
  ~DiscoveryApiTest() override { pr->CleanupConfigs(); }
  ResponseWriter serve(const std::string& method, const std::string& target, const std::string& body = {}) {
    ResponseWriter w;
    router.serve(w, apitest::signedRequest(method, target, body));
    return w;
  }
  // domain -> timestamp of a GET /discovery/domains
  std::map<std::string, int64_t> domains() {
    auto w = serve("GET", "/discovery/domains");
    EXPECT_EQ(w.status(), 200);
    auto j = Json::parse(w.body());
    std::map<std::string, int64_t> out;
    if (j.at("data").is_null()) return out;
    for (const auto& d : j.at("data")) out[d.at("domain").get<std::string>()] = d.at("timestamp").get<int64_t>();
    return out;
  }
  ApiContext ctx;
  Router router;
};

TEST_F(DiscoveryApiTest, APostedFilterNarrowsTheDomainsToItsMembers) {
  pr->ProcessNewFqdnIPList("x.y.example.org", {"192.0.2.1"});
  EXPECT_EQ(domains().count("x.y.example.org"), 1u);  // no filter yet: the whole name

  // The filter holds example.org, google.com, corp.example.net, slack.com, zoom.us.
  auto w = serve("POST", "/discovery/filter", Json{{"data", fixtureFilterBase64("bloom")}}.dump());
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.body(), "");
  for (const char* name : {"x.y.example.org", "mail.google.com", "a.b.corp.example.net", "www.github.com", "files.slack.com"})
    pr->ProcessNewFqdnIPList(name, {"192.0.2.1"});
  auto got = domains();
  std::vector<std::string> keys;
  for (const auto& [k, t] : got) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"corp.example.net", "example.org", "github.com", "google.com", "slack.com"}));
  for (const auto& [k, t] : got) EXPECT_GT(t, 0) << k;

  // Collected once: the next reply is empty.
  auto again = serve("GET", "/discovery/domains");
  EXPECT_EQ(again.body(), "{\"data\":null}\n");
}

TEST_F(DiscoveryApiTest, AnUnreadableFilterLeavesThePreviousOneInForce) {
  ASSERT_EQ(serve("POST", "/discovery/filter", Json{{"data", fixtureFilterBase64("bloom")}}.dump()).status(), 200);
  struct Case {
    std::string body;
    int status;
    std::string description;
  } cases[] = {
      {Json{{"data", "AAAAAAAAAAAAAAAA"}}.dump(), 500, "bloom filter is 12 bytes long, its header alone takes 24"},
      {"{}", 500, "bloom filter is 0 bytes long, its header alone takes 24"},
      {Json{{"data", "not base64!"}}.dump(), 400, ""},
      {"{", 400, ""},
  };
  for (const auto& c : cases) {
    auto w = serve("POST", "/discovery/filter", c.body);
    EXPECT_EQ(w.status(), c.status) << c.body;
    auto e = base::json::decode<JsonErrResponse>(w.body());
    ASSERT_TRUE(e) << w.body();
    EXPECT_EQ(e->ErrorCode, ErrCodeRequestRefused) << c.body;
    if (!c.description.empty()) EXPECT_EQ(e->ErrorDescription, c.description);
  }
  pr->ProcessNewFqdnIPList("mail.google.com", {"192.0.2.1"});
  EXPECT_EQ(domains().count("google.com"), 1u);
}

TEST_F(DiscoveryApiTest, OtherMethodsAre405) {
  auto get = serve("POST", "/discovery/domains", "{}");
  EXPECT_EQ(get.status(), 405);
  EXPECT_EQ(base::json::decode<JsonErrResponse>(get.body())->ErrorDescription,
            "unsupported http method in discovery domains: POST");
  auto filter = serve("GET", "/discovery/filter");
  EXPECT_EQ(filter.status(), 405);
  EXPECT_EQ(base::json::decode<JsonErrResponse>(filter.body())->ErrorDescription,
            "Unsupported http method in discovery filters: GET");
}

}  // namespace

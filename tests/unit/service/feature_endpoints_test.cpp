// /accesstier/list and /url_filtering/exclude_domains with good and bad bodies.
#include <gtest/gtest.h>

#include "service/api/api_endpoints.h"
#include "support/fake_tunnel_control.h"
#include "support/log_capture.h"
#include "unit/service/api_test_support.h"

namespace {

using namespace service;

// Records what the endpoints hand over.
class RecordingFeatures : public FeatureCallbacks {
 public:
  // Both recording handlers append a copy, so a test can check how many calls came in as well as
  // what they carried. The other overrides are inert and exist only because the interface asks for
  // them.
  void AcFQDNsHandler(const ATAddress& list) override { lists.push_back(list); }
  void URLFilterExcDomainsHandler(const URLFilterExcDomains& d) override { domains.push_back(d); }
  void SetAppDiscoveryDomainBloomFilter(std::shared_ptr<const BloomFilter>) override {}
  std::map<std::string, std::chrono::system_clock::time_point> GetAppDiscoveryDomainAccessTimes() override {
    return {};
  }
  std::map<std::string, std::vector<std::string>> GetAppDiscoveryDomainList() override { return {}; }
  void SetCPortalStatus(bool) override {}
  bool GetSwgAgentNotReachable() override { return false; }
  void SetSwgAgentNotReachable(bool) override {}
  bool matchFqdnWithTunnelDomains(const std::string&) override { return false; }
  std::vector<ATAddress> lists;
  std::vector<URLFilterExcDomains> domains;
};

class FeatureEndpointsTest : public ::testing::Test {
 protected:
  // The context is filled before registerEndpoints is called, so the endpoints are set up with the
  // fake tunnel control, the recorder and the test key already in place.
  FeatureEndpointsTest() {
    ctx_.pr = std::make_shared<testsupport::FakeTunnelControl>();
    ctx_.features = features_;
    ctx_.key = std::make_shared<const SigningKey>(apitest::kKey);
    registerEndpoints(router_, ctx_);
  }
  // Signs a request with the apitest helper and runs it through the router in the same process,
  // without a socket. The writer comes back by value, so each call has its own status and body.
  ResponseWriter serve(const std::string& method, const std::string& target, const std::string& body = {}) {
    ResponseWriter w;
    router_.serve(w, apitest::signedRequest(method, target, body));
    return w;
  }
  // Shared with ctx_, so what the endpoints record through the context is what the tests read
  // here. Its initializer runs before the constructor body, which copies the pointer.
  std::shared_ptr<RecordingFeatures> features_ = std::make_shared<RecordingFeatures>();
  ApiContext ctx_;
  Router router_;
};

TEST_F(FeatureEndpointsTest, AccessTierListIsHandedOver) {
  // Has to exist before the request is served, because the log line checked at the end is written
  // as a result of that request.
  testsupport::LogCapture logs;
  // The body carries an extra key, "x", and the expected 200 shows that unknown keys do not get a
  // request refused.
  auto w = serve("POST", "/accesstier/list", R"({"access_tier_address":["at1.corp.test","203.0.113.9"],"x":1})");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "");
  // ASSERT rather than EXPECT, since the next check indexes the first element and would read past
  // the end of an empty vector.
  ASSERT_EQ(features_->lists.size(), 1u);
  EXPECT_EQ(features_->lists[0].ATAddressList, (std::vector<std::string>{"at1.corp.test", "203.0.113.9"}));
  EXPECT_TRUE(logs.waitFor("Update AccessTier FQDN called"));
}

TEST_F(FeatureEndpointsTest, ExcludeDomainsAreHandedOverWithAbsentListsKeptApart) {
  auto w = serve("POST", "/url_filtering/exclude_domains", R"({"global_exclude_domains":["a.test"]})");
  EXPECT_EQ(w.status(), 200);
  ASSERT_EQ(features_->domains.size(), 1u);
  EXPECT_EQ(features_->domains[0].GlobalExcludeDomains, std::vector<std::string>{"a.test"});
  // A list missing from the body must stay unset instead of turning into an empty list, so that
  // the receiver can tell the two apart.
  EXPECT_FALSE(features_->domains[0].OrgExcludeDomains);
}

TEST_F(FeatureEndpointsTest, BadBodiesAndMethodsAreRefused) {
  struct Case {
    std::string method, path, body;
    int status;
    int64_t code;
    // An empty prefix matches every text, so those rows leave the wording open. The two 405 rows
    // pin different wordings for the two endpoints.
    std::string description;  // prefix
  } cases[] = {
      {"POST", "/accesstier/list", R"({"access_tier_address":"one"})", 400, ErrCodeInvalidRequest, ""},
      {"POST", "/accesstier/list", "not json", 400, ErrCodeInvalidRequest, ""},
      {"GET", "/accesstier/list", "", 405, ErrCodeRequestRefused, "got unsupported request method:GET"},
      {"POST", "/url_filtering/exclude_domains", R"({"org_exclude_domains":[1]})", 400, ErrCodeInvalidRequest, ""},
      {"PUT", "/url_filtering/exclude_domains", "{}", 405, ErrCodeRequestRefused,
       "Recieved unsupported request method:PUT"},
  };
  for (const auto& c : cases) {
    auto w = serve(c.method, c.path, c.body);
    EXPECT_EQ(w.status(), c.status) << c.method << " " << c.path << " " << c.body;
    auto e = base::json::decode<JsonErrResponse>(w.body());
    ASSERT_TRUE(e) << w.body();
    EXPECT_EQ(e->ErrorCode, c.code);
    EXPECT_TRUE(e->ErrorDescription.starts_with(c.description)) << e->ErrorDescription;
    // Needed beside the prefix check: starts_with("") also holds for an empty description, so only
    // this line demands that the rows without a prefix carry some text.
    EXPECT_FALSE(e->ErrorDescription.empty());
  }
  // Checked once after all the rows: a refused request must not reach the callbacks, not even with
  // a partly decoded body.
  EXPECT_TRUE(features_->lists.empty());
  EXPECT_TRUE(features_->domains.empty());
}

}  // namespace

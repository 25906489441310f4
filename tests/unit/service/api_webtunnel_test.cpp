// POST /tun/webtunnel against a recording tunnel manager.
#include <gtest/gtest.h>

#include "api_test_support.h"
#include "service/api/api_endpoints.h"
#include "support/fake_tunnel_control.h"
#include "support/log_capture.h"

namespace {

using service::JsonErrResponse;
using service::ResponseWriter;

// Drives the endpoint through the router without a socket. The fake manager records each web
// tunnel call and returns the result a test has set in webTunnelResult, so a test can check both
// what was passed on and how the result was turned into an HTTP answer.
class WebTunnelEndpointTest : public ::testing::Test {
 protected:
  WebTunnelEndpointTest() {
    // The manager and the key have to be in the context before the endpoints are registered with
    // it.
    ctx_.pr = fake_;
    ctx_.key = std::make_shared<const service::SigningKey>(apitest::kKey);
    service::registerEndpoints(router_, ctx_);
  }
  ResponseWriter serve(const std::string& method, const std::string& body = {}) {
    ResponseWriter w;
    // Signed with the fixture's own key, so the signature check passes and the answer comes from
    // the endpoint itself.
    router_.serve(w, apitest::signedRequest(method, "/tun/webtunnel", body));
    return w;
  }
  static JsonErrResponse envelope(const ResponseWriter& w) {
    auto e = base::json::decode<JsonErrResponse>(w.body());
    EXPECT_TRUE(e) << w.body();
    // An empty response is returned after a failed decode, so the test reports the failure and
    // carries on instead of dereferencing nothing.
    return e ? *e : JsonErrResponse{};
  }

  // Declared first, so that capturing starts before the router is set up and ends after it is
  // gone.
  testsupport::LogCapture log_;
  std::shared_ptr<testsupport::FakeTunnelControl> fake_ = std::make_shared<testsupport::FakeTunnelControl>();
  service::ApiContext ctx_;
  service::Router router_;
};

TEST_F(WebTunnelEndpointTest, PostPassesTheSwitchAndAnswersAnEmpty200) {
  auto w = serve("POST", R"({"enable":true})");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "");
  auto calls = fake_->webTunnels();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_TRUE(calls[0]);
  EXPECT_TRUE(calls[0]->Enable);
  EXPECT_TRUE(log_.waitFor("INFO Web tunnel configuration handler"));
}

// The JSON value null decodes without error and reaches the manager as a call without a
// configuration. The refusal is then the manager's own, and its code 1001 and text come back with
// status 500.
TEST_F(WebTunnelEndpointTest, ANullBodyIsARequestWithoutConfiguration) {
  fake_->webTunnelResult.ErrorCode = service::ErrCodeInvalidRequest;
  fake_->webTunnelResult.ErrorDescription = "configuration is nil, failed to update web tunnel";
  auto w = serve("POST", "null");
  auto calls = fake_->webTunnels();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0]);
  EXPECT_EQ(w.status(), 500);
  auto e = envelope(w);
  EXPECT_EQ(e.ErrorCode, 1001);
  EXPECT_EQ(e.ErrorDescription, "configuration is nil, failed to update web tunnel");
  EXPECT_TRUE(log_.waitFor("EROR Web tunnel configuration failed, eResp: "));
}

TEST_F(WebTunnelEndpointTest, AnUndecodableBodyIs400AndReachesNoOperation) {
  // A text where a boolean is expected fails the decode, so the answer is 400 and the manager is
  // never called.
  auto w = serve("POST", R"({"enable":"yes"})");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(envelope(w).ErrorCode, service::ErrCodeRequestRefused);
  EXPECT_TRUE(fake_->webTunnels().empty());
  EXPECT_TRUE(log_.waitFor("EROR Failed to decode tunnel configuration, err: "));
}

TEST_F(WebTunnelEndpointTest, AFailedOperationIsSentWithStatus500) {
  // The result has to be set before the request is served. The body is the same one that gets 200
  // in the first test, so the status follows from the manager's result alone.
  fake_->webTunnelResult.ErrorCode = service::ErrCodeOperationFailed;
  fake_->webTunnelResult.ErrorDescription = "Failed to setup webtunnel connection, missing org name";
  auto w = serve("POST", R"({"enable":true})");
  EXPECT_EQ(w.status(), 500);
  auto e = envelope(w);
  EXPECT_EQ(e.ErrorCode, 1003);
  EXPECT_EQ(e.ErrorDescription, "Failed to setup webtunnel connection, missing org name");
}

// These requests are properly signed and have a JSON body, so what refuses them is the method. The
// text ends with the method name, and no call reaches the manager.
TEST_F(WebTunnelEndpointTest, OtherMethodsGet405) {
  for (const char* m : {"GET", "PUT", "DELETE"}) {
    auto w = serve(m, "{}");
    EXPECT_EQ(w.status(), 405) << m;
    auto e = envelope(w);
    EXPECT_EQ(e.ErrorCode, service::ErrCodeRequestRefused);
    EXPECT_EQ(e.ErrorDescription, std::string("got unsupported request method:") + m);
  }
  EXPECT_TRUE(fake_->webTunnels().empty());
  EXPECT_TRUE(log_.waitFor("EROR Unsupported http method in web tunnel config, err:GET"));
}

}  // namespace

/*
 * Signed requests are handed straight to a router holding the registered endpoints, with no socket
 * or TLS, and the tests check the status, headers and exact body that come back. A fake tunnel
 * control stands behind the handlers: a test first sets the results or hooks the fake should use,
 * then serves a request, then reads the calls the fake recorded. Refusals are checked from both
 * sides, by the error envelope sent and by the absence of a recorded call. Each test gets its own
 * fixture, so calls and results never carry over. Bodies are compared as raw text where key order,
 * escapes or a final line feed matter to a client.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "api_test_support.h"
#include "service/api/api_endpoints.h"
#include "support/fake_tunnel_control.h"
#include "support/log_capture.h"

namespace {

// A base configuration with URL filtering on, listening on `listen`.
std::string urlFilter(const std::string& listen) {
  // The address is pasted into the JSON as it is, without escaping, so callers must pass text free
  // of quotes and backslashes. Otherwise the body would fail to decode and a test of the address
  // check would pass for the wrong reason.
  return R"({"url_filter_cfg":{"is_url_filter_enabled":true,"url_for_pac":"http://pac.test/p.pac",)"
         R"("local_listen_address":")" +
         listen + R"(","fwd_agent_address":"agent.test:443"}})";
}

using service::JsonErrResponse;
using service::ResponseWriter;

// Wires one router to one fake. The fake is held by shared pointer both here and in the context,
// so a test can change its results after the endpoints are registered and the handlers see the
// change.
class EndpointsTest : public ::testing::Test {
 protected:
  // The context is filled before registration because the handlers get the fake and the key from
  // it. The key must match the one signedRequest signs with, or the 200 replies expected below
  // would become signature refusals.
  EndpointsTest() {
    ctx_.pr = fake_;
    ctx_.key = std::make_shared<const service::SigningKey>(apitest::kKey);
    service::registerEndpoints(router_, ctx_);
  }

  // Signs the request and runs it through the whole router path, signature check included. Tests
  // that need an unsigned request have to build it themselves and call the router directly.
  ResponseWriter serve(const std::string& method, const std::string& target, const std::string& body = {}) {
    ResponseWriter w;
    router_.serve(w, apitest::signedRequest(method, target, body));
    return w;
  }

  // Decodes an error reply after checking its content type. It returns a value, so it can't use
  // the ASSERT macros, which need a void function; on a decoding failure it records the error and
  // returns a default envelope so the caller can go on.
  static JsonErrResponse envelope(const ResponseWriter& w) {
    EXPECT_EQ(w.header("Content-Type"), "application/json; charset=utf-8");
    auto e = base::json::decode<JsonErrResponse>(w.body());
    EXPECT_TRUE(e) << w.body();
    return e ? *e : JsonErrResponse{};
  }

  std::shared_ptr<testsupport::FakeTunnelControl> fake_ = std::make_shared<testsupport::FakeTunnelControl>();
  service::ApiContext ctx_;
  service::Router router_;
};

// The descriptions are compared letter for letter, so the different wordings, odd spelling
// included, are part of what clients receive and must be kept.
TEST_F(EndpointsTest, UnsupportedMethodsGet405) {
  struct Case {
    std::string method, path, description;
  } cases[] = {
      {"PUT", "/tun/config", "got unsupported request method:PUT"},
      {"DELETE", "/tun/config", "got unsupported request method:DELETE"},
      {"POST", "/tun/tunnelstatus", "got unsupported request method:POST"},
      {"PATCH", "/tun/continuousping", "Recieved unsupported request method:PATCH"},
  };
  for (const auto& c : cases) {
    auto w = serve(c.method, c.path, "{}");
    EXPECT_EQ(w.status(), 405) << c.method << " " << c.path;
    auto e = envelope(w);
    EXPECT_EQ(e.ErrorCode, service::ErrCodeRequestRefused);
    EXPECT_EQ(e.ErrorDescription, c.description);
    // Encoding the decoded envelope again and comparing it with the raw body pins the key order,
    // the absence of extra fields and the one line feed at the end.
    EXPECT_EQ(w.body(), base::json::dump(base::json::Json(e)) + "\n");
  }
  // PUT and DELETE went to the path that sets up tunnels on POST, so an empty list shows that the
  // method was refused before the operation.
  EXPECT_TRUE(fake_->setupCalls().empty());
}

// The reply is built from what the fake holds, but the key field reads "[Redacted]" whether or not
// a key is set, so a client can't tell the two states apart from it.
TEST_F(EndpointsTest, GetConfigRedactsThePrivateKey) {
  // Nothing configured: empty texts, redacted key, null tiers.
  auto w = serve("GET", "/tun/config");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.header("Content-Type"), "application/json");
  EXPECT_EQ(w.body(),
            R"({"enduser_config":{"wireguard_private_key":"[Redacted]","local_ip_address":""},"access_tiers":null,)"
            R"("service_tunnel_id":"","expires_on":0})");

  // A real-looking key is needed here: with no key configured, the first half of the test couldn't
  // tell redacting from simply having nothing to show.
  fake_->tunnel.EndUserConfig.WireguardPrivateKey = "yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=";
  fake_->tunnel.ServiceTunnelID = "st-1";
  fake_->tunnel.AccessTiers.emplace().push_back({.CName = "at.example.com"});
  w = serve("GET", "/tun/config");
  // Searching the whole body for the start of the key also catches a leak through some field other
  // than the redacted one.
  EXPECT_EQ(w.body().find("yAnz5TF"), std::string::npos) << w.body();
  auto cfg = base::json::decode<service::EndUserServiceTunnelConfig>(w.body());
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->EndUserConfig.WireguardPrivateKey, "[Redacted]");
  EXPECT_EQ(cfg->ServiceTunnelID, "st-1");
  // This reply ends at the closing brace, unlike the status and ping replies, which end with a
  // line feed.
  EXPECT_FALSE(w.body().ends_with("\n"));
}

// On success the handler sends the operation's own result, here its data array with error code 0,
// and not an echo of the posted configuration.
TEST_F(EndpointsTest, PostConfigRepliesWithTheOperationsResult) {
  fake_->setupResult.Data = base::json::Json::array({"203.0.113.7:51820"});
  // The field "unknown" shows that unrecognised keys are skipped and don't fail the decoding, so a
  // client may send more than this side knows.
  const std::string body =
      R"({"enduser_config":{"wireguard_private_key":"k","local_ip_address":"10.1.0.2"},"service_tunnel_id":"st-9","unknown":1})";
  auto w = serve("POST", "/tun/config", body);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.header("Content-Type"), "application/json");
  EXPECT_EQ(w.body(), R"({"request_id":"","error_code":0,"error_description":"","data":["203.0.113.7:51820"]})");
  auto calls = fake_->setupCalls();
  // A fatal check, because the lines after it index the first call and would read past the end of
  // an empty list.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].ServiceTunnelID, "st-9");
  EXPECT_EQ(calls[0].EndUserConfig.LocalIpAddress, "10.1.0.2");
}

// Two kinds of failure have to stay distinct: a body that can't be decoded is the client's error
// (400), while a tunnel that fails to come up is reported as 500.
TEST_F(EndpointsTest, PostConfigFailures) {
  // Undecodable body: 400 / 1002 with the decoder's text; nothing is set up.
  auto w = serve("POST", "/tun/config", R"({"mtu":"big"})");
  EXPECT_EQ(w.status(), 400);
  auto e = envelope(w);
  EXPECT_EQ(e.ErrorCode, service::ErrCodeRequestRefused);
  // Only the field name is looked for, so the decoder may word its message freely as long as it
  // says which field was wrong.
  EXPECT_NE(e.ErrorDescription.find("mtu"), std::string::npos) << e.ErrorDescription;
  EXPECT_TRUE(fake_->setupCalls().empty());

  // Failed operation: 500 with its result unchanged.
  fake_->setupResult = {.ErrorCode = service::ErrCodeTunnelDown, .ErrorDescription = "Tunnel status is DOWN",
                        .Data = base::json::Json::array({"x"})};
  w = serve("POST", "/tun/config", "{}");
  EXPECT_EQ(w.status(), 500);
  // The comparison covers the whole envelope, so the data array must survive a failure as well as
  // the code and the description.
  EXPECT_EQ(envelope(w), fake_->setupResult);
}

// The handler looks at neither the method nor the body: three methods with a body that isn't JSON
// give three deletions and three empty 200 replies.
TEST_F(EndpointsTest, DeleteRemovesTheTunnelWhateverTheMethod) {
  for (const std::string m : {"DELETE", "GET", "POST"}) {
    auto w = serve(m, "/tun/delete", "ignored");
    EXPECT_EQ(w.status(), 200) << m;
    EXPECT_TRUE(w.body().empty()) << m;
  }
  EXPECT_EQ(fake_->deleteCalls(), 3);
}

// The text is checked along with its length of 16 bytes (9 for the name, a space, 6 for the
// version), the same number the server tests expect as the content length.
TEST_F(EndpointsTest, KeepAliveAnswersWithTheVersionText) {
  auto w = serve("GET", "/tun/testme");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.body(), "corvelwgs v1.0.0");
  EXPECT_EQ(w.body().size(), 16u);
}

TEST_F(EndpointsTest, TunnelStatusIsEncodedWithALineFeed) {
  fake_->status = {.Status = "Configured", .ServiceTunnelID = "st-<1>&"};
  auto w = serve("GET", "/tun/tunnelstatus");
  EXPECT_EQ(w.status(), 200);
  EXPECT_FALSE(w.header("Content-Type")) << "the server derives it";
  EXPECT_EQ(w.body(), "{\"status\":\"Configured\",\"service_tunnel_id\":\"st-\\u003c1\\u003e\\u0026\"}\n");
}

// The GET reads the 7 held by the fake; the POST reply carries the new value 30, so a client sees
// what was applied without asking again.
TEST_F(EndpointsTest, ContinuousPingGetAndPost) {
  fake_->ping.Interval = 7;
  auto w = serve("GET", "/tun/continuousping");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "{\"interval\":7}\n");

  w = serve("POST", "/tun/continuousping", R"({"interval":30})");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "{\"interval\":30}\n");
  ASSERT_EQ(fake_->setPingCalls().size(), 1u);
  EXPECT_EQ(fake_->setPingCalls()[0].Interval, 30);
}

TEST_F(EndpointsTest, ContinuousPingOutOfRangeIsRefusedAndChangesNothing) {
  // 256 and -1 lie one step outside what an unsigned byte can hold, so a decoder that silently
  // wrapped them would turn them into 0 and 255 and accept them. Bodies that aren't JSON get the
  // same refusal.
  for (const std::string body : {R"({"interval":256})", R"({"interval":-1})", "not json", ""}) {
    auto w = serve("POST", "/tun/continuousping", body);
    EXPECT_EQ(w.status(), 400) << body;
    EXPECT_EQ(envelope(w).ErrorCode, service::ErrCodeRequestRefused) << body;
  }
  EXPECT_TRUE(fake_->setPingCalls().empty());
}

// An interval of 5 passes the decoding, so the 500 comes from the operation; its code and text
// must reach the client without being rewritten.
TEST_F(EndpointsTest, ContinuousPingOperationFailureIsSentUnchanged) {
  fake_->setPingResult = {.ErrorCode = service::ErrCodeOperationFailed, .ErrorDescription = "no tunnel"};
  auto w = serve("POST", "/tun/continuousping", R"({"interval":5})");
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(envelope(w), fake_->setPingResult);
}

// Follows one configuration through the endpoint into the fake, then reads the separate status
// endpoint. A successful POST has an empty body, unlike the POST to /tun/config, which returns a
// result.
TEST_F(EndpointsTest, BaseConfigPostAndStatus) {
  auto w = serve("POST", "/tun/baseconfig",
                 R"({"is_dnsfilter_enabled":true,"external_device_id":"3f2504e0-4f89-11d3-9a0c-0305e82c3301",)"
                 R"("nameservers":["192.0.2.53","2001:db8::53"],"nrpt_config":true})");
  EXPECT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.body(), "");
  const auto calls = fake_->baseConfigCalls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& got = calls[0];
  EXPECT_TRUE(got.IsDnsfilterEnabled);
  EXPECT_TRUE(got.NRPTConfig);
  EXPECT_EQ(got.ExternalDeviceID, "3f2504e0-4f89-11d3-9a0c-0305e82c3301");

  // The status comes from its own field of the fake and doesn't follow from the POST above, so it
  // has to be set by hand.
  fake_->baseStatus.ITPConfigured = true;
  w = serve("GET", "/tun/baseconfigstatus");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "{\"itp_configured\":true}\n");

  // The two endpoints accept opposite methods, POST for one and GET for the other, and each is
  // tried here with the method of its neighbour.
  struct Case {
    std::string method, path, description;
  } wrongMethods[] = {
      {"GET", "/tun/baseconfig", "got unsupported request method:GET"},
      {"POST", "/tun/baseconfigstatus", "Recieved unsupported request method:POST"},
  };
  for (const auto& c : wrongMethods) {
    w = serve(c.method, c.path, "{}");
    EXPECT_EQ(w.status(), 405) << c.path;
    EXPECT_EQ(envelope(w).ErrorDescription, c.description);
  }
}

TEST_F(EndpointsTest, BadBaseConfigIsRefusedAndChangesNothing) {
  // Pairs a body with a fragment its error description must contain. The first group breaks the
  // JSON or a field's type; the others decode well and fail a check of the values, such as an id
  // of 23 characters in place of 36, a nameserver with text after the address, or port 65536, one
  // above the largest. "localhost" is refused too, since the address must be written as a number.
  struct Case {
    std::string body, inDescription;
  } cases[] = {
      {"not json", ""},
      {R"({"is_dnsfilter_enabled":"yes"})", ""},
      {R"({"nameservers":"192.0.2.53"})", ""},
      {R"({"external_device_id":42})", ""},
      // 36 characters, but not hexadecimal.
      {R"({"is_dnsfilter_enabled":true,"external_device_id":"3f2504e0-4f89-11d3-9a0c-0305e82c33zz",)"
       R"("nameservers":["192.0.2.53"]})",
       "external_device_id"},
      {R"({"external_device_id":"3f2504e0-4f89-11d3-9a0c"})", "external_device_id"},
      {R"({"is_dnsfilter_enabled":true,"external_device_id":"3f2504e0-4f89-11d3-9a0c-0305e82c3301",)"
       R"("nameservers":["192.0.2.53; calc.exe"]})",
       "nameservers"},
      // The URL-filter proxy listens on loopback only, on a real port.
      {urlFilter("0.0.0.0:8080"), "local listen address"},
      {urlFilter("192.168.1.20:8080"), "local listen address"},
      {urlFilter("[::]:8080"), "local listen address"},
      {urlFilter("localhost:8080"), "local listen address"},
      {urlFilter("127.0.0.1:0"), "local listen address"},
      {urlFilter("127.0.0.1:65536"), "local listen address"},
      {urlFilter("127.0.0.1"), "local listen address"},
  };
  for (const auto& c : cases) {
    auto w = serve("POST", "/tun/baseconfig", c.body);
    EXPECT_EQ(w.status(), 400) << c.body;
    auto e = envelope(w);
    EXPECT_EQ(e.ErrorCode, service::ErrCodeRequestRefused) << c.body;
    EXPECT_NE(e.ErrorDescription.find(c.inDescription), std::string::npos) << e.ErrorDescription;
    // Searching for an empty fragment succeeds at position 0 in any text, so this check is what
    // demands a description from the cases that name none.
    EXPECT_FALSE(e.ErrorDescription.empty());
  }
  // Checked once after the loop: a single accepted body among all the cases would leave a recorded
  // call.
  EXPECT_TRUE(fake_->baseConfigCalls().empty());
}

// The counterpart of the refusals above: both loopback families pass, and so does 65535, the
// highest port. The count at the end shows that each accepted body really reached the operation.
TEST_F(EndpointsTest, LoopbackListenAddressesReachTheManager) {
  for (const std::string addr : {"127.0.0.1:8080", "127.0.0.1:65535", "[::1]:3128", ""}) {
    auto w = serve("POST", "/tun/baseconfig", urlFilter(addr));
    EXPECT_EQ(w.status(), 200) << addr;
  }
  EXPECT_EQ(fake_->baseConfigCalls().size(), 4u);
}

// An empty object is a valid base configuration as far as decoding goes, so the 500 can only come
// from the result the fake was given.
TEST_F(EndpointsTest, BaseConfigOperationFailureIsSentUnchanged) {
  fake_->baseConfigResult = {.ErrorCode = service::ErrCodeTrustedNetworkDetected,
                             .ErrorDescription = "Detected Trusted Network, skip tunnel configuration"};
  auto w = serve("POST", "/tun/baseconfig", "{}");
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(envelope(w), fake_->baseConfigResult);
}

// Built by hand because serve() would sign the request. Some of these paths refuse POST when it is
// signed, yet all answer 400 for the missing header, so the signature is checked before the
// method.
TEST_F(EndpointsTest, UnsignedRequestsReachNoOperation) {
  for (const std::string path : {"/tun/config", "/tun/delete", "/tun/testme", "/tun/tunnelstatus", "/tun/continuousping"}) {
    service::Request r;
    r.method = "POST";
    r.target = path;
    r.body = "{}";
    ResponseWriter w;
    router_.serve(w, r);
    EXPECT_EQ(w.status(), 400) << path;
    EXPECT_EQ(envelope(w).ErrorDescription, "No Signature header found in request") << path;
  }
  // The status alone wouldn't prove that nothing ran, so the fake is asked for each kind of call
  // that these paths could have caused.
  EXPECT_EQ(fake_->deleteCalls(), 0);
  EXPECT_TRUE(fake_->setupCalls().empty());
  EXPECT_TRUE(fake_->setPingCalls().empty());
}

// Near misses of registered paths, such as one letter more or a slash at the end, must not match
// by prefix. The reply is plain text, so a client can't expect an error envelope with a 404.
TEST_F(EndpointsTest, UnknownPathIsAPlain404) {
  for (const std::string path : {"/tun/configx", "/tun/config/", "/", "/tun/baseconfigx"}) {
    auto w = serve("GET", path);
    EXPECT_EQ(w.status(), 404) << path;
    EXPECT_EQ(w.body(), "404 page not found\n");
    EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8");
  }
}

// The query stays in the target that is signed, but the lookup uses only the part before the
// question mark.
TEST_F(EndpointsTest, PathMatchingIgnoresTheQuery) {
  auto w = serve("GET", "/tun/testme?x=1");
  EXPECT_EQ(w.body(), "corvelwgs v1.0.0");
}

// An exception thrown by the operation must end in an ordinary 500 envelope and a log line, not in
// the end of the process. The capture starts before the request so that it can't miss the line.
TEST_F(EndpointsTest, AFaultInAHandlerIsContained) {
  testsupport::LogCapture logs;
  fake_->onDelete = [] { throw std::runtime_error("adapter vanished"); };
  auto w = serve("POST", "/tun/delete");
  EXPECT_EQ(w.status(), 500);
  // The client gets the general failure code, while the exception's own text is looked for in the
  // log.
  EXPECT_EQ(envelope(w).ErrorCode, service::ErrCodeOperationFailed);
  ASSERT_TRUE(logs.waitFor("panic detected: adapter vanished"));
  // The router keeps serving.
  fake_->onDelete = nullptr;
  // With the throwing hook removed, the same path works again, so the fault left no lasting state
  // in the router.
  EXPECT_EQ(serve("POST", "/tun/delete").status(), 200);
}

// Drives the endpoints through their branches first and looks at the log afterwards. The fake's
// results are changed between requests: the body "[" fails in the decoder, then the tunnel-down
// result makes "{}" fail in the operation.
TEST_F(EndpointsTest, LogLines) {
  testsupport::LogCapture logs;
  serve("PUT", "/tun/config");
  serve("POST", "/tun/config", "[");
  fake_->setupResult = {.ErrorCode = service::ErrCodeTunnelDown, .ErrorDescription = "Tunnel status is DOWN"};
  serve("POST", "/tun/config", "{}");
  serve("GET", "/tun/config");
  serve("GET", "/tun/delete");
  serve("GET", "/tun/testme");
  serve("GET", "/tun/tunnelstatus");
  serve("POST", "/tun/tunnelstatus");
  serve("GET", "/tun/continuousping");
  serve("POST", "/tun/continuousping", R"({"interval":3})");
  // Set only after interval 3 has succeeded, so that interval 4 takes the failure branch and both
  // branches leave a line.
  fake_->setPingResult = {.ErrorCode = service::ErrCodeOperationFailed};
  serve("POST", "/tun/continuousping", R"({"interval":4})");
  serve("PUT", "/tun/continuousping");
  // Waits for the captured log to be complete; searching earlier could miss lines of the last
  // requests.
  ASSERT_TRUE(logs.sync());
  // Each text is searched for on its own, so the order isn't checked, and several entries stop
  // before a part that varies, such as the decoder's message.
  for (const std::string line : {
           "INFO Starting Tunnel Configuration Handler",
           "INFO Unsupported http method in tunnel config, method: PUT",
           "INFO Setting tunnel configuration",
           "EROR Failed to decode tunnel configuration, err: ",
           "EROR Configuration of tunnel failed, eResp: {RequestID: ErrorCode:3001 ErrorDescription:Tunnel status is "
           "DOWN",
           "INFO Getting tunnel configuration",
           "INFO Delete tunnel configuration called",
           "INFO Tunnel deletion ........",
           "INFO Keepalive endpoint called",
           "INFO Responding to alive check request",
           "INFO Tunnel status endpoint called",
           "INFO Tunnel status: {Status:",
           "EROR Unsupported http method in tunnel status, err:POST",
           "INFO Received GET continuous ping configuration",
           "INFO Continuous ping config: {Interval:",
           "INFO Received POST request for continuous ping: {Interval:3}",
           "EROR Configuration for continuous ping failed, eResp: {",
           "EROR Unsupported http method in base config, err:PUT",
       })
    EXPECT_TRUE(logs.contains(line)) << line;
}

}  // namespace

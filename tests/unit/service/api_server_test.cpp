/*
 * Runs the real server on a loopback port and talks to it through a TLS client, to check what only
 * shows on a connection: framing, keep-alive, time limits, connection bounds, certificates and
 * start-up errors. RunningServer builds the server, runs it on a background thread and waits for
 * its port; the fake tunnel control records which operations were reached. Many tests set one
 * limit very short and the others long, so that only the limit under test can explain a closed
 * connection. Where order matters, the tests wait on promises or log lines, and they sleep only
 * where passing time is the subject.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "api_test_support.h"
#include "api_tls_client.h"
#include "service/api/api_server.h"
#include "service/api/api_settings.h"
#include "support/fake_tunnel_control.h"
#include "support/log_capture.h"
#include "support/runtime.h"
#include "support/tempdir.h"

namespace {

using apitest::HttpResponse;

// A server on a free loopback port, served by a background thread.
class RunningServer {
 public:
  // Its own runtime unless the options bring one.
  net::RuntimePtr rt = testsupport::makeRuntime();
  // Ends only when the server is listening or has failed, so a test can connect at once. A
  // constructor can't use the fatal ASSERT macros, so a failure is recorded and leaves srv null or
  // port 0; the destructor copes with both.
  explicit RunningServer(std::shared_ptr<testsupport::FakeTunnelControl> fake, service::ServerOptions opts = {},
                         std::function<void(service::Server&)> beforeStart = nullptr) {
    const std::string port = "0";
    // The test key is added only when the caller gave neither a key nor paths. Giving paths alone
    // therefore leaves the server to look for a key itself, which the test without a key depends
    // on.
    if (!opts.signingKey && !opts.paths) opts.signingKey.emplace(apitest::kKey);
    if (!opts.runtime) opts.runtime = rt;
    else rt = opts.runtime;
    auto s = service::NewServer(fake, std::move(port), "test", std::move(opts));
    if (!s) {
      ADD_FAILURE() << s.error().text();
      return;
    }
    srv = *s;
    // Runs before the serving thread exists, so a test can add endpoints without racing against
    // requests.
    if (beforeStart) beforeStart(*srv);
    // The thread writes the result into this object, so it may be read only after the thread has
    // been joined.
    thread = std::thread([this] { result = service::serverStart(*srv); });
    auto p = srv->waitListening();
    if (p) this->port = *p;
  }
  // The order matters: stop() lets serverStart return, the join then waits for it, and the runtime
  // goes last because the server runs on it until then. Skipping the join would end the process,
  // since a std::thread may not be destroyed while joinable.
  ~RunningServer() {
    if (srv) srv->stop();
    if (thread.joinable()) thread.join();
    rt->stop();
  }

  // Reads until the server closes, so the last request in the text has to ask for closing.
  // Otherwise the call would last until some limit ends the connection.
  std::vector<HttpResponse> exchange(const std::string& raw) {
    apitest::TlsClient c(port);
    EXPECT_TRUE(c.ok());
    c.send(raw);
    return apitest::parseResponses(c.readAll());
  }
  // One request on its own connection must give exactly one response. An empty response is
  // returned when none came, so that the caller's checks fail without reading past the end.
  HttpResponse request(const service::Request& r) {
    auto all = exchange(apitest::rawRequest(r));
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? HttpResponse{} : all[0];
  }

  service::ServerPtr srv;
  std::thread thread;
  base::Status result;
  // Stays 0 when the server never began to listen.
  uint16_t port = 0;
};

// The fake belongs to the fixture, and each RunningServer is a local of the test body, so the
// server is stopped before the fixture lets go of the fake.
class ServerTest : public testsupport::RuntimeTest {
 protected:
  std::shared_ptr<testsupport::FakeTunnelControl> fake_ = std::make_shared<testsupport::FakeTunnelControl>();
};

TEST_F(ServerTest, ServesASignedRequestOverTls) {
  RunningServer s(fake_);
  ASSERT_NE(s.port, 0);
  auto r = s.request(apitest::signedRequest("GET", "/tun/testme"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "corvelwgs v1.0.0");
  EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
  // The length must be the 16 bytes of the version text; the handler doesn't set it, so the server
  // has to work it out from the body.
  EXPECT_EQ(r.headers["content-length"], "16");
  EXPECT_TRUE(r.headers.count("date"));
}

TEST_F(ServerTest, RepliesAsTheHandlersWroteThem) {
  RunningServer s(fake_);
  fake_->status = {.Status = "NotConfigured"};
  // Follows handler replies across the wire: a type the handler chose is kept, a missing one is
  // derived from the body, and an empty body gets none at all.
  struct Case {
    service::Request req;
    int status;
    std::string contentType;
    std::string body;
  } cases[] = {
      // Encoder replies get a derived content type.
      {apitest::signedRequest("GET", "/tun/tunnelstatus"), 200, "text/plain; charset=utf-8",
       "{\"status\":\"NotConfigured\",\"service_tunnel_id\":\"\"}\n"},
      {apitest::signedRequest("PUT", "/tun/config", "{}"), 405, "application/json; charset=utf-8",
       R"({"request_id":"","error_code":1002,"error_description":"got unsupported request method:PUT","data":null})"
       "\n"},
      {apitest::signedRequest("DELETE", "/tun/delete"), 200, "", ""},
      // Unknown paths: plain 404, no signature needed.
      {service::Request{.method = "GET", .target = "/nope", .headers = {{"Host", "x"}}}, 404,
       "text/plain; charset=utf-8", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto r = s.request(c.req);
    EXPECT_EQ(r.status, c.status) << c.req.target;
    EXPECT_EQ(r.body, c.body) << c.req.target;
    // The absence is tested with count(), because indexing the map would insert the very header
    // that is being looked for.
    if (c.contentType.empty()) EXPECT_FALSE(r.headers.count("content-type")) << c.req.target;
    else EXPECT_EQ(r.headers["content-type"], c.contentType) << c.req.target;
  }
}

// An endpoint added from outside gets the same signature check: the signed call reaches its
// handler, the unsigned one is refused with 400, and the count of one deletion shows that the
// handler ran only once.
TEST_F(ServerTest, AddedEndpointsAreGuardedLikeTheOthers) {
  RunningServer s(fake_, {}, [](service::Server& srv) {
    srv.addEndpoint({"/tun/extra", "Extra endpoint called",
                     [](const service::ApiContext& ctx, service::ResponseWriter& w, const service::Request&) {
                       ctx.pr->DeleteTunnels();
                       w.write("extra");
                     }});
  });
  auto ok = s.request(apitest::signedRequest("POST", "/tun/extra"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "extra");
  auto unsigned_ = s.request(service::Request{.method = "POST", .target = "/tun/extra", .headers = {{"Host", "x"}}});
  EXPECT_EQ(unsigned_.status, 400);
  EXPECT_EQ(fake_->deleteCalls(), 1);
}

// HEAD must announce the length a GET would have, 16, and still send no body; a client would
// otherwise take those bytes for the start of the next response.
TEST_F(ServerTest, HeadGetsTheHeadersOnly) {
  RunningServer s(fake_);
  auto r = s.request(apitest::signedRequest("HEAD", "/tun/testme"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-length"], "16");
  EXPECT_EQ(r.body, "");
}

// Both requests go out in one write, so the second is already waiting while the first is handled.
// The server has to keep the bytes after the first request and answer in order. Only the second
// request asks to close.
TEST_F(ServerTest, KeepsTheConnectionForFurtherRequests) {
  RunningServer s(fake_);
  auto all = s.exchange(apitest::rawRequest(apitest::signedRequest("GET", "/tun/testme"), false) +
                        apitest::rawRequest(apitest::signedRequest("POST", "/tun/delete")));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].body, "corvelwgs v1.0.0");
  EXPECT_EQ(all[1].status, 200);
  EXPECT_EQ(fake_->deleteCalls(), 1);
}

TEST_F(ServerTest, AWaitingOperationBlocksNoOtherRequest) {
  // Two signals control the blocked operation: "entered" tells the test that the handler is
  // running, and "release" lets it end. A promise can be set only once, so this hook allows just
  // one deletion.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  fake_->onDelete = [&, released] {
    entered.set_value();
    released.wait();
  };
  // A runtime with a single thread makes the test strict: if the waiting operation occupied that
  // thread, the next requests would never be answered.
  RunningServer s(fake_, {.signingKey = service::SigningKey(apitest::kKey), .runtime = testsupport::makeRuntime(1)});
  auto slow = std::async(std::launch::async, [&] { return s.request(apitest::signedRequest("POST", "/tun/delete")); });
  // Without this wait the other requests might be served before the deletion had begun, and the
  // test would prove nothing.
  entered.get_future().wait();
  // With the one I/O thread free, other requests are answered meanwhile.
  EXPECT_EQ(s.request(apitest::signedRequest("GET", "/tun/testme")).status, 200);
  // These checks are not fatal on purpose. Leaving the test early would skip the release, and the
  // destructor of the async future would then wait forever for the blocked deletion.
  EXPECT_EQ(s.request(apitest::signedRequest("GET", "/tun/tunnelstatus")).status, 200);
  release.set_value();
  EXPECT_EQ(slow.get().status, 200);
}

// The client holds its body back until the server agrees to take it, so the interim response must
// come after the header alone has arrived.
TEST_F(ServerTest, AnswersExpectContinueBeforeTheBody) {
  RunningServer s(fake_);
  auto req = apitest::signedRequest("POST", "/tun/continuousping", R"({"interval":9})");
  // Added after signing, so the signature doesn't cover this header and the request still passes
  // the check.
  req.headers.emplace_back("Expect", "100-continue");
  const std::string raw = apitest::rawRequest(req);
  // Adding 4 moves past the blank line, so the first part is the complete header and the second is
  // exactly the body.
  const auto split = raw.find("\r\n\r\n") + 4;
  apitest::TlsClient c(s.port);
  ASSERT_TRUE(c.ok());
  c.send(raw.substr(0, split));
  EXPECT_TRUE(c.readUntil("\r\n\r\n").starts_with("HTTP/1.1 100 Continue\r\n"));
  c.send(raw.substr(split));
  // The interim response has already been read, which leaves just the final one to parse.
  auto all = apitest::parseResponses(c.readAll());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].body, "{\"interval\":9}\n");
}

// 100 bytes against a limit of 64. The request is properly signed, so the refusal can only come
// from its size, and the operation must not have run.
TEST_F(ServerTest, RefusesABodyOverTheLimit) {
  RunningServer s(fake_, {.signingKey = service::SigningKey(apitest::kKey), .bodyLimit = 64});
  auto r = s.request(apitest::signedRequest("POST", "/tun/config", std::string(100, ' ')));
  EXPECT_EQ(r.status, 413);
  EXPECT_TRUE(fake_->setupCalls().empty());
}

// The header alone decides: route and signature are checked before any of
// the body is read, so a client that declares a large body and sends none
// is answered at once and the connection ends.
TEST_F(ServerTest, ARefusedRequestIsAnsweredFromItsHeaderWithoutItsBody) {
  struct Case {
    const char* name;
    std::string head;
    int status;
    const char* description;
  };
  // Declares a body of 30 MiB (31457280 bytes) that the client never sends. A server that waited
  // for it would not answer.
  auto unsignedHead = [](const std::string& target) {
    return "POST " + target + " HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 31457280\r\n\r\n";
  };
  // Starts from a valid signature and overwrites its first four characters. The header keeps its
  // form and length, so it still parses and fails only in the verification, which gives 403 and
  // not 400.
  auto badlySigned = apitest::signedRequest("POST", "/tun/config");
  for (auto& [k, v] : badlySigned.headers)
    if (k == "Signature") v.replace(v.find("signature=\"") + 11, 4, "AAAA");
  std::string badHead = apitest::rawRequest(badlySigned, false);
  // The request was signed without a body; the length is swapped in the finished text, where
  // "Content-Length: 0" is 17 characters long.
  badHead.replace(badHead.find("Content-Length: 0"), 17, "Content-Length: 31457280");
  const Case cases[] = {
      {"unsigned", unsignedHead("/tun/config"), 400, "No Signature header found in request"},
      {"bad signature", badHead, 403, service::kSignatureNotVerified},
      {"unknown path", unsignedHead("/no/such/path"), 404, nullptr},
  };
  RunningServer s(fake_);
  for (const auto& c : cases) {
    apitest::TlsClient client(s.port);
    ASSERT_TRUE(client.ok());
    // Limits how long the client waits, so a server that doesn't answer makes the test fail and
    // not hang.
    client.setReadLimit(std::chrono::seconds(60));
    client.send(c.head);
    auto all = apitest::parseResponses(client.readAll());
    ASSERT_EQ(all.size(), 1u) << c.name;
    EXPECT_EQ(all[0].status, c.status) << c.name;
    // The declared body was never read, so the connection can't be used again: its bytes would be
    // taken for a new request. The reply has to say that it closes.
    EXPECT_EQ(all[0].headers["connection"], "close") << c.name;
    // The unknown path is left out here because its 404 is plain text and has no envelope to
    // decode.
    if (c.description) {
      auto e = base::json::decode<service::JsonErrResponse>(all[0].body);
      ASSERT_TRUE(e) << all[0].body;
      EXPECT_EQ(e->ErrorCode, service::ErrCodeRequestRefused) << c.name;
      EXPECT_EQ(e->ErrorDescription, c.description) << c.name;
    }
  }
  EXPECT_TRUE(fake_->setupCalls().empty());
}

// A client that trickles its header is closed when its time is up, while
// a signed request on another connection is served meanwhile.
TEST_F(ServerTest, AClientTricklingItsHeaderIsClosedAndOthersAreServed) {
  // With 50 ms between bytes, the 1237 bytes of this header would need about 62 seconds, so the
  // limit of 3 seconds runs out after some 60 of them. Each byte alone comes quickly, so a limit
  // on silence wouldn't notice this client.
  RunningServer s(fake_, {.signingKey = service::SigningKey(apitest::kKey), .headerTimeout = std::chrono::seconds(3)});
  // Sent whole, this header would take a minute.
  const std::string header = "GET /tun/testme HTTP/1.1\r\nX-Pad: " + std::string(1200, 'a') + "\r\n\r\n";
  std::atomic<bool> closed{false};
  std::string answer;
  // If the connection fails the thread just returns, "closed" stays false and the check after the
  // join reports it.
  std::thread trickler([&] {
    apitest::TlsClient c(s.port);
    if (!c.ok()) return;
    c.setReadLimit(std::chrono::seconds(60));
    for (char ch : header) {
      // A failed send is how the client learns that the server has closed the connection.
      if (!c.sendSome(std::string(1, ch))) {
        closed = true;
        break;
      }
      // A slow client: time between bytes is what it tests.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    answer = c.readAll();
  });
  // Not fatal, because leaving the test here would destroy a thread that hasn't been joined and
  // end the process.
  EXPECT_EQ(s.request(apitest::signedRequest("GET", "/tun/testme")).status, 200);
  // The answer is a plain string written by the other thread, so it may be read only after this
  // join.
  trickler.join();
  EXPECT_TRUE(closed);
  EXPECT_EQ(answer, "");
}

// A signed request whose body stops coming is closed after its body time.
TEST_F(ServerTest, ABodyThatStopsComingEndsTheConnection) {
  RunningServer s(fake_, {.signingKey = service::SigningKey(apitest::kKey),
                          .bodyTimeout = std::chrono::milliseconds(300),
                          .minBodyRate = 1024 * 1024});
  auto req = apitest::signedRequest("POST", "/tun/continuousping", R"({"interval":9})");
  const std::string raw = apitest::rawRequest(req, false);
  apitest::TlsClient c(s.port);
  ASSERT_TRUE(c.ok());
  c.setReadLimit(std::chrono::seconds(60));
  // Holds back the last 5 of the body's 14 bytes, so the header and the signature are complete and
  // just the body is unfinished.
  c.send(raw.substr(0, raw.size() - 5));
  // The connection ends without a response, and the half-received ping configuration must not be
  // applied.
  EXPECT_EQ(c.readAll(), "");
  EXPECT_TRUE(fake_->setPingCalls().empty());
}

// While the bound of connections in a header phase is reached, new ones
// wait in the listen queue and are served once a slot frees.
TEST_F(ServerTest, ConnectionsStillInTheirHeaderAreBounded) {
  testsupport::LogCapture logs;
  // Two clients that connect and send nothing fill both slots.
  RunningServer s(fake_, {.signingKey = service::SigningKey(apitest::kKey), .maxHeaderPhase = 2});
  // Held by pointer so that the test can close this one connection at a chosen moment while the
  // other stays open.
  auto idle1 = std::make_unique<apitest::TlsClient>(s.port);
  apitest::TlsClient idle2(s.port);
  ASSERT_TRUE(idle1->ok() && idle2.ok());
  // Runs in the background because the request can't finish until a slot is free.
  auto third = std::async(std::launch::async, [&] { return s.request(apitest::signedRequest("GET", "/tun/testme")); });
  // The log line proves that the bound was really reached before a slot is freed; otherwise the
  // third client might simply have been early.
  ASSERT_TRUE(logs.waitFor("connections are still sending a request; accepting waits"));
  idle1.reset();
  EXPECT_EQ(third.get().status, 200);
}

// Between requests on a kept-alive connection the server waits for the
// next request's first byte with its own, longer limit; from that byte on
// the header limit applies.
struct IdleCase {
  const char* name;
  // In each case one of the two is far longer than the test may take, so the shorter one must be
  // the limit that acts.
  std::chrono::milliseconds headerTimeout, idleTimeout;
  // What the client does after its first answer; the second answer it
  // gets (empty: the server closed the connection).
  std::string (*then)(apitest::TlsClient&);
  // True when a second 200 is expected, false when the server must close without a word.
  bool servedAgain;
};

std::string idleThenAsk(apitest::TlsClient& c) {
  // Idle past the header limit (time passing, not ordering).
  std::this_thread::sleep_for(std::chrono::seconds(1));
  c.send(apitest::rawRequest(apitest::signedRequest("GET", "/tun/testme"), false));
  return c.readUntil("corvelwgs v1.0.0");
}
// Sends nothing and returns whatever arrives before the server closes, which should be nothing.
std::string stayIdle(apitest::TlsClient& c) { return c.readAll(); }
// Sends a request line but no blank line, so the header has begun and never ends.
std::string startAHeadAndStall(apitest::TlsClient& c) {
  c.send("GET /tun/testme HTTP/1.1\r\n");
  return c.readAll();
}

class IdleConnection : public ServerTest, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(IdleConnection, WaitsForTheNextRequestWithItsOwnLimit) {
  const auto& c = GetParam();
  RunningServer s(fake_, {.signingKey = service::SigningKey(apitest::kKey),
                          .headerTimeout = c.headerTimeout,
                          .idleTimeout = c.idleTimeout});
  apitest::TlsClient client(s.port);
  ASSERT_TRUE(client.ok());
  // Shorter than every limit that must not apply.
  client.setReadLimit(std::chrono::seconds(30));
  client.send(apitest::rawRequest(apitest::signedRequest("GET", "/tun/testme"), false));
  // Reads only up to the end of the known body, because the connection stays open and reading to
  // its end would use up the idle time.
  auto first = apitest::parseResponses(client.readUntil("corvelwgs v1.0.0"));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].status, 200);
  // In HTTP/1.1 a missing Connection header means that the connection stays open, so its absence
  // is the server's promise to wait for another request.
  EXPECT_EQ(first[0].headers.count("connection"), 0u) << first[0].headers["connection"];

  auto second = apitest::parseResponses(c.then(client));
  if (c.servedAgain) {
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].status, 200);
  } else {
    EXPECT_TRUE(second.empty());
  }
}

// The first case idles for 1 second, past a header limit of 200 ms but well within 60 seconds of
// idle time, and is served. The second goes past an idle limit of 300 ms. The third stalls inside
// a header and is cut off after 300 ms although 60 seconds of idle time remain.
INSTANTIATE_TEST_SUITE_P(
    KeptAlive, IdleConnection,
    ::testing::Values(IdleCase{"IdleLongerThanTheHeaderLimitIsServed", std::chrono::milliseconds(200),
                               std::chrono::seconds(60), idleThenAsk, true},
                      IdleCase{"IdlePastTheIdleLimitIsClosed", std::chrono::seconds(60), std::chrono::milliseconds(300),
                               stayIdle, false},
                      IdleCase{"AHeadBegunAfterIdlingHasTheHeaderLimit", std::chrono::milliseconds(300),
                               std::chrono::seconds(60), startAHeadAndStall, false}),
    [](const auto& info) { return std::string(info.param.name); });

// An idle connection holds no slot of the header phase: with one slot, a
// second client is served while the first stays connected.
TEST_F(ServerTest, IdleConnectionsHoldNoHeaderSlot) {
  // Both limits are longer than the clients' 30 seconds of patience, so the single slot can't
  // become free by a timeout and rescue the second client.
  RunningServer s(fake_, {.signingKey = service::SigningKey(apitest::kKey),
                          .headerTimeout = std::chrono::seconds(60),
                          .idleTimeout = std::chrono::seconds(60),
                          .maxHeaderPhase = 1});
  apitest::TlsClient idle(s.port);
  ASSERT_TRUE(idle.ok());
  idle.setReadLimit(std::chrono::seconds(30));
  idle.send(apitest::rawRequest(apitest::signedRequest("GET", "/tun/testme"), false));
  // Waiting for the whole answer makes sure that the first connection has left its header phase
  // before the second one arrives.
  ASSERT_EQ(apitest::parseResponses(idle.readUntil("corvelwgs v1.0.0")).size(), 1u);

  apitest::TlsClient other(s.port);
  ASSERT_TRUE(other.ok());
  other.setReadLimit(std::chrono::seconds(30));
  other.send(apitest::rawRequest(apitest::signedRequest("GET", "/tun/testme")));
  auto answers = apitest::parseResponses(other.readAll());
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 200);
}

// Past the bound of idle connections an answer closes its connection and
// says so, rather than keeping it.
TEST_F(ServerTest, PastTheIdleBoundAnswersCloseTheirConnection) {
  RunningServer s(fake_, {.signingKey = service::SigningKey(apitest::kKey), .maxIdle = 1});
  apitest::TlsClient first(s.port), second(s.port);
  ASSERT_TRUE(first.ok() && second.ok());
  first.setReadLimit(std::chrono::seconds(30));
  second.setReadLimit(std::chrono::seconds(30));
  first.send(apitest::rawRequest(apitest::signedRequest("GET", "/tun/testme"), false));
  // Read before the second client sends anything, so that the first connection is the one that
  // takes the only idle place.
  auto kept = apitest::parseResponses(first.readUntil("corvelwgs v1.0.0"));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].headers.count("connection"), 0u);

  second.send(apitest::rawRequest(apitest::signedRequest("GET", "/tun/testme"), false));
  // Reading to the end works although this client asked to keep the connection, because the server
  // is the one that closes it.
  auto closed = apitest::parseResponses(second.readAll());
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].status, 200);
  EXPECT_EQ(closed[0].headers["connection"], "close");

  // The first connection still serves.
  first.send(apitest::rawRequest(apitest::signedRequest("GET", "/tun/testme")));
  auto again = apitest::parseResponses(first.readAll());
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].status, 200);
}

TEST_F(ServerTest, SpeaksOnlyHttp11) {
  RunningServer s(fake_);
  // ALPN lists each name after a byte with its length: 1 + 2 bytes for h2 and 1 + 8 for http/1.1
  // make 12. The client puts h2 first, so the server's own choice decides.
  const std::string h2AndH11("\x02h2\x08http/1.1", 12);
  apitest::TlsClient both(s.port, h2AndH11);
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both.alpnSelected(), "http/1.1");
  // A client that offers only h2 still completes the handshake, but no protocol is agreed.
  apitest::TlsClient h2Only(s.port, std::string("\x02h2", 3));
  ASSERT_TRUE(h2Only.ok());
  EXPECT_EQ(h2Only.alpnSelected(), "");
}

TEST_F(ServerTest, PresentsAFreshInMemoryCertificate) {
  // Two servers run side by side. Each must present the certificate its own object reports, and
  // the two must differ, so no certificate is shared between instances.
  RunningServer a(fake_);
  RunningServer b(fake_);
  apitest::TlsClient ca(a.port), cb(b.port);
  ASSERT_TRUE(ca.ok() && cb.ok());
  EXPECT_EQ(ca.peerCertificatePem(), a.srv->certificatePem());
  EXPECT_EQ(cb.peerCertificatePem(), b.srv->certificatePem());
  EXPECT_NE(a.srv->certificatePem(), b.srv->certificatePem());
}

TEST_F(ServerTest, ATakenPortIsAnErrorOfServerStart) {
  // Has to stay alive through the test, since it is what keeps the port taken.
  RunningServer first(fake_);
  ASSERT_NE(first.port, 0);
  auto srv = service::NewServer(fake_, std::to_string(first.port), "test",
                                {.signingKey = service::SigningKey(apitest::kKey), .runtime = rt});
  ASSERT_TRUE(srv) << srv.error().text();
  // Called directly on the test's thread, because it should return with the error at once.
  // Creating the server succeeded; the port is tried only when it starts.
  auto st = service::serverStart(**srv);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("listen tcp 127.0.0.1:" + std::to_string(first.port) + ": "))
      << st.error().text();
  // After a failed start the wait must return without a port and not block, as RunningServer calls
  // it whether or not the start worked.
  EXPECT_FALSE((*srv)->waitListening());
}

TEST_F(ServerTest, WithoutAKeyEveryRequestIsRefused) {
  testsupport::LogCapture logs;
  // The value is copied into a string because the pointer from getenv may no longer be valid once
  // the variable is removed.
  const char* saved = std::getenv(service::kSigningKeyEnv);
  const std::string keep = saved ? saved : "";
  ::unsetenv(service::kSigningKeyEnv);
  testsupport::TempDir empty;
  {
    // An empty directory and no environment variable leave no place with a key. The requests are
    // signed well, so their 403 shows that a server without a key refuses and doesn't skip the
    // check.
    RunningServer s(fake_, {.paths = std::make_shared<platform::EnvPaths>(empty.str())});
    for (const auto& req : {apitest::signedRequest("POST", "/tun/delete"), apitest::signedRequest("GET", "/tun/testme")}) {
      auto r = s.request(req);
      EXPECT_EQ(r.status, 403) << req.target;
      auto e = base::json::decode<service::JsonErrResponse>(r.body);
      ASSERT_TRUE(e) << r.body;
      EXPECT_EQ(e->ErrorCode, service::ErrCodeRequestRefused);
    }
  }
  // Restored only after the inner block has stopped the server, so later tests in this process
  // find the environment as it was.
  if (saved) ::setenv(service::kSigningKeyEnv, keep.c_str(), 1);
  EXPECT_EQ(fake_->deleteCalls(), 0);
  ASSERT_TRUE(logs.sync());
  EXPECT_TRUE(logs.contains("EROR No control API signing key is configured"));
}

// The server starts and stops inside its own block, so its lines are in the log before the search
// begins.
TEST_F(ServerTest, LogsItsStart) {
  testsupport::LogCapture logs;
  { RunningServer s(fake_); }
  ASSERT_TRUE(logs.sync());
  EXPECT_TRUE(logs.contains("INFO New Server done"));
  EXPECT_TRUE(logs.contains("INFO Web server: listening for connections"));
}

// A port that isn't a number is accepted when the server is created and reported when it starts,
// in the same form as a failed listen.
TEST_F(ServerTest, InvalidPortIsReported) {
  auto srv = service::NewServer(fake_, "http", "test", {.signingKey = service::SigningKey(apitest::kKey), .runtime = rt});
  ASSERT_TRUE(srv);
  auto st = service::serverStart(**srv);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "listen tcp 127.0.0.1:http: invalid port");
}

}  // namespace

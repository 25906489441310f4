// corvelproxy's RD gateway (mode 6) against real peers: curl as the NTLM
// client, FreeRDP (under xvfb-run) against xrdp, and a scripted client
// (rdg_client.py, shared with nothing it tests) over real sockets for the
// cases FreeRDP cannot be made to show. The access tier is stunnel
// (client-certificate TLS) in front of tinyproxy (the CONNECT endpoint).

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/proc_stats.h"
#include "support/proxytool_peers.h"
#include "support/requirements.h"
#include "support/subprocess.h"
#include "support/tempdir.h"

namespace ts = testsupport;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

#define REQUIRE_PROGRAMS(...)                                                                \
  do {                                                                                       \
    for (const char* p : {__VA_ARGS__})                                                      \
      if (ts::findProgram(p).empty()) SKIP_UNPROVIDED(std::string(p) + " is not installed"); \
  } while (0)

std::string proxyBin() { return ts::binDir() + "/corvelproxy"; }
std::string clientScript() { return std::string(CORVEL_SOURCE_DIR) + "/tests/e2e/proxytool/rdg_client.py"; }

// A logged-in user, the access tier (stunnel + tinyproxy) and the gateway.
class RdgE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(proxyBin().c_str(), X_OK) != 0) GTEST_SKIP() << "corvelproxy not built";
    REQUIRE_PROGRAMS("openssl", "stunnel", "tinyproxy");
    if (::access("/usr/bin/python3", X_OK) != 0) SKIP_UNPROVIDED("/usr/bin/python3 missing");
    home_ = dir_.path() / "home";
    configHome_ = dir_.path() / "config";
    fs::create_directories(home_);
    fs::create_directories(configHome_ / "corvelapp");
    auto pki = ts::TestPki::make(dir_.path());
    ASSERT_TRUE(pki) << "openssl failed to make certificates";
    pki_ = *pki;
    pki_.installLogin(configHome_ / "corvelapp");
    login_ = std::make_unique<ts::HttpStub>([](const std::string&) { return std::pair{200, std::string("ok")}; });

    tpPort_ = ts::freePort();
    fs::path tp = dir_.path() / "tinyproxy";
    fs::create_directories(tp);
    ts::writeText(tp / "tinyproxy.conf", "Port " + std::to_string(tpPort_) +
                                             "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\nLogLevel Info\n"
                                             "LogFile \"" +
                                             (tp / "tinyproxy.log").string() + "\"\nMaxClients 200\n");
    tinyproxy_ = std::make_unique<ts::Daemon>(
        ts::findProgram("tinyproxy"), std::vector<std::string>{"-d", "-c", (tp / "tinyproxy.conf").string()}, tp);
    ASSERT_TRUE(ts::waitForPort(tpPort_)) << tinyproxy_->output();
    tierPort_ = ts::freePort();
    fs::path st = dir_.path() / "tier";
    fs::create_directories(st);
    ts::writeText(st / "stunnel.conf", ts::stunnelServerConfig(pki_, tierPort_, tpPort_));
    tier_ = std::make_unique<ts::Daemon>(ts::findProgram("stunnel"),
                                         std::vector<std::string>{(st / "stunnel.conf").string()}, st);
    ASSERT_TRUE(ts::waitForPort(tierPort_)) << tier_->output();

    gwPort_ = ts::freePort();
    gateway_ = std::make_unique<ts::Child>(
        proxyBin(),
        std::vector<std::string>{"-r", "-l", std::to_string(gwPort_), "127.0.0.1", std::to_string(tierPort_)}, env());
    ts::eventually(
        [&] { return gateway_->stdoutText().find("Ready. Listening for connections.") != std::string::npos; }, 15s);
    ASSERT_NE(gateway_->stdoutText().find("Ready. Listening for connections."), std::string::npos)
        << gateway_->stderrText();
  }

  virtual std::map<std::string, std::string> env() const {
    return {{"HOME", home_.string()},
            {"XDG_CONFIG_HOME", configHome_.string()},
            {"CORVEL_APP_LOGIN_PORT", std::to_string(login_->port())}};
  }
  std::string log() const {
    return ts::readFile(home_ / "AppData/Roaming/corvelapp/logs/corvelproxy" /
                        ("proxy-port-" + std::to_string(gwPort_) + ".log"));
  }
  // Waits (bounded) until the log holds `text`; the log is written behind.
  bool logHas(const std::string& text, std::chrono::seconds limit = 10s) const {
    return ts::eventually([&] { return log().find(text) != std::string::npos; }, limit);
  }

  // Runs the scripted client; its JSON line.
  std::string client(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/python3", clientScript()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--port", std::to_string(gwPort_), "--cafile", pki_.caCert});
    std::string out;
    int rc = ts::runCommand(argv, &out, 120s);
    EXPECT_EQ(rc, 0) << out;
    return out;
  }

  ts::TempDir dir_;
  fs::path home_, configHome_;
  ts::TestPki pki_;
  std::unique_ptr<ts::HttpStub> login_;
  uint16_t tpPort_ = 0, tierPort_ = 0, gwPort_ = 0;
  std::unique_ptr<ts::Daemon> tinyproxy_, tier_;
  std::unique_ptr<ts::Child> gateway_;
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---- curl as the NTLM client -------------------------------------------------------------

TEST_F(RdgE2E, CurlNtlmNegotiateGetsChallengeAndAuthenticateIsLetThrough) {
  REQUIRE_PROGRAMS("curl");
  std::string out;
  // The gateway presents the user's own certificate, which names no host:
  // curl cannot verify it by name (-k), as RDP clients are told to accept it.
  int rc = ts::runCommand({"curl", "-sS", "-v", "-k", "--ntlm", "-u", "user:pw",
                           "https://127.0.0.1:" + std::to_string(gwPort_) + "/remoteDesktopGateway/"},
                          &out, 60s);
  EXPECT_EQ(rc, 0) << out;
  // The NEGOTIATE got the 401 challenge, the AUTHENTICATE went through to
  // the handler (a GET is no gateway method: 400 "bad method").
  EXPECT_TRUE(has(out, "< HTTP/1.1 401 Unauthorized")) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("< WWW-Authenticate: NTLM [A-Za-z0-9+/=]{40,}"))) << out;
  EXPECT_TRUE(has(out, "< HTTP/1.1 400 Bad Request")) << out;
  EXPECT_TRUE(has(out, "bad method")) << out;
  EXPECT_TRUE(logHas("sent NTLM HTTP status unauthorized with challenge message")) << log();
  // The AUTHENTICATE's value never reaches the log.
  EXPECT_TRUE(has(log(), "Authorization:[]")) << log();
}

TEST_F(RdgE2E, OtherPathGets404) {
  REQUIRE_PROGRAMS("curl");
  std::string out;
  ts::runCommand({"curl", "-sS", "-k", "-o", "-", "-w", "%{http_code}",
                  "https://127.0.0.1:" + std::to_string(gwPort_) + "/other/"},
                 &out, 30s);
  EXPECT_TRUE(has(out, "404 page not found")) << out;
  EXPECT_TRUE(has(out, "404")) << out;
}

// ---- the scripted client over both transports --------------------------------------------

TEST_F(RdgE2E, WebSocketTransportCarriesDataBothWaysThroughTheAccessTier) {
  auto echo = ts::startEchoServer();
  std::string out =
      client({"session", "--transport", "ws", "--server-port", std::to_string(echo->port()), "--bytes", "300000"});
  EXPECT_TRUE(has(out, "\"upgrade_status\": 101")) << out;
  EXPECT_TRUE(has(out, "\"handshake\": \"020000001200000000000000010000000300\"")) << out;
  EXPECT_TRUE(has(out, "\"tunnel\": \"050000001a000000000000000000030000000f00000002000000\"")) << out;
  EXPECT_TRUE(has(out, "\"channel_code\": 0")) << out;
  EXPECT_TRUE(has(out, "\"echoed\": true")) << out;
  // No data packet from the gateway carries more than 4086 bytes.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("\"max_data_per_packet\": ([0-9]+)"))) << out;
  EXPECT_GT(std::stoi(m[1]), 0);
  EXPECT_LE(std::stoi(m[1]), 4086);
  EXPECT_TRUE(logHas("handling websocket protocol")) << log();
  EXPECT_TRUE(logHas("connection established")) << log();
  EXPECT_TRUE(has(ts::readFile(dir_.path() / "tinyproxy" / "tinyproxy.log"), "CONNECT"));
}

// The gateway's read loops, one per transport, cut what the RDP server sends
// into data packets of at most 4086 bytes; a server sending a whole mebibyte
// at once fills them.
class RdgReadLoops : public RdgE2E, public ::testing::WithParamInterface<std::string> {};

TEST_P(RdgReadLoops, WhatTheServerSendsComesInDataPacketsOfAtMost4086Bytes) {
  constexpr size_t kBytes = 1 << 20;
  ts::ThreadServer server([](int c) {
    if (!ts::sendAll(c, std::string(kBytes, 'x'))) return;
    char buf[4096];
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
  });
  std::string out = client({"session", "--transport", GetParam(), "--server-port", std::to_string(server.port()),
                            "--bytes", "0", "--receive", std::to_string(kBytes)});
  EXPECT_TRUE(has(out, "\"channel_code\": 0")) << out;
  EXPECT_TRUE(has(out, "\"received_bytes\": " + std::to_string(kBytes))) << out;
  EXPECT_TRUE(has(out, "\"max_data_per_packet\": 4086")) << out;
}

INSTANTIATE_TEST_SUITE_P(Transports, RdgReadLoops, ::testing::Values("ws", "http"),
                         [](const auto& i) { return std::string(i.param == "ws" ? "WebSocket" : "Http"); });

TEST_F(RdgE2E, HttpTransportAnswersOnTheOutConnection) {
  auto echo = ts::startEchoServer();
  std::string out =
      client({"session", "--transport", "http", "--server-port", std::to_string(echo->port()), "--bytes", "200000"});
  // OUT: 200 with a Date, no length, 10 seed bytes; IN: 200 with length 0.
  EXPECT_TRUE(
      std::regex_search(out, std::regex("\"out_head\": \"HTTP/1.1 200 OK\\\\r\\\\nDate: [^\"]*\\\\r\\\\n\\\\r\\\\n\"")))
      << out;
  EXPECT_TRUE(has(out, "\"seed_len\": 10")) << out;
  std::string outHead = out.substr(0, out.find("\"seed_len\""));
  EXPECT_FALSE(has(outHead, "Content-Length")) << outHead;
  EXPECT_TRUE(has(out, "Content-Length: 0")) << out;
  EXPECT_TRUE(has(out, "\"channel_code\": 0")) << out;
  EXPECT_TRUE(has(out, "\"echoed\": true")) << out;
  EXPECT_TRUE(logHas("handling legacy protocol")) << log();
  EXPECT_TRUE(logHas("rdp size: ")) << log();
}

TEST_F(RdgE2E, UnreachableRdpServerOverWebSocketGetsChannelError23005) {
  uint16_t nobody = ts::freePort();
  std::string out = client({"session", "--transport", "ws", "--server-port", std::to_string(nobody)});
  EXPECT_TRUE(has(out, "\"channel_code\": 23005")) << out;
  // The whole 20-byte response: header, error 23005, the channel id field.
  EXPECT_TRUE(has(out, "\"channel\": \"0900000014000000dd5900000100000001000000\"")) << out;
  EXPECT_TRUE(has(out, "\"closed_after_channel\": true")) << out;
  EXPECT_TRUE(logHas("error connecting to 127.0.0.1, " + std::to_string(nobody))) << log();
}

TEST_F(RdgE2E, UnreachableRdpServerOverHttpGetsChannelError23005OnOut) {
  uint16_t nobody = ts::freePort();
  std::string out = client({"session", "--transport", "http", "--server-port", std::to_string(nobody)});
  // The same channel response as over WebSocket, on the OUT connection;
  // then the IN side ends, and the OUT connection with it.
  EXPECT_TRUE(has(out, "\"channel_code\": 23005")) << out;
  EXPECT_TRUE(has(out, "\"channel\": \"0900000014000000dd5900000100000001000000\"")) << out;
  EXPECT_TRUE(has(out, "\"closed_after_channel\": true")) << out;
  EXPECT_TRUE(logHas("error connecting to 127.0.0.1, " + std::to_string(nobody))) << log();
}

TEST_F(RdgE2E, SecondInRequestForOneConnectionIdIsClosed) {
  std::string out = client({"second-in"});
  EXPECT_TRUE(has(out, "\"first_handshake_type\": 2")) << out;
  EXPECT_TRUE(has(out, "\"second_closed\": true")) << out;
  EXPECT_TRUE(has(out, "\"first_still_answers\": 5")) << out;
  EXPECT_TRUE(logHas("already has an RDG IN connection")) << log();
}

TEST_F(RdgE2E, HostilePacketLengthClosesTheConnection) {
  std::string out = client({"hostile"});
  EXPECT_TRUE(has(out, "\"handshake_type\": 2")) << out;
  EXPECT_TRUE(has(out, "\"closed\": true")) << out;
  EXPECT_TRUE(logHas("invalid packet length 4294967295, closing the connection")) << log();
}

TEST_F(RdgE2E, RenewedCertificateIsPresentedAtTheNextHandshake) {
  std::string before = client({"cert"});
  // A new login: another key pair from the same CA.
  fs::path d = dir_.path() / "renewed";
  fs::create_directories(d);
  auto renewed = ts::TestPki::make(d);
  ASSERT_TRUE(renewed);
  // Signed by the first CA so the CA file stays valid.
  ASSERT_EQ(ts::runCommand({"openssl", "x509", "-req", "-in", (d / "client.csr").string(), "-CA", pki_.caCert, "-CAkey",
                            pki_.caKey, "-CAcreateserial", "-out", (d / "client2.pem").string(), "-days", "2", "-subj",
                            "/CN=renewed@example.com"}),
            0);
  fs::copy_file(d / "client2.pem", configHome_ / "corvelapp/login-cert.pem", fs::copy_options::overwrite_existing);
  fs::copy_file(renewed->clientKey, configHome_ / "corvelapp/login-key.pem", fs::copy_options::overwrite_existing);
  std::string after = client({"cert"});
  std::string fp;
  ASSERT_EQ(ts::runCommand(
                {"openssl", "x509", "-in", (d / "client2.pem").string(), "-noout", "-fingerprint", "-sha256"}, &fp),
            0);
  fp = fp.substr(fp.find('=') + 1);
  std::string want;
  for (char c : fp)
    if (std::isxdigit(static_cast<unsigned char>(c))) want += static_cast<char>(std::tolower(c));
  EXPECT_NE(before, after);
  EXPECT_TRUE(has(after, "\"sha256\": \"" + want + "\"")) << after << " want " << want;
}

TEST_F(RdgE2E, OnlyTheUserRunningTheGatewayIsServed) {
  if (!ts::isRoot()) SKIP_UNPROVIDED("needs root to connect as user nobody (65534)");
  const uint16_t port = gwPort_;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // As nobody: connect and wait (bounded) for the gateway to end it
    // without a word.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ts::connectLoopback(port);
    if (fd < 0) ::_exit(3);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20'000) != 1) ::_exit(4);
    char b;
    ::_exit(::read(fd, &b, 1) <= 0 ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "0: refused; 4: still open after 20 s; 5: answered";
  EXPECT_TRUE(logHas("it belongs to user 65534, the gateway serves user 0")) << log();
  // This user's own connection is served.
  EXPECT_TRUE(has(client({"request", "--method", "GET"}), "bad method"));
}

// ---- answers of the failure table ---------------------------------------------------------

struct Refusal {
  const char* name;
  std::vector<std::string> args;  // method, path, headers
  std::string status;
  std::string body;
};
class RdgRefusals : public RdgE2E, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RdgRefusals, Answer) {
  std::vector<std::string> args = {"request"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  std::string out = client(args);
  EXPECT_TRUE(has(out, "\"status\": " + GetParam().status)) << out;
  EXPECT_TRUE(has(out, GetParam().body)) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RdgRefusals,
    ::testing::Values(
        Refusal{"OtherMethod", {"--method", "GET"}, "400", "bad method"},
        Refusal{"OtherPath", {"--method", "RDG_OUT_DATA", "--path", "/other"}, "404", "404 page not found"},
        Refusal{"InWithoutOut",
                {"--method", "RDG_IN_DATA", "--header", "RDG-Connection-Id: {never-opened}", "--header",
                 "Content-Length: 0"},
                "400",
                "no RDG_OUT_DATA connection for this connection id"},
        Refusal{"WebSocketFromForeignOrigin",
                {"--method", "RDG_OUT_DATA", "--header", "Connection: Upgrade", "--header", "Upgrade: websocket",
                 "--header", "Sec-WebSocket-Version: 13", "--header",
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "--header", "Origin: https://elsewhere.example"},
                "403",
                "Forbidden"},
        Refusal{"WebSocketWithoutKey",
                {"--method", "RDG_OUT_DATA", "--header", "Connection: Upgrade", "--header", "Upgrade: websocket"},
                "400",
                "Sec-WebSocket-Key"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(RdgE2E, LoggedOutUserGets401AndTheLoginPrompt) {
  // Without the key pair the TLS handshake itself fails; a missing CA file
  // is what the login check catches behind a working handshake.
  fs::remove(configHome_ / "corvelapp" / "login-cacert.pem");
  std::string out = client({"request", "--method", "RDG_OUT_DATA"});
  EXPECT_TRUE(has(out, "\"status\": 401")) << out;
  EXPECT_TRUE(has(out, "user is not logged in")) << out;
  const bool prompted = ts::eventually([&] { return login_->hasHead("GET /login_for_proxy HTTP/1.1"); }, 10s);
  EXPECT_TRUE(prompted);
}

// ---- clients that do not play by the rules -----------------------------------------------

using ts::cpuSeconds;
using ts::residentKiB;
int descriptors(pid_t pid) { return static_cast<int>(ts::openDescriptors(pid)); }

// The gateway with short waits (handshake, request head, an OUT
// connection's wait for its IN), and the sanitizer's quarantine small so
// that resident memory shows what the gateway holds, not what it freed.
class RdgHostile : public RdgE2E {
 protected:
  static constexpr long kMemorySlackKiB = 16 * 1024;

  void SetUp() override {
    RdgE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // One served request first: what the first TLS handshake loads stays.
    client({"request", "--method", "GET"});
    baseline_ = settledDescriptors();
    rss_ = residentKiB(gateway_->pid());
  }
  std::map<std::string, std::string> env() const override {
    auto e = RdgE2E::env();
    e["CORVEL_RDG_HEAD_TIMEOUT_MS"] = headTimeoutMs();
    e["CORVEL_RDG_PARKED_OUT_MS"] = parkedOutMs();
    const char* asan = std::getenv("ASAN_OPTIONS");
    e["ASAN_OPTIONS"] = std::string(asan && *asan ? std::string(asan) + ":" : "") + "quarantine_size_mb=1";
    return e;
  }
  // Short, yet long enough for a slow machine's honest handshake and for
  // an IN request to follow its OUT.
  virtual std::string headTimeoutMs() const { return "3000"; }
  virtual std::string parkedOutMs() const { return "5000"; }

  // The count once it has stopped changing (bounded).
  int settledDescriptors() {
    int last = descriptors(gateway_->pid());
    for (int i = 0; i < 50; ++i) {
      // Settled means unchanged over a sampling interval.
      std::this_thread::sleep_for(100ms);
      int now = descriptors(gateway_->pid());
      if (now == last) return now;
      last = now;
    }
    return last;
  }
  // Polls (bounded) until the gateway holds no more descriptors than
  // before, three samples in a row (connections still queued at the
  // listener come and go meanwhile).
  bool descriptorsBack(std::chrono::seconds limit = 15s) {
    auto end = std::chrono::steady_clock::now() + limit;
    int good = 0;
    while (std::chrono::steady_clock::now() < end) {
      good = descriptors(gateway_->pid()) <= baseline_ ? good + 1 : 0;
      if (good == 3) return true;
      // Three samples apart in time, not three reads at once.
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  void expectBounded() {
    EXPECT_TRUE(descriptorsBack()) << descriptors(gateway_->pid()) << " descriptors, " << baseline_ << " before";
    long now = residentKiB(gateway_->pid());
    EXPECT_LT(now - rss_, kMemorySlackKiB) << "KiB before " << rss_ << ", after " << now;
    std::printf("[ measured ] descriptors %d (before %d), resident KiB %ld (before %ld)\n",
                descriptors(gateway_->pid()), baseline_, now, rss_);
    // Still serving.
    EXPECT_TRUE(has(client({"request", "--method", "GET"}), "bad method"));
  }

  int baseline_ = 0;
  long rss_ = 0;
};

struct Hostile {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> outcome;  // parts of the client's report
  std::string logText;               // what the gateway logs about it
};
class RdgHostileRows : public RdgHostile, public ::testing::WithParamInterface<Hostile> {};

TEST_P(RdgHostileRows, EndsTheConnectionAndStaysBounded) {
  std::string out = client(GetParam().args);
  std::printf("[ measured ] client: %s", out.c_str());
  for (const auto& part : GetParam().outcome) EXPECT_TRUE(has(out, part)) << part << " in " << out;
  EXPECT_TRUE(logHas(GetParam().logText)) << log();
  expectBounded();
}

const std::string k64MiB = std::to_string(64 << 20);

INSTANTIATE_TEST_SUITE_P(
    Table, RdgHostileRows,
    ::testing::Values(Hostile{"EndlessChunkExtension",
                              {"endless-ext", "--bytes", k64MiB},
                              {"\"in_status\": 200", "\"in_closed\": true", "\"out_closed\": true"},
                              "RDG IN data: chunk line too long, closing the connection"},
                      Hostile{"EndlessTrailer",
                              {"endless-trailer", "--bytes", k64MiB},
                              {"\"handshake_type\": 2", "\"in_closed\": true", "\"out_closed\": true"},
                              "RDG IN data: trailer section too long, closing the connection"},
                      Hostile{"DataPacketBeforeTheChannel",
                              {"data-first"},
                              {"\"handshake_type\": 2", "\"in_closed\": true", "\"out_closed\": true"},
                              "data packet before the channel was created"},
                      Hostile{"UnknownPackets",
                              {"unknown"},
                              {"\"after_two\": 2", "\"in_closed\": true", "\"out_closed\": true"},
                              "3 unknown packets, closing the connection"},
                      Hostile{"NeverFinishesItsHandshake",
                              {"no-handshake", "--wait", "30"},
                              {"\"closed\": true"},
                              "no handshake in time"},
                      Hostile{"OutWithoutIn",
                              {"parked", "--wait", "30"},
                              {"\"status\": 200", "\"closed\": true"},
                              "no RDG_IN_DATA came in time"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(RdgHostile, UnknownPacketsAreLoggedByTheirFirstBytes) {
  client({"unknown"});
  // The packet is 108 bytes: its header and the first 24 body bytes show.
  std::string first = "630000006c000000" + std::string("000102030405060708090a0b0c0d0e0f1011121314151617");
  EXPECT_TRUE(logHas("unknown packet (size 108): " + first + "...")) << log();
  EXPECT_FALSE(has(log(), first + "18")) << log();
}

// OUT connections that wait long enough for all of them to be open at once.
class RdgParkedCap : public RdgHostile {
 protected:
  std::string parkedOutMs() const override { return "120000"; }
};

TEST_F(RdgParkedCap, ParkedOutConnectionsAreCappedAndFreedByTheirEnd) {
  // 32 OUT connections may wait for their IN; the next is refused.
  std::string out = client({"parked-cap", "--sessions", "33"});
  EXPECT_TRUE(has(out, "\"ok\": 32")) << out;
  EXPECT_TRUE(has(out, "\"refused\": 1")) << out;
  EXPECT_TRUE(has(out, "\"last\": 503")) << out;
  // Closed by the client, they free their places.
  EXPECT_TRUE(has(out, "\"again\": 200")) << out;
  EXPECT_TRUE(logHas("the client closed the connection before its RDG_IN_DATA")) << log();
  expectBounded();
}

// Idle connections wait with the default limit (10 s): the gateway holds
// at most its head-phase places, spends no CPU on them, and lets go of
// every one once the clients leave.
class RdgIdle : public RdgHostile {
 protected:
  std::string headTimeoutMs() const override { return "10000"; }
};

TEST_F(RdgIdle, FiveHundredIdleConnections) {
  constexpr int kConnections = 500, kHeadPlaces = 64;
  const pid_t pid = gateway_->pid();
  std::vector<int> idle;
  for (int i = 0; i < kConnections; ++i)
    if (int fd = ts::connectLoopback(gwPort_); fd >= 0) idle.push_back(fd);
  ASSERT_EQ(idle.size(), static_cast<size_t>(kConnections));
  // The gateway takes as many as it has places for.
  ts::eventually([&] { return descriptors(pid) >= baseline_ + kHeadPlaces; }, 20s);
  // (A table the owner check reads may be open for a moment.)
  EXPECT_GE(descriptors(pid), baseline_ + kHeadPlaces);
  EXPECT_LE(descriptors(pid), baseline_ + kHeadPlaces + 1);
  const double cpu0 = cpuSeconds(pid);
  const auto t0 = std::chrono::steady_clock::now();
  // The idle stretch whose CPU time is measured.
  std::this_thread::sleep_for(2s);
  const double used = cpuSeconds(pid) - cpu0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(used / wall, 0.05) << used << " CPU seconds in " << wall << " s";
  EXPECT_LE(descriptors(pid), baseline_ + kHeadPlaces + 1);
  std::printf("[ measured ] %d idle connections: %d descriptors held (before %d), %.3f CPU s in %.2f s\n", kConnections,
              descriptors(pid), baseline_, used, wall);
  for (int fd : idle) ::close(fd);
  expectBounded();
}

TEST(RdgStart, MissingCaFileStopsTheModeWithStatus1) {
  if (::access(proxyBin().c_str(), X_OK) != 0) GTEST_SKIP() << "corvelproxy not built";
  ts::TempDir dir;
  fs::create_directories(dir.path() / "home");
  fs::create_directories(dir.path() / "config" / "corvelapp");
  uint16_t port = ts::freePort();
  ts::Child proxy(proxyBin(), {"-r", "-l", std::to_string(port), "127.0.0.1", "1"},
                  {{"HOME", (dir.path() / "home").string()},
                   {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                   {"CORVEL_APP_LOGIN_PORT", "1"}});
  EXPECT_EQ(proxy.wait(), 1);
  EXPECT_FALSE(has(proxy.stdoutText(), "Ready. Listening for connections."));
  std::string text = ts::readFile(dir.path() / "home/AppData/Roaming/corvelapp/logs/corvelproxy" /
                                  ("proxy-port-" + std::to_string(port) + ".log"));
  EXPECT_TRUE(has(text, "login-cacert.pem")) << text;
}

// ---- FreeRDP against xrdp ------------------------------------------------------------------

class RdgFreeRdp : public RdgE2E, public ::testing::WithParamInterface<const char*> {};

TEST_P(RdgFreeRdp, ReachesXrdpThroughTheGateway) {
  REQUIRE_PROGRAMS("xfreerdp", "xvfb-run", "xrdp", "Xvfb");
  fs::path x = dir_.path() / "xrdp";
  fs::create_directories(x);
  uint16_t xrdpPort = ts::freePort();
  // xrdp's own configuration: its port, its log in the test folder, no
  // forking, the package's keys.
  std::string ini = ts::readFile("/etc/xrdp/xrdp.ini");
  ini = std::regex_replace(ini, std::regex("\nport=3389"), "\nport=tcp://127.0.0.1:" + std::to_string(xrdpPort));
  ini = std::regex_replace(ini, std::regex("\nfork=true"), "\nfork=false");
  ini = std::regex_replace(ini, std::regex("\nLogFile=xrdp.log"), "\nLogFile=" + (x / "xrdp.log").string());
  ini = std::regex_replace(ini, std::regex("\nLogLevel=INFO"), "\nLogLevel=DEBUG");
  ini = std::regex_replace(ini, std::regex("\nEnableSyslog=true"), "\nEnableSyslog=false");
  ts::writeText(x / "xrdp.ini", ini);
  // The socket folder the package would create (xrdp wants it at start).
  std::error_code ec;
  fs::create_directories("/run/xrdp/sockdir", ec);
  ts::Daemon xrdp(ts::findProgram("xrdp"), {"--nodaemon", "--config", (x / "xrdp.ini").string()}, x);
  ASSERT_TRUE(ts::waitForPort(xrdpPort)) << xrdp.output() << ts::readFile(x / "xrdp.log");
  std::string out;

  // FreeRDP stays at xrdp's login screen until stopped: it runs in the
  // background until xrdp shows that screen (or a generous limit passes).
  const std::string xlogPath = (x / "xrdp.log").string();
  std::string xlog;
  {
    ts::Daemon freerdp(
        ts::findProgram("xvfb-run"),
        {"-a", "-s", "-screen 0 1024x768x24", ts::findProgram("xfreerdp"), "/v:127.0.0.1:" + std::to_string(xrdpPort),
         "/g:127.0.0.1:" + std::to_string(gwPort_), std::string("/gt:") + GetParam(), "/gu:user", "/gd:corvel",
         "/gp:pw", "/cert:ignore", "/u:nobody", "/p:none", "/size:800x600", "/log-level:INFO"},
        dir_.path());
    ts::eventually(
        [&] {
          xlog = ts::readFile(xlogPath);
          return has(xlog, "xrdp_wm_login_mode_changed") || !freerdp.running();
        },
        90s);
    // xvfb-run's group: the script, Xvfb and FreeRDP.
    if (freerdp.pid() > 0) ::kill(-freerdp.pid(), SIGTERM);
    freerdp.stop();
    xlog = ts::readFile(xlogPath);
    out = freerdp.output();
  }
  // Past the channel create, bytes both ways: the gateway dialled the
  // channel, xrdp read the client's MCS requests and answered them, and
  // went on to draw its login screen.
  EXPECT_TRUE(logHas("connection established")) << log() << "\nfreerdp:\n" << out;
  EXPECT_TRUE(has(xlog, "Connected client computer name")) << xlog << "\nfreerdp:\n" << out << "\ngateway:\n" << log();
  EXPECT_TRUE(has(xlog, "send channel join confirm")) << xlog;
  EXPECT_TRUE(has(xlog, "xrdp_wm_login_mode_changed")) << xlog;
  EXPECT_TRUE(has(log(), "sent NTLM HTTP status unauthorized with challenge message")) << log();
  EXPECT_TRUE(has(log(), GetParam() == std::string("http") ? "handling websocket protocol" : "opening RDGIN")) << log();
}

INSTANTIATE_TEST_SUITE_P(Transports, RdgFreeRdp, ::testing::Values("http", "http,no-websockets"), [](const auto& i) {
  return std::string(i.param == std::string("http") ? "WebSocket" : "Http");
});

}  // namespace

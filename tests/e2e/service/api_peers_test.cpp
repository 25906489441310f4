// Signed requests made by independent implementations: `openssl dgst -hmac`
// with curl, and Node's http-signature package.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "service/api/api_server.h"
#include "support/fake_tunnel_control.h"
#include "support/requirements.h"
#include "support/runtime.h"
#include "support/tempdir.h"

namespace {

const std::string kKey = "Zq8#vT2!mR5$wL9@pK";  // 18 printable characters, shell-hostile on purpose
const std::string kPrivateKey = "yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=";

// The exit value stays -1 if popen fails or if the shell was ended by a signal. A script that
// exceeds the time bound shows up as 124, the status timeout itself returns.
struct CmdResult {
  int exit = -1;
  std::string out;
};

// Runs a bash script with a hard time bound; stdout and stderr together.
CmdResult runScript(const std::string& script, const std::vector<std::string>& args) {
  testsupport::TempDir dir;
  const auto file = dir.path() / "script.sh";
  // The unnamed stream is destroyed at the end of this statement, so the script is flushed and
  // closed before bash opens it.
  std::ofstream(file) << script;
  std::string cmd = "timeout 60 bash " + file.string();
  for (const auto& a : args) {
    // Single quotes keep the shell from expanding characters such as # ! $ in the key. An embedded
    // quote closes the string, adds an escaped quote and reopens it, so a'b becomes 'a'\''b'. An
    // empty argument becomes '' and keeps its place, which matters because the scripts read their
    // arguments by position.
    std::string q = "'";
    for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    cmd += " " + q + "'";
  }
  cmd += " 2>&1";
  CmdResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // Called only after end of file, since pclose waits for the shell and a child blocked on a full
  // pipe would never finish.
  const int st = ::pclose(p);
  r.exit = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// "STATUS=<code>\n<body>" as both clients print it.
struct Reply {
  int status = 0;
  std::string body;
};
// Skips whatever precedes the marker, such as stderr text. For "STATUS=403\n{}" p is 0 and nl is
// 10, so the code is the 3 characters from offset 7 and the body is "{}". With no marker the
// status stays 0, which no test expects; with no newline substr clamps the count and the body is
// empty.
Reply parseReply(const CmdResult& r) {
  Reply out;
  const auto p = r.out.find("STATUS=");
  if (p == std::string::npos) return out;
  const auto nl = r.out.find('\n', p);
  out.status = std::stoi(r.out.substr(p + 7, nl - p - 7));
  out.body = nl == std::string::npos ? "" : r.out.substr(nl + 1);
  return out;
}

// Signs with openssl and sends with curl.
// Arguments: port key algorithm method path mode headers extra-params sent-date body
const char* kCurlScript = R"SH(set -e
port="$1"; key="$2"; alg="$3"; method="$4"; path="$5"; mode="$6"; headers="$7"; extra="$8"; sentdate="$9"; body="${10}"
date=$(LC_ALL=C date -u '+%a, %d %b %Y %H:%M:%S GMT')
[ -n "$sentdate" ] || sentdate="$date"
lm=$(printf '%s' "$method" | tr 'A-Z' 'a-z')
text=""
for h in $headers; do
  case "$h" in
    "(request-target)") line="(request-target): $lm $path" ;;
    date) line="date: $date" ;;
    host) line="host: 127.0.0.1:$port" ;;
    content-type) line="content-type: application/json" ;;
  esac
  if [ -z "$text" ]; then text="$line"; else text="$text
$line"; fi
done
case "$alg" in hmac-sha1) dg=sha1 ;; hmac-sha512) dg=sha512 ;; *) dg=sha256 ;; esac
mac=$(printf '%s' "$text" | openssl dgst -"$dg" -hmac "$key" -binary | base64 -w0)
params="keyId=\"corvel-app\",algorithm=\"$alg\",headers=\"$headers\",signature=\"$mac\"$extra"
if [ "$mode" = authorization ]; then hdr="Authorization: Signature $params"; else hdr="Signature: $params"; fi
args=(-sk --http1.1 -o "$TMPDIR_BODY" -w '%{http_code}' -X "$method" -H "Date: $sentdate" -H "Content-Type: application/json" -H "$hdr")
[ -z "$body" ] || args+=(--data-binary "$body")
code=$(curl "${args[@]}" "https://127.0.0.1:$port$path")
echo "STATUS=$code"
cat "$TMPDIR_BODY"
)SH";

// Each test gets its own server on its own thread, backed by a fake tunnel control, and talks to
// it over TLS on loopback from a separate process.
class ApiPeersTest : public testsupport::RuntimeTest {
 protected:
  void SetUp() override {
    // The fake is filled in before the server thread exists. This key gives the redaction test
    // something that could leak, and the status below is what the Node status test reads back.
    fake_->tunnel.EndUserConfig.WireguardPrivateKey = kPrivateKey;
    fake_->tunnel.ServiceTunnelID = "st-e2e";
    fake_->status = {.Status = "Configured", .ServiceTunnelID = "st-e2e"};
    // Port "0" lets the system choose a free port; the clients use the one waitListening reports.
    // The signing key is the same constant that the clients sign with.
    auto s = service::NewServer(fake_, "0", "e2e", {.signingKey = service::SigningKey(kKey), .runtime = rt});
    ASSERT_TRUE(s) << s.error().text();
    srv_ = *s;
    thread_ = std::thread([this] { (void)service::serverStart(*srv_); });
    auto p = srv_->waitListening();
    ASSERT_TRUE(p) << p.error().text();
    port_ = std::to_string(*p);
  }
  // This also runs when an ASSERT ended SetUp early, so the server may be null and the thread not
  // started. The stop has to come before the join, or the join would wait on a server that is
  // still serving.
  void TearDown() override {
    if (srv_) srv_->stop();
    if (thread_.joinable()) thread_.join();
  }

  // The defaults form a valid signed GET, so a test names only what it changes. Designated
  // initializers must follow the declaration order, so moving a field here breaks the callers.
  struct CurlCall {
    std::string algorithm = "hmac-sha256";
    std::string method = "GET";
    std::string path = "/tun/testme";
    std::string mode = "signature";
    std::string headers = "(request-target) host date";
    std::string extra{};
    std::string sentDate{};
    std::string body{};
  };
  // The order of the arguments must match the positional assignments at the top of kCurlScript.
  // The path for the response body travels in the environment instead, and the script prints that
  // file before it ends, while the directory still exists.
  Reply curl(const CurlCall& c) {
    testsupport::TempDir dir;
    ::setenv("TMPDIR_BODY", (dir.path() / "body").c_str(), 1);
    auto r = runScript(kCurlScript, {port_, kKey, c.algorithm, c.method, c.path, c.mode, c.headers, c.extra,
                                     c.sentDate, c.body});
    // An HTTP refusal still exits 0, because curl is not told to fail on error codes. A nonzero
    // exit means that signing or the transfer failed; set -e then ends the script before it prints
    // STATUS.
    EXPECT_EQ(r.exit, 0) << r.out;
    return parseReply(r);
  }

  // A body that does not decode is recorded as a failure and yields an empty envelope, so the
  // caller's remaining checks still run.
  static service::JsonErrResponse envelope(const Reply& r) {
    auto e = base::json::decode<service::JsonErrResponse>(r.body);
    EXPECT_TRUE(e) << r.body;
    return e ? *e : service::JsonErrResponse{};
  }

  // Shared with the server, so a test can set a result before its request and inspect the recorded
  // calls afterwards.
  std::shared_ptr<testsupport::FakeTunnelControl> fake_ = std::make_shared<testsupport::FakeTunnelControl>();
  service::ServerPtr srv_;
  std::thread thread_;
  std::string port_;
};

TEST_F(ApiPeersTest, CurlWithOpensslMacsIsAccepted) {
  for (const std::string alg : {"hmac-sha256", "hmac-sha1"})
    for (const std::string mode : {"signature", "authorization"}) {
      auto r = curl({.algorithm = alg, .mode = mode});
      EXPECT_EQ(r.status, 200) << alg << " " << mode << ": " << r.body;
      EXPECT_EQ(r.body, "corvelwgs v1.0.0") << alg << " " << mode;
    }
}

// In the first case the MAC covers the current date while the Date header says 2001. In the second
// the MAC is correct, but date is missing from the signed list. The last is correctly signed with
// SHA-512 and is refused for the algorithm's name alone.
TEST_F(ApiPeersTest, CurlRefusals) {
  struct Case {
    std::string name;
    CurlCall call;
    int status;
    std::string description;
  } cases[] = {
      {"tampered date", {.sentDate = "Mon, 01 Jan 2001 00:00:00 GMT"}, 403, service::kSignatureNotVerified},
      {"date not signed", {.headers = "(request-target) host"}, 403, service::kSignatureNotVerified},
      {"unknown parameter", {.extra = ",nonce=\"42\""}, 400, "Unexpected key in signature 'nonce'"},
      {"unknown algorithm", {.algorithm = "hmac-sha512"}, 400, "Unknown Algorithm"},
  };
  for (const auto& c : cases) {
    auto r = curl(c.call);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    auto e = envelope(r);
    EXPECT_EQ(e.ErrorCode, service::ErrCodeRequestRefused) << c.name;
    EXPECT_EQ(e.ErrorDescription, c.description) << c.name;
  }
}

TEST_F(ApiPeersTest, CurlUnsignedGets400) {
  testsupport::TempDir dir;
  auto r = runScript("curl -sk --http1.1 -o \"$2\" -w 'STATUS=%{http_code}\\n' https://127.0.0.1:$1/tun/testme; cat \"$2\"",
                     {port_, (dir.path() / "body").string()});
  // The script does not use set -e, so a failed curl is noticed through the status: there is then
  // no 400 to parse.
  auto reply = parseReply(r);
  EXPECT_EQ(reply.status, 400) << r.out;
  EXPECT_EQ(envelope(reply).ErrorDescription, "No Signature header found in request");
}

// A body over the limit gets its 413 every time, whether curl waits for
// "100 Continue" or sends the body at once: the server answers, ends its
// side and drains, so no reset overtakes the answer.
TEST_F(ApiPeersTest, CurlSeesA413ForEveryOversizedBody) {
  testsupport::TempDir dir;
  const auto body = dir.path() / "body.bin";
  {
    std::ofstream out(body, std::ios::binary);
    const std::string mb(1000 * 1000, 'x');
    // 40 blocks of 1,000,000 bytes make 40 MB, far too much for a command-line argument, so curl
    // reads the body from the file.
    for (int i = 0; i < 40; ++i) out << mb;
  }
  for (const std::string expect : {"default", "none"}) {
    // An empty 'Expect:' makes curl drop the header it would add for a large body. The requests
    // are unsigned, yet 413 is expected and not the 400 for a missing signature, so the size has
    // to be refused first.
    auto r = runScript(R"SH(
extra=(); [ "$3" = none ] && extra=(-H 'Expect:')
for i in $(seq 20); do
  curl -sk --http1.1 -o /dev/null -w '%{http_code}\n' "${extra[@]}" -X POST \
    -H 'Content-Type: application/json' --data-binary @"$2" "https://127.0.0.1:$1/tun/config" || echo "curl failed: $?"
done)SH",
                       {port_, body.string(), expect});
    // The whole output must be exactly 20 lines of 413; a single failed transfer adds a "curl
    // failed" line and breaks the match.
    EXPECT_EQ(r.out, [] {
      std::string all;
      for (int i = 0; i < 20; ++i) all += "413\n";
      return all;
    }()) << "Expect " << expect;
  }
  EXPECT_TRUE(fake_->setupCalls().empty());
}

// The script signs the method in lower case, here "(request-target): put /tun/config", while curl
// sends PUT.
TEST_F(ApiPeersTest, CurlPutConfigGets405) {
  auto r = curl({.method = "PUT", .path = "/tun/config", .body = "{}"});
  EXPECT_EQ(r.status, 405);
  auto e = envelope(r);
  EXPECT_EQ(e.ErrorCode, service::ErrCodeRequestRefused);
  EXPECT_EQ(e.ErrorDescription, "got unsupported request method:PUT");
}

TEST_F(ApiPeersTest, CurlGetConfigNeverShowsThePrivateKey) {
  auto r = curl({.path = "/tun/config"});
  EXPECT_EQ(r.status, 200);
  // Searches the raw text before decoding, so the key would be found in any field, including ones
  // the decoded type does not have.
  EXPECT_EQ(r.body.find(kPrivateKey), std::string::npos) << r.body;
  auto cfg = base::json::decode<service::EndUserServiceTunnelConfig>(r.body);
  ASSERT_TRUE(cfg) << r.body;
  EXPECT_EQ(cfg->EndUserConfig.WireguardPrivateKey, "[Redacted]");
  EXPECT_EQ(cfg->ServiceTunnelID, "st-e2e");
}

TEST_F(ApiPeersTest, CurlPostConfigReachesTheManager) {
  fake_->setupResult.Data = base::json::Json::array({"198.51.100.4:51820"});
  auto r = curl({.method = "POST", .path = "/tun/config", .headers = "(request-target) host date content-type",
                 .body = R"({"service_tunnel_id":"st-new","enduser_config":{"local_ip_address":"10.9.0.2"}})"});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"request_id":"","error_code":0,"error_description":"","data":["198.51.100.4:51820"]})");
  auto calls = fake_->setupCalls();
  // Has to be fatal, since calls[0] below needs an element.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].ServiceTunnelID, "st-new");
}

// ---- Node's http-signature -------------------------------------------------

const char* kNodeScript = R"JS(
const https = require('https');
const httpSignature = require(process.env.HS_MODULE);
const [port, key, alg, method, path, mode, headerList, body] = process.argv.slice(2);
const req = https.request({host: '127.0.0.1', port, method, path, rejectUnauthorized: false,
                           headers: {'Content-Type': 'application/json'}}, (res) => {
  let data = '';
  res.on('data', (c) => { data += c; });
  res.on('end', () => { process.stdout.write('STATUS=' + res.statusCode + '\n' + data); });
});
req.on('error', (e) => { console.error('request failed: ' + e); process.exit(2); });
const opts = {keyId: 'corvel-app', key, algorithm: alg};
if (headerList) opts.headers = headerList.split(' ');
if (mode === 'signature') opts.authorizationHeaderName = 'Signature';
httpSignature.sign(req, opts);
if (body) req.write(body);
req.end();
)JS";

// The peer is the version tests/support/npm pins, installed there by
// scripts/install-deps.
class NodeHttpSignatureTest : public ApiPeersTest {
 protected:
  static std::filesystem::path module() {
    return std::filesystem::path(CORVEL_SOURCE_DIR) / "tests/support/npm/node_modules/http-signature";
  }
  // Both requirements are checked before the base SetUp, so a skipped test starts no server.
  void SetUp() override {
    if (runScript("command -v node", {}).exit != 0) SKIP_UNPROVIDED("node is not installed");
    if (!std::filesystem::exists(module() / "package.json"))
      SKIP_UNPROVIDED("http-signature is not installed: run scripts/install-deps");
    ApiPeersTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be checked
    // here.
    if (HasFatalFailure()) return;
    std::ofstream(scripts_.path() / "sign.js") << kNodeScript;
  }

  Reply node(const std::string& alg, const std::string& method, const std::string& path, const std::string& mode,
             const std::string& headers = "(request-target) host date", const std::string& body = "",
             const std::string& key = kKey) {
    ::setenv("HS_MODULE", module().c_str(), 1);
    // bash passes everything after the script path on, and Node sees it from argv index 2, where
    // slice(2) begins. With exec the exit status is Node's own, 2 when the request fails.
    auto out = runScript("exec node \"$1\" \"${@:2}\"",
                         {(scripts_.path() / "sign.js").string(), port_, key, alg, method, path, mode, headers, body});
    EXPECT_EQ(out.exit, 0) << out.out;
    return parseReply(out);
  }

  testsupport::TempDir scripts_;
};

TEST_F(NodeHttpSignatureTest, SignedRequestsAreAccepted) {
  for (const std::string alg : {"hmac-sha256", "hmac-sha1"})
    for (const std::string mode : {"signature", "authorization"}) {
      auto r = node(alg, "GET", "/tun/tunnelstatus", mode);
      EXPECT_EQ(r.status, 200) << alg << " " << mode << ": " << r.body;
      EXPECT_EQ(r.body, "{\"status\":\"Configured\",\"service_tunnel_id\":\"st-e2e\"}\n") << alg << " " << mode;
    }
}

// The empty list is falsy in the script, so opts.headers stays unset. A signed date alone is
// enough here, whereas a list without date is refused in the next test.
TEST_F(NodeHttpSignatureTest, DefaultHeaderListIsAccepted) {
  // Without a headers option the package signs the Date header alone and
  // sends no headers parameter.
  auto r = node("hmac-sha256", "POST", "/tun/delete", "authorization", "");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(fake_->deleteCalls(), 1);
}

TEST_F(NodeHttpSignatureTest, PostWithBodyAndRefusals) {
  auto ok = node("hmac-sha256", "POST", "/tun/continuousping", "signature", "(request-target) host date content-type",
                 R"({"interval":12})");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "{\"interval\":12}\n");

  auto noDate = node("hmac-sha1", "GET", "/tun/testme", "signature", "(request-target) host");
  EXPECT_EQ(noDate.status, 403) << noDate.body;
  // This key has 18 characters like the real one, so only the MAC differs.
  auto wrongKey = node("hmac-sha256", "GET", "/tun/testme", "authorization", "(request-target) host date",
                       "", "another-key-123456");
  EXPECT_EQ(wrongKey.status, 403) << wrongKey.body;
  auto put = node("hmac-sha256", "PUT", "/tun/config", "signature", "(request-target) host date", "{}");
  EXPECT_EQ(put.status, 405) << put.body;
  EXPECT_NE(put.body.find("got unsupported request method:PUT"), std::string::npos) << put.body;
}

}  // namespace

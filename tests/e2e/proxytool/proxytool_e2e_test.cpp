// corvelproxy against real peers: OpenSSH through mode 2, stunnel as the
// access tier (TLS demanding the client certificate), tinyproxy as a
// CONNECT proxy behind the access tier or as an HTTPS proxy, curl as a
// CONNECT client, and small loopback servers playing the desktop
// application and the destinations.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/proxytool_peers.h"
#include "support/requirements.h"
#include "support/subprocess.h"
#include "support/tempdir.h"

namespace ts = testsupport;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Sends real traffic through corvelproxy in its different modes and checks both the bytes that
// arrive and the logs of the programs on the way. The fixture prepares a logged-in user and has
// helpers that start a TLS access tier, a TLS front, a CONNECT proxy and a listening corvelproxy.
// A test builds its chain from the far end: destination first, then the hops towards the client,
// because each hop's configuration needs the port of the next. Handles are kept in local variables
// for the length of the test. Programs that are not installed are handled by REQUIRE_PROGRAMS
// before a chain is built.
#define REQUIRE_PROGRAMS(...)                                                                \
  do {                                                                                       \
    for (const char* p : {__VA_ARGS__})                                                      \
      if (ts::findProgram(p).empty()) SKIP_UNPROVIDED(std::string(p) + " is not installed"); \
  } while (0)

std::string proxyBin() { return ts::binDir() + "/corvelproxy"; }

// A user with a login: HOME, configuration folder with the certificate
// files, the desktop application's login endpoint, and the test PKI.
class ProxyE2E : public ::testing::Test {
 protected:
  // The order matters: the configuration folder has to exist before installLogin writes the
  // certificate files into it, and env needs the port of login_.
  void SetUp() override {
    if (::access(proxyBin().c_str(), X_OK) != 0) GTEST_SKIP() << "corvelproxy not built";
    REQUIRE_PROGRAMS("openssl", "stunnel");
    home_ = dir_.path() / "home";
    fs::create_directories(home_);
    configHome_ = dir_.path() / "config";
    fs::create_directories(configHome_ / "corvelapp");
    auto pki = ts::TestPki::make(dir_.path());
    ASSERT_TRUE(pki) << "openssl failed to make certificates";
    pki_ = *pki;
    pki_.installLogin(configHome_ / "corvelapp");
    login_ = std::make_unique<ts::HttpStub>([](const std::string&) { return std::pair{200, std::string("ok")}; });
  }

  std::map<std::string, std::string> env() const {
    return {{"HOME", home_.string()},
            {"XDG_CONFIG_HOME", configHome_.string()},
            {"CORVEL_APP_LOGIN_PORT", std::to_string(login_->port())}};
  }
  // Writes the same variables as a command prefix, "env NAME=value ...", for places that take a
  // command line as text: ssh's ProxyCommand and `bash -c`. Values are not quoted, so the
  // temporary paths must hold no spaces or shell characters.
  std::string envPrefix() const {
    std::string s = "env";
    for (const auto& [k, v] : env()) s += " " + k + "=" + v;
    return s;
  }
  fs::path logDir() const { return home_ / "AppData/Roaming/corvelapp/logs/corvelproxy"; }
  std::string log(const std::string& name) const { return ts::readFile(logDir() / name); }

  // stunnel as access tier in front of 127.0.0.1:backendPort.
  std::unique_ptr<ts::Daemon> startTier(uint16_t port, uint16_t backendPort, const std::string& name = "tier") {
    // The folder is named after the tier, so a test that starts two has to give them different
    // names or the second overwrites the first one's configuration.
    fs::path d = dir_.path() / name;
    fs::create_directories(d);
    ts::writeText(d / "stunnel.conf", ts::stunnelServerConfig(pki_, port, backendPort));
    auto dm = std::make_unique<ts::Daemon>(ts::findProgram("stunnel"), std::vector<std::string>{(d / "stunnel.conf").string()}, d);
    // A tier that does not come up is recorded as a failure, but the handle is still returned, so
    // the test goes on and later checks may fail as a consequence.
    EXPECT_TRUE(ts::waitForPort(port)) << dm->output();
    return dm;
  }

  // TLS front without client certificates (an HTTPS proxy's TLS side).
  std::unique_ptr<ts::Daemon> startTlsFront(uint16_t port, uint16_t backendPort) {
    fs::path d = dir_.path() / "front";
    fs::create_directories(d);
    // `foreground = yes` keeps stunnel as the direct child, and the empty `pid` turns its pid file
    // off. No client verification is configured, unlike in startTier.
    ts::writeText(d / "stunnel.conf", "foreground = yes\npid =\n[front]\naccept = 127.0.0.1:" + std::to_string(port) +
                                          "\nconnect = 127.0.0.1:" + std::to_string(backendPort) +
                                          "\ncert = " + pki_.serverCert + "\nkey = " + pki_.serverKey + "\n");
    auto dm = std::make_unique<ts::Daemon>(ts::findProgram("stunnel"), std::vector<std::string>{(d / "stunnel.conf").string()}, d);
    EXPECT_TRUE(ts::waitForPort(port)) << dm->output();
    return dm;
  }

  std::unique_ptr<ts::Daemon> startTinyproxy(uint16_t port, const std::string& name = "tinyproxy") {
    fs::path d = dir_.path() / name;
    fs::create_directories(d);
    // The log goes to a file in the instance's own folder, where tinyproxyLog finds it under the
    // same name. Tests read it to prove that a connection took this hop.
    ts::writeText(d / "tinyproxy.conf", "Port " + std::to_string(port) +
                                            "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\nLogLevel Info\n"
                                            "LogFile \"" + (d / "tinyproxy.log").string() + "\"\nMaxClients 50\n");
    // `-d` keeps tinyproxy in the foreground, so the process that was started is the one that
    // serves.
    auto dm = std::make_unique<ts::Daemon>(ts::findProgram("tinyproxy"),
                                           std::vector<std::string>{"-d", "-c", (d / "tinyproxy.conf").string()}, d);
    EXPECT_TRUE(ts::waitForPort(port)) << dm->output();
    return dm;
  }
  std::string tinyproxyLog(const std::string& name = "tinyproxy") const {
    return ts::readFile(dir_.path() / name / "tinyproxy.log");
  }

  // A listener mode of corvelproxy, ready to accept.
  std::unique_ptr<ts::Child> startListener(const std::vector<std::string>& args) {
    auto c = std::make_unique<ts::Child>(proxyBin(), args, env());
    // The result of the wait is dropped on purpose: the next line repeats the check so that a
    // failure prints the child's standard error.
    ts::eventually([&] { return c->stdoutText().find("Ready. Listening for connections.") != std::string::npos; }, 15s);
    EXPECT_NE(c->stdoutText().find("Ready. Listening for connections."), std::string::npos) << c->stderrText();
    return c;
  }

  // Sends `data`, half-closes, and returns everything that came back.
  static std::string echoThrough(uint16_t port, const std::string& data) {
    int fd = ts::connectLoopback(port);
    // The marker keeps a refused connection apart from one that was accepted and then closed
    // without data, which returns an empty string.
    if (fd < 0) return "<connect failed>";
    ts::sendAll(fd, data);
    ::shutdown(fd, SHUT_WR);
    // Reads until the other side closes, so a peer that never ends its direction would hold the
    // caller here. The half-close before it tells the echo server that the input is complete.
    std::string back = ts::recvAll(fd);
    ::close(fd);
    return back;
  }

  static std::string pattern(size_t n) {
    std::string s(n, '\0');
    // The i / 13 term shifts the sequence so that it does not repeat after 26 bytes: position 0
    // gives 'a' and position 26 gives (182 + 2) % 26 = 2, a 'c'. Lost or swapped blocks are
    // therefore likely to show in a comparison.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
    return s;
  }

  // Declared first and so destroyed last among the members; the daemons a test holds in local
  // variables are gone before the folder is removed.
  ts::TempDir dir_;
  fs::path home_, configHome_;
  ts::TestPki pki_;
  std::unique_ptr<ts::HttpStub> login_;
};

TEST_F(ProxyE2E, OpenSshThroughSshProxyModeAndAccessTier) {
  REQUIRE_PROGRAMS("sshd", "ssh", "ssh-keygen");
  fs::path d = dir_.path() / "sshd";
  fs::create_directories(d);
  // Both keys are made for this one run: the first identifies the server, the second logs the
  // client in.
  ASSERT_EQ(ts::runCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (d / "hostkey").string()}), 0);
  ASSERT_EQ(ts::runCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (d / "userkey").string()}), 0);
  // The client's public key becomes the server's whole list of accepted keys.
  fs::copy_file(d / "userkey.pub", d / "authorized_keys");
  ::chmod((d / "authorized_keys").c_str(), 0600);
  // The privilege separation folder the package normally creates.
  fs::create_directories("/run/sshd");
  uint16_t sshdPort = ts::freePort();
  // StrictModes is off because sshd would otherwise check owner and mode of the key file and the
  // folders above it, which here lie in a temporary directory.
  ts::writeText(d / "sshd_config", "Port " + std::to_string(sshdPort) + "\nListenAddress 127.0.0.1\nHostKey " +
                                       (d / "hostkey").string() + "\nAuthorizedKeysFile " +
                                       (d / "authorized_keys").string() +
                                       "\nPidFile none\nStrictModes no\nUsePAM no\nPermitRootLogin yes\n"
                                       "PasswordAuthentication no\nKbdInteractiveAuthentication no\n");
  // `-D` keeps sshd from detaching and `-e` sends its log to standard error, so its messages can
  // be shown when the login fails.
  ts::Daemon sshd(ts::findProgram("sshd"), {"-D", "-e", "-f", (d / "sshd_config").string()}, d);
  ASSERT_TRUE(ts::waitForPort(sshdPort)) << sshd.output();
  uint16_t tierPort = ts::freePort();
  auto tier = startTier(tierPort, sshdPort);

  // The process id makes the token particular to this run, so finding it in the output shows that
  // the remote command ran.
  const std::string token = "corvel-ssh-" + std::to_string(::getpid());
  std::string out;
  // ssh itself opens no connection: ProxyCommand supplies the transport and goes to the access
  // tier, which forwards to sshd. `-F /dev/null` keeps the user's own settings out, and BatchMode
  // turns a password question into a failure instead of a hang.
  int rc = ts::runCommand({"ssh", "-F", "/dev/null", "-i", (d / "userkey").string(), "-o", "BatchMode=yes", "-o",
                           "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                           "ProxyCommand=" + envPrefix() + " " + proxyBin() + " 127.0.0.1 " + std::to_string(tierPort),
                           "-p", std::to_string(sshdPort), "root@127.0.0.1", "echo " + token + "; echo done"},
                          &out, 60s);
  EXPECT_EQ(rc, 0) << out << "\nsshd:\n" << sshd.output() << "\ntier:\n" << tier->output();
  EXPECT_NE(out.find(token), std::string::npos) << out;
  // The SSH client ends its proxy command when the session is over, so
  // the access tier's view is the one to check.
  EXPECT_NE(tier->output().find("Certificate accepted at depth=0: CN=user@example.com"), std::string::npos)
      << tier->output();
  EXPECT_NE(log("proxy.log").find("Mode is: SSH Proxy"), std::string::npos) << log("proxy.log");
}

TEST_F(ProxyE2E, TcpListenerCarriesTwoConcurrentSessionsWithHalfClose) {
  auto echo = ts::startEchoServer();
  uint16_t tierPort = ts::freePort();
  auto tier = startTier(tierPort, echo->port());
  uint16_t listenPort = ts::freePort();
  auto proxy = startListener({"-l", std::to_string(listenPort), "127.0.0.1", std::to_string(tierPort)});

  // The shorter text starts like the longer one, so its length of 70006 bytes and the ending
  // "second" are what tell the two sessions apart if their data were mixed.
  const std::string a = pattern(300000), b = pattern(70000) + "second";
  std::string gotA, gotB;
  // Each thread writes its own string, and the strings are read only after both joins, so no lock
  // is needed.
  std::thread ta([&] { gotA = echoThrough(listenPort, a); });
  std::thread tb([&] { gotB = echoThrough(listenPort, b); });
  ta.join();
  tb.join();
  EXPECT_EQ(gotA.size(), a.size());
  // Compared inside EXPECT_TRUE so that a failure does not print 300000 bytes.
  EXPECT_TRUE(gotA == a);
  EXPECT_TRUE(gotB == b);
  // Both sessions end in the log (bounded wait: the log is written by a
  // background writer).
  std::string text;
  ts::eventually(
      [&] {
        text = log("proxy-port-" + std::to_string(listenPort) + ".log");
        size_t first = text.find("Finished proxying the session");
        // Two separate matches are needed, one for each session. The npos test has to come first,
        // because npos + 1 wraps to 0 and the search would start over from the beginning.
        return first != std::string::npos && text.find("Finished proxying the session", first + 1) != std::string::npos;
      },
      5s);
  size_t first = text.find("Finished proxying the session");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find("Finished proxying the session", first + 1), std::string::npos) << text;
  EXPECT_NE(text.find("Mode is: TCP Proxy"), std::string::npos);
}

TEST_F(ProxyE2E, TcpListenerDropsClientsWhileLoggedOutAndPromptsLogin) {
  auto echo = ts::startEchoServer();
  uint16_t tierPort = ts::freePort();
  auto tier = startTier(tierPort, echo->port());
  uint16_t listenPort = ts::freePort();
  // Started while the login is still valid, so the listener opens normally and the removal below
  // affects connections alone.
  auto proxy = startListener({"-l", std::to_string(listenPort), "127.0.0.1", std::to_string(tierPort)});
  // Logging out after start: the per-connection check catches it.
  fs::remove(configHome_ / "corvelapp" / "login-cert.pem");
  // An empty answer means the client was accepted and then dropped; a closed listener would have
  // given "<connect failed>".
  EXPECT_EQ(echoThrough(listenPort, "hello"), "");
  // Polled because the prompt may reach the stub after the client has already been dropped.
  const bool prompted = ts::eventually([&] { return login_->hasHead("GET /login_for_proxy HTTP/1.1"); }, 5s);
  EXPECT_TRUE(prompted);
  EXPECT_TRUE(proxy->stderrText().find("User is not logged in: ") != std::string::npos) << proxy->stderrText();
  // The listener keeps going once the user is back.
  pki_.installLogin(configHome_ / "corvelapp");
  // The same process serves again without a restart, so the certificate files are read anew for a
  // connection and not just at the start.
  EXPECT_EQ(echoThrough(listenPort, "hello again"), "hello again");
}

TEST_F(ProxyE2E, SshConnectModeThroughTinyproxyBehindAccessTier) {
  REQUIRE_PROGRAMS("tinyproxy", "bash");
  const std::string data = pattern(200000);
  // The back end of mode 5 cannot be half-closed, so the destination is the
  // one to end the session: it closes once it has echoed everything.
  auto echo = std::make_unique<ts::ThreadServer>([n = data.size()](int c) {
    // Waits for the full count instead of the end of the stream, since no end is passed on in this
    // mode. The length is captured by value for use on the server's thread.
    std::string got = ts::recvN(c, n);
    ts::sendAll(c, got);
    ::shutdown(c, SHUT_WR);
  });
  uint16_t tpPort = ts::freePort();
  auto tp = startTinyproxy(tpPort);
  uint16_t tierPort = ts::freePort();
  // The chain is corvelproxy, access tier, tinyproxy, echo server. The first address pair on the
  // command line names the tier and the second the destination tinyproxy is asked to reach.
  auto tier = startTier(tierPort, tpPort);
  ts::writeText(dir_.path() / "in.bin", data);
  std::string out;
  // The shell redirects both streams to files, so the payload can be compared byte for byte, apart
  // from any messages captured in out.
  int rc = ts::runCommand({"bash", "-c",
                           envPrefix() + " " + proxyBin() + " -d 127.0.0.1 " + std::to_string(tierPort) +
                               " 127.0.0.1 " + std::to_string(echo->port()) + " < " + (dir_.path() / "in.bin").string() +
                               " > " + (dir_.path() / "out.bin").string()},
                          &out, 60s);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_TRUE(ts::readFile(dir_.path() / "out.bin") == data) << ts::readFile(dir_.path() / "out.bin").size();
  EXPECT_NE(tinyproxyLog().find("CONNECT"), std::string::npos) << tinyproxyLog();
  std::string text = log("proxy.log");
  EXPECT_NE(text.find("response status code was 200 as expected"), std::string::npos) << text;
  EXPECT_NE(text.find("Mode is: SSH CONNECT Proxy Daisy Chain"), std::string::npos);
}

// The end of standard input is not passed on in mode 5: a CONNECT proxy
// behind the access tier (tinyproxy here) ends the whole tunnel when its
// client's side ends, which would cut off an answer that comes later.
TEST_F(ProxyE2E, SshConnectModeStillDeliversAnAnswerThatComesAfterTheInputEnded) {
  REQUIRE_PROGRAMS("tinyproxy", "bash");
  const std::string request = pattern(50000);
  // Atomic because the server's thread sets it and the test's thread reads it.
  std::atomic<bool> sawEndBeforeAnswer{false};
  auto dest = std::make_unique<ts::ThreadServer>([&, n = request.size()](int c) {
    std::string got = ts::recvN(c, n);
    // Give the end of the input time to travel, then look for it.
    std::this_thread::sleep_for(700ms);
    char b;
    // A non-blocking recv returns 0 only when the peer has ended its side. An open connection with
    // nothing to read gives -1 and leaves the flag unset.
    if (::recv(c, &b, 1, MSG_DONTWAIT) == 0) sawEndBeforeAnswer = true;
    ts::sendAll(c, "answer to " + std::to_string(got.size()) + " bytes");
    ::shutdown(c, SHUT_WR);
  });
  uint16_t tpPort = ts::freePort();
  auto tp = startTinyproxy(tpPort);
  uint16_t tierPort = ts::freePort();
  auto tier = startTier(tierPort, tpPort);
  ts::writeText(dir_.path() / "in.bin", request);
  std::string out;
  int rc = ts::runCommand({"bash", "-c",
                           envPrefix() + " " + proxyBin() + " -d 127.0.0.1 " + std::to_string(tierPort) +
                               " 127.0.0.1 " + std::to_string(dest->port()) + " < " + (dir_.path() / "in.bin").string() +
                               " > " + (dir_.path() / "out.bin").string()},
                          &out, 60s);
  EXPECT_EQ(rc, 0) << out;
  // The count in the text proves that the whole input arrived before the answer was sent.
  EXPECT_EQ(ts::readFile(dir_.path() / "out.bin"), "answer to 50000 bytes");
  EXPECT_FALSE(sawEndBeforeAnswer);
}

TEST_F(ProxyE2E, CurlThroughBastionModeReachesTheBastionWhateverTheTarget) {
  REQUIRE_PROGRAMS("curl");
  ts::HttpStub web([](const std::string&) { return std::pair{200, std::string("bastion-web")}; });
  uint16_t tierPort = ts::freePort();
  auto tier = startTier(tierPort, web.port());
  uint16_t listenPort = ts::freePort();
  auto proxy = startListener({"-c", "-l", std::to_string(listenPort), "127.0.0.1", std::to_string(tierPort)});
  std::string out;
  // `-p` makes curl open a tunnel with CONNECT even for a plain http address. The name db1 does
  // not need to resolve, because the proxy replaces the target with the access tier.
  int rc = ts::runCommand({"curl", "-sS", "--max-time", "20", "-p", "--proxy",
                           "http://127.0.0.1:" + std::to_string(listenPort), "http://db1:5432/x"},
                          &out, 30s);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "bastion-web");
  ASSERT_EQ(web.heads().size(), 1u);
  // The path without a host shows that the request travelled inside the tunnel and was not sent to
  // a proxy in the absolute form.
  EXPECT_TRUE(web.heads()[0].starts_with("GET /x HTTP/1.1")) << web.heads()[0];
  std::string text;
  ts::eventually(
      [&] {
        // The log is read again on each try, as the closing line may be written after curl has
        // already returned.
        text = log("proxy-port-" + std::to_string(listenPort) + ".log");
        return text.find("all done") != std::string::npos;
      },
      2500ms);
  EXPECT_NE(text.find("[cid-1] overwriting CONNECT from db1:5432 to 127.0.0.1:" + std::to_string(tierPort)),
            std::string::npos)
      << text;
  // A plain request is refused.
  rc = ts::runCommand({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10", "--proxy",
                       "http://127.0.0.1:" + std::to_string(listenPort), "http://example.invalid/"},
                      &out, 20s);
  // Without `-p` curl sends an ordinary proxy request instead of CONNECT, which this mode answers
  // with status 405.
  EXPECT_EQ(out, "405");
}

TEST_F(ProxyE2E, CurlThroughDaisyChainChainsListedDomainsAndGoesDirectOtherwise) {
  REQUIRE_PROGRAMS("curl", "tinyproxy");
  // One server is reached by two names, so the route depends on the name alone and both requests
  // end in the same list.
  ts::HttpStub web([](const std::string&) { return std::pair{200, std::string("destination")}; });
  uint16_t tpPort = ts::freePort();
  auto tp = startTinyproxy(tpPort);
  uint16_t tierPort = ts::freePort();
  auto tier = startTier(tierPort, tpPort);
  uint16_t listenPort = ts::freePort();
  // The list holds two patterns, split at the comma; the backslashes make the dots literal. The
  // loopback address matches the first pattern and "localhost" matches neither.
  auto proxy = startListener({"-d", "-l", std::to_string(listenPort), "-i", "127\\.0\\.0\\.1,corp", "127.0.0.1",
                              std::to_string(tierPort)});
  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(listenPort);
  std::string out;
  // Chained: the name matches a pattern.
  int rc = ts::runCommand({"curl", "-sS", "--max-time", "20", "-p", "--proxy", proxyUrl,
                           "http://127.0.0.1:" + std::to_string(web.port()) + "/chained"},
                          &out, 30s);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "destination");
  // Direct: no pattern matches "localhost".
  rc = ts::runCommand({"curl", "-sS", "--max-time", "20", "-p", "--proxy", proxyUrl,
                       "http://localhost:" + std::to_string(web.port()) + "/direct"},
                      &out, 30s);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "destination");
  // Both requests reached the server, so the bodies alone cannot tell the routes apart; the log
  // checks below do that.
  ASSERT_EQ(web.heads().size(), 2u);
  std::string tpLog = tinyproxyLog();
  EXPECT_NE(tpLog.find("127.0.0.1:" + std::to_string(web.port())), std::string::npos) << tpLog;
  std::string text;
  ts::eventually(
      [&] {
        text = log("proxy-port-" + std::to_string(listenPort) + ".log");
        // Connection 2 is started after curl has finished with connection 1, so its closing line
        // is the one to wait for.
        return text.find("[cid-2] all done") != std::string::npos;
      },
      2500ms);
  EXPECT_NE(text.find("[cid-1] send CONNECT request to vantor"), std::string::npos) << text;
  EXPECT_NE(text.find("[cid-2] do connect mode localhost:" + std::to_string(web.port())), std::string::npos) << text;
}

TEST_F(ProxyE2E, HttpsProxyOptionCarriesTheAccessTierDialThroughTinyproxyOverTls) {
  REQUIRE_PROGRAMS("tinyproxy");
  auto echo = ts::startEchoServer();
  uint16_t tierPort = ts::freePort();
  auto tier = startTier(tierPort, echo->port());
  uint16_t tpPort = ts::freePort();
  auto tp = startTinyproxy(tpPort);
  uint16_t frontPort = ts::freePort();
  // The way to the echo server is corvelproxy, TLS front, tinyproxy, access tier. tinyproxy speaks
  // plain HTTP, and the front adds the TLS side that makes it an HTTPS proxy.
  auto front = startTlsFront(frontPort, tpPort);
  uint16_t listenPort = ts::freePort();
  // The proxy's certificate is trusted through the system roots.
  auto e = env();
  e["SSL_CERT_FILE"] = pki_.caCert;
  // Started directly because startListener passes the plain environment, without the extra CA
  // file.
  ts::Child proxy(proxyBin(),
                  {"-p", "https://localhost:" + std::to_string(frontPort), "-l", std::to_string(listenPort),
                   "127.0.0.1", std::to_string(tierPort)},
                  e);
  ASSERT_TRUE(ts::waitForPort(listenPort)) << proxy.stderrText();
  EXPECT_EQ(echoThrough(listenPort, "through https proxy"), "through https proxy");
  // tinyproxy was asked for a tunnel, so the dial to the access tier did not bypass the proxy.
  EXPECT_NE(tinyproxyLog().find("CONNECT"), std::string::npos) << tinyproxyLog();
  std::string text = log("proxy-port-" + std::to_string(listenPort) + ".log");
  EXPECT_NE(text.find("connected to proxy with TLS, address=https://localhost:" + std::to_string(frontPort)),
            std::string::npos)
      << text;
  // --proxy means no question to the desktop application.
  EXPECT_EQ(text.find("error getting system proxy"), std::string::npos) << text;
}

TEST_F(ProxyE2E, SystemProxyLookupNamesAnHttpsProxyAndSkipsLoopbackPlainOnes) {
  REQUIRE_PROGRAMS("tinyproxy");
  auto echo = ts::startEchoServer();
  uint16_t tierPort = ts::freePort();
  auto tier = startTier(tierPort, echo->port());
  uint16_t tpPort = ts::freePort();
  auto tp = startTinyproxy(tpPort);
  uint16_t frontPort = ts::freePort();
  auto front = startTlsFront(frontPort, tpPort);
  // Answers with a list of three choices: a plain proxy on loopback, the TLS front, and a direct
  // connection. The log check at the end expects the front alone to be kept.
  ts::HttpStub app([&](const std::string&) {
    return std::pair{200, "{\"data\":\"PROXY 127.0.0.1:9; HTTPS localhost:" + std::to_string(frontPort) + "; DIRECT\"}"};
  });
  fs::create_directories(home_ / "AppData/Roaming/corvelapp");
  // This file tells corvelproxy which port the desktop application's API listens on. The space and
  // the newline around the number check that it is trimmed before parsing.
  ts::writeText(home_ / "AppData/Roaming/corvelapp/api-server.txt", " " + std::to_string(app.port()) + "\n");
  uint16_t listenPort = ts::freePort();
  auto e = env();
  e["SSL_CERT_FILE"] = pki_.caCert;
  ts::Child proxy(proxyBin(), {"-l", std::to_string(listenPort), "127.0.0.1", std::to_string(tierPort)}, e);
  ASSERT_TRUE(ts::waitForPort(listenPort)) << proxy.stderrText();
  EXPECT_EQ(echoThrough(listenPort, "via system proxy"), "via system proxy");
  auto heads = app.heads();
  ASSERT_FALSE(heads.empty());
  // The address being dialled is passed as a percent-encoded query value, with ':' as %3A and '/'
  // as %2F; it names the access tier, not the echo server behind it.
  EXPECT_TRUE(heads[0].starts_with("GET /api/v1/get-proxy?url=https%3A%2F%2F127.0.0.1%3A" + std::to_string(tierPort) +
                                   " HTTP/1.1"))
      << heads[0];
  std::string text = log("proxy-port-" + std::to_string(listenPort) + ".log");
  EXPECT_NE(text.find("Found proxies: [https://localhost:" + std::to_string(frontPort) + "]"), std::string::npos)
      << text;
}

TEST_F(ProxyE2E, AccessTierRejectingTheCertificateFailsTheSession) {
  // A tier that trusts another CA: the handshake fails inside the pump and
  // the session ends; nothing reaches the backend.
  auto echo = ts::startEchoServer();
  ts::TempDir other;
  auto otherPki = ts::TestPki::make(other.path());
  ASSERT_TRUE(otherPki);
  uint16_t tierPort = ts::freePort();
  fs::path d = dir_.path() / "strict";
  fs::create_directories(d);
  // Written out here because startTier uses pki_. The login files still come from pki_, so the two
  // sides have no CA in common.
  ts::writeText(d / "stunnel.conf", ts::stunnelServerConfig(*otherPki, tierPort, echo->port()));
  ts::Daemon tier(ts::findProgram("stunnel"), {(d / "stunnel.conf").string()}, d);
  ASSERT_TRUE(ts::waitForPort(tierPort));
  std::string out;
  int rc = ts::runCommand({"bash", "-c", "echo hi | " + envPrefix() + " " + proxyBin() + " 127.0.0.1 " +
                                             std::to_string(tierPort)},
                          &out, 30s);
  // A session that fails after the start still exits with 0, so the status says nothing about
  // success. The untouched backend and the error in the log are the evidence.
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(echo->accepted(), 0);
  EXPECT_NE(log("proxy.log").find("PROXY err"), std::string::npos) << log("proxy.log");
}

}  // namespace

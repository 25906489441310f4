// The corvelwgs program as the operating system starts it.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>

#include "support/subprocess.h"
#include "support/tempdir.h"

namespace {

using testsupport::Child;

// The version number that follows this head is not matched, so the usage checks hold for whatever
// version was built.
const std::string kUsageHead = "\nCorvel Wireguard Service version: ";
std::string program() { return testsupport::binDir() + "/corvelwgs"; }

// The root must be the directory given to the child as CORVEL_DATA_ROOT, and the port the one it
// was started with, since the file name carries it.
std::string logOf(const testsupport::TempDir& root, int port) {
  return testsupport::readFile(root.path() /
                               ("ProgramData/Corvel/corvelwgs/corvelwgs-port-" + std::to_string(port) + ".log"));
}

// Rejected flags or values exit with 2, while port 0, a missing port, two interface names and
// --help print the usage and exit with 0. 65536 is one past the largest 16-bit port.
TEST(Cli, UsageAndExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool usage;
    std::string stderrHas;
  } cases[] = {
      {{"--listenport=0"}, 0, true, ""},
      {{"-l", "0", "wg0"}, 0, true, ""},
      {{"wg0", "wg1"}, 0, true, ""},
      {{"--bogus"}, 2, true, "unknown flag: --bogus"},
      {{"-l", "65536"}, 2, true, "invalid argument \"65536\""},
      {{"-l", "abc"}, 2, true, "invalid argument \"abc\""},
      {{"--help"}, 0, true, ""},
  };
  for (const auto& c : cases) {
    testsupport::TempDir root;
    // A fresh data root for each case ties the final check for ProgramData to this run alone.
    Child child(program(), c.args, {{"CORVEL_DATA_ROOT", root.str()}});
    EXPECT_EQ(child.wait(), c.status) << c.args[0];
    std::string err = child.stderrText();
    if (c.usage) {
      EXPECT_NE(err.find(kUsageHead), std::string::npos) << err;
      // The usage repeats the path the program was started by, so the expected text is built from
      // the same program() string.
      EXPECT_NE(err.find("Usage:\n\t[wireguard service] " + program() + " --listenport=<listenport> interface_name\n"),
                std::string::npos)
          << err;
    }
    if (!c.stderrHas.empty()) {
      EXPECT_NE(err.find(c.stderrHas), std::string::npos) << err;
    }
    // Nothing was started: no log file.
    EXPECT_FALSE(std::filesystem::exists(root.path() / "ProgramData")) << c.args[0];
  }
}

// Without CORVEL_SCM the refusal still exits with 0, so only the log tells it from a successful
// run.
TEST(Cli, FromAConsoleItRefusesToRun) {
  testsupport::TempDir root;
  Child child(program(), {"-l", "18201"}, {{"CORVEL_DATA_ROOT", root.str()}});
  ASSERT_EQ(child.wait(), 0);
  std::string path = root.str() + "/ProgramData/Corvel/corvelwgs/corvelwgs-port-18201.log";
  // The whole of stdout is compared, so even a trailing newline would fail here.
  EXPECT_EQ(child.stdoutText(), "log file at " + path);
  std::string log = logOf(root, 18201);
  EXPECT_NE(log.find("] [INFO] (service.StartTunnel:"), std::string::npos) << log;
  EXPECT_NE(log.find("CorvelWGS version:"), std::string::npos);
  EXPECT_NE(log.find(" StartTunnel interface:wg0 port:18201"), std::string::npos) << "default adapter name";
  EXPECT_NE(log.find("] [EROR] (service.StartTunnel:"), std::string::npos);
  EXPECT_NE(log.find("Exiting, please run in windows service mode"), std::string::npos);
  EXPECT_EQ(log.find("StartTunnel as windows service"), std::string::npos);
}

TEST(Cli, UnderTheServiceManagerItRunsAndStopsOnSigterm) {
  testsupport::TempDir root;
  Child child(program(), {"--listenport", "18202", "wgcli"},
              {{"CORVEL_DATA_ROOT", root.str()}, {"CORVEL_SCM", "sim"}});
  // Signals wait for Running, as one sent during start-up could change the sequence of statuses
  // checked below.
  ASSERT_TRUE(child.waitForStderr("status Running (accepts stop shutdown)")) << child.stderrText();
  child.signal(SIGHUP);
  // SIGHUP makes the service report Running again. The pattern spans two consecutive reports, so
  // the one already seen cannot satisfy it.
  ASSERT_TRUE(child.waitForStderr("status Running (accepts stop shutdown)\nscm: service corvelwgs status Running"))
      << child.stderrText();
  child.signal(SIGTERM);
  ASSERT_EQ(child.wait(), 0) << child.stderrText();

  std::string err = child.stderrText();
  std::vector<std::string> order = {"status StartPending", "status Running", "status StopPending",
                                    "status Stopped (accepts none) exit code 0 service-specific 0"};
  size_t at = 0;
  for (const auto& s : order) {
    // Each search resumes at the previous match, which enforces the order and lets the repeated
    // Running report pass.
    at = err.find(s, at);
    ASSERT_NE(at, std::string::npos) << s << "\n" << err;
  }

  std::string log = logOf(root, 18202);
  // Every line in the file format "[%D %T %z] [%L] (%S) %M".
  std::regex line(R"(\[\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [+-]\d{4}\] \[(INFO|WARN|EROR|CRIT)\] \([a-z/]+\.\w+:\d+\) .*)");
  std::istringstream in(log);
  int lines = 0;
  for (std::string l; std::getline(in, l); ++lines) EXPECT_TRUE(std::regex_match(l, line)) << l;
  // An empty log would pass the loop above without a single check.
  EXPECT_GT(lines, 0);
  auto pos = [&](const std::string& s) { return log.find(s); };
  // These come before the order checks because npos is the largest size_t: a missing later message
  // would otherwise compare as coming after.
  ASSERT_NE(pos("StartTunnel as windows service"), std::string::npos) << log;
  ASSERT_NE(pos("Creating WireGuard device"), std::string::npos) << log;
  ASSERT_NE(pos("Cleanup base config done"), std::string::npos) << log;
  EXPECT_LT(pos("StartTunnel as windows service"), pos("Creating WireGuard device"));
  EXPECT_LT(pos("Creating WireGuard device"), pos("Cleanup base config"));

  // The device log is named after the interface, not the port.
  std::string dev = testsupport::readFile(root.path() / "ProgramData/Corvel/corvelwgs/wgcli.log");
  EXPECT_NE(dev.find("(wgcli) WG adapter state: 1"), std::string::npos) << dev;
}

}  // namespace

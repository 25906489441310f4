// The machine's PAC setting across a killed corvelwgs: whatever the killed
// run set is given back at the next start, unless that start sets it again,
// by either method (registry values or the WinHTTP proxy through netsh).
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/sim/sim_host.h"
#include "platform/winmodel/machine_file.h"
#include "service/webfilter/pac.h"
#include "support/proxytool_peers.h"
#include "support/subprocess.h"
#include "support/tempdir.h"
#include "support/url_filter_service.h"

namespace {

using base::json::Json;
using testsupport::Child;
using namespace platform;
using namespace platform::sim;

constexpr std::chrono::seconds kStartLimit{120};

// The user's own proxy settings, there before the service ever ran.
constexpr char kUserPac[] = "http://wpad.corp.example/user.pac";
// pacSettings() compares this as raw text, so a restore that only means the same, with reordered
// fields or other spacing, still fails. AutoconfigUrl is empty here, so a PAC address found in it
// later was put there by the service.
constexpr char kUserAdvProxy[] =
    R"({"Proxy":"proxy.corp.example:3128","ProxyBypass":"<local>","AutoconfigUrl":"","AutoDetect":false})";

std::string program() { return testsupport::binDir() + "/corvelwgs"; }

// byWinHttp picks the method under test by what the simulated PC supports. name becomes the suffix
// of the test's name.
struct PacRestartCase {
  const char* name;
  bool byWinHttp;
  // The killed run's saved configuration stays for the next start (which
  // does not restore URL filtering without DNS filtering), or is gone.
  bool keepSavedConfig;
};

// Sets up the PC with the user's own settings before a service process starts. The machine state
// lives in a file under root, so it outlasts each Child and the tests can read it with no service
// running.
class PacRestart : public ::testing::TestWithParam<PacRestartCase> {
 protected:
  PacRestart() {
    auto m = SimMachine::defaultWindowsHost();
    m.winHttpAdvProxySupported = GetParam().byWinHttp;
    if (GetParam().byWinHttp) {
      m.winHttpAdvProxy = kUserAdvProxy;
      m.winHttpAdvProxyScope = "machine";
    }
    // Keys are stored under the lower-cased full path, while path keeps the spelling given. A key
    // that does not exist yet is created by the lookup.
    auto key = [&](const char* path) -> SimRegKey& {
      const std::string full = SimRegistryTree::fullPath(Hive::LocalMachine, path);
      auto& k = m.registry.keys[base::lower(full)];
      k.path = full;
      return k;
    };
    // The registry PAC is set in the WinHTTP cases too, so a change to it there shows up in the
    // comparison as well.
    key(service::kInternetSettingsKey).values.emplace_back("AutoConfigURL", RegValue(std::string(kUserPac)));
    // The calls for this key and the next are made for their effect alone: the keys exist, with no
    // values.
    key(service::kConnectionsKey);
    key(service::kProxyPolicyKey);
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(base::writeFileAtomic(machineFile(), encodeMachine(m), 0600));
    testsupport::writeReportingToken(root.path(), "tok-restart-1");
  }
  // Each run gets the same root and port, so a second one finds the machine state, saved
  // configuration and log of the first. Port 0 in the DNS proxy's address lets the system choose a
  // free one.
  Child start() {
    return Child(program(), {"-l", std::to_string(port), "wgpac"},
                 {{"CORVEL_DATA_ROOT", root.str()},
                  {"CORVEL_SCM", "sim"},
                  {"CORVEL_API_SIGNING_KEY", apitest::kKey},
                  {"CORVEL_DNS_PROXY_ADDRESS", "127.0.0.1:0"}});
  }
  std::string machineFile() const { return root.str() + "/" + kMachineStateFile; }
  std::string log() const {
    return testsupport::readFile(root.path() /
                                 ("ProgramData/Corvel/corvelwgs/corvelwgs-port-" + std::to_string(port) + ".log"));
  }
  // Every PAC-related setting of the machine.
  Json pacSettings() const {
    auto m = loadMachineFile(machineFile(), SimMachine{});
    // A string never equals the object a readable file gives, so the comparison fails with this
    // text in its output.
    if (!m) return Json("unreadable machine file");
    Json out = Json::object();
    // null stands for no setting at all, which keeps it apart from a setting with empty text.
    out["advproxy"] = m->winHttpAdvProxy ? Json(*m->winHttpAdvProxy) : Json(nullptr);
    for (const char* path : {service::kInternetSettingsKey, service::kConnectionsKey, service::kProxyPolicyKey}) {
      const auto full = SimRegistryTree::fullPath(Hive::LocalMachine, path);
      Json values = Json::object();
      // The type name is part of the compared text, so a value given back with another registry
      // type counts as a difference. A missing key reads like a key without values.
      if (const auto* k = m->registry.find(full))
        for (const auto& [name, v] : k->values) values[name] = regTypeName(v) + " " + regValueText(v);
      out[path] = values;
    }
    return out;
  }

  // Both members are initialised before the constructor's body runs, which already writes below
  // root. The port is chosen once, so both runs share it.
  testsupport::TempDir root;
  uint16_t port = testsupport::freePort();
};

TEST_P(PacRestart, AfterKill9TheMachinesOwnPacSettingsAreBack) {
  const Json before = pacSettings();
  // The URL filter's own listening port, apart from the control API's port.
  const uint16_t listen = testsupport::freePort();
  {
    Child first = start();
    ASSERT_TRUE(first.waitForStderr("status Running", kStartLimit)) << first.stderrText();
    auto [status, body] = testsupport::apiCall(
        port, "POST", "/tun/baseconfig",
        testsupport::urlFilterBaseConfig("127.0.0.1:" + std::to_string(listen), "agent.corvel.test:443"));
    ASSERT_EQ(status, 200) << body << log();
    // Without this check the later comparisons would also pass if the service had changed nothing.
    ASSERT_NE(pacSettings(), before) << "the PAC setting was applied";
    const std::string applied = pacSettings().dump();
    EXPECT_NE(applied.find("http://pac.corvel.test/proxy.pac"), std::string::npos) << applied;
    first.signal(SIGKILL);
    // A child ended by a signal is expected to report 128 plus its number, here 128 + 9 = 137. The
    // wait also makes sure the process is gone before the next one uses the same port and files.
    ASSERT_EQ(first.wait(kStartLimit), 128 + SIGKILL);
  }
  EXPECT_NE(pacSettings(), before) << "the killed run left its setting";
  // With the file gone, the user's settings have to come back without help from the saved
  // configuration.
  if (!GetParam().keepSavedConfig) std::filesystem::remove(root.path() / "ProgramData/Corvel/corvelwgs/cwgsconfig");

  Child second = start();
  ASSERT_TRUE(second.waitForStderr("status Running", kStartLimit)) << second.stderrText();
  // Read once, without polling: the settings must be back by the time Running is reported.
  EXPECT_EQ(pacSettings(), before) << log();
  second.signal(SIGTERM);
  ASSERT_EQ(second.wait(kStartLimit), 0) << second.stderrText();
  // The clean stop must not disturb what the start gave back.
  EXPECT_EQ(pacSettings(), before);
}

// Both methods, each with and without the saved configuration. Test names may hold only letters,
// digits and underscores, so the case names have no spaces.
INSTANTIATE_TEST_SUITE_P(Cases, PacRestart,
                         ::testing::Values(PacRestartCase{"RegistrySavedConfigKept", false, true},
                                           PacRestartCase{"RegistryNoSavedConfig", false, false},
                                           PacRestartCase{"WinHttpSavedConfigKept", true, true},
                                           PacRestartCase{"WinHttpNoSavedConfig", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A suite of its own, so that it runs with its own two cases instead of the four above.
class PacSwitchOff : public PacRestart {};

// Switching URL filtering off through the control API gives the machine
// its own settings back, not an empty PAC setting.
TEST_P(PacSwitchOff, SwitchingOffGivesTheMachinesOwnSettingsBack) {
  const Json before = pacSettings();
  Child svc = start();
  ASSERT_TRUE(svc.waitForStderr("status Running", kStartLimit)) << svc.stderrText();
  const uint16_t listen = testsupport::freePort();
  auto [on, onBody] = testsupport::apiCall(
      port, "POST", "/tun/baseconfig",
      testsupport::urlFilterBaseConfig("127.0.0.1:" + std::to_string(listen), "agent.corvel.test:443"));
  ASSERT_EQ(on, 200) << onBody;
  ASSERT_NE(pacSettings(), before);
  // The empty object names no filtering at all, which switches it off. The settings are compared
  // right after the reply, so they must be back before the request is answered.
  auto [off, offBody] = testsupport::apiCall(port, "POST", "/tun/baseconfig", "{}");
  ASSERT_EQ(off, 200) << offBody;
  EXPECT_EQ(pacSettings(), before) << log();
  svc.signal(SIGTERM);
  ASSERT_EQ(svc.wait(kStartLimit), 0) << svc.stderrText();
}

// keepSavedConfig is not read by this suite; its value here makes no difference.
INSTANTIATE_TEST_SUITE_P(Cases, PacSwitchOff,
                         ::testing::Values(PacRestartCase{"Registry", false, true},
                                           PacRestartCase{"WinHttp", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

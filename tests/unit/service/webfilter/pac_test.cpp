// The machine's PAC setting on a simulated PC: the registry method (keys
// as Windows keeps them) and the WinHTTP method through netsh.
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "platform/sim/sim_host.h"
#include "service/webfilter/pac.h"
#include "support/log_capture.h"
#include "support/mem_registry.h"
#include "support/tempdir.h"

namespace {

using namespace platform;
using namespace platform::sim;
using service::PacConfig;

// 30 counts the bytes without the terminating zero. In hexadecimal it is 1E, the length the record
// must carry.
constexpr char kUrl30[] = "http://127.0.0.1:9090/proxy.pa";  // 30 bytes

// The 85 bytes are 24 of header, 30 of URL and 31 zeros. A URL of another length changes the
// length field and moves the zero tail.
TEST(ConnectionSettingsRecord, HasTheLayoutForA30ByteUrl) {
  ASSERT_EQ(std::string(kUrl30).size(), 30u);
  std::string hex;
  auto rec = service::connectionSettingsRecord(kUrl30, &hex);
  ASSERT_EQ(rec.size(), 85u);
  // Bytes 20 to 23 hold the URL length with the low byte first: 30 is 1E 00 00 00. The URL itself
  // starts at byte 24.
  const std::vector<uint8_t> head = {0x46, 0, 0, 0, 0, 0, 0, 0, 0x0D, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x1E, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(rec.begin(), rec.begin() + 24), head);
  EXPECT_EQ(std::string(rec.begin() + 24, rec.begin() + 54), kUrl30);
  EXPECT_EQ(std::vector<uint8_t>(rec.begin() + 54, rec.end()), std::vector<uint8_t>(31, 0));
  // Upper case for the first twelve bytes, lower case after.
  EXPECT_TRUE(
      hex.starts_with("46000000000000000D000000"
                      "0000000000000000"
                      "1e000000"
                      "68747470"))
      << hex;
}

class PacTest : public ::testing::Test {
 protected:
  PacTest() {
    std::filesystem::create_directories(dir.path() / "ProgramData/Corvel/corvelwgs");
    auto scm = std::make_shared<SimScm>(true, [](const std::string&, const ServiceStatus&) {});
    scm->setHandleSignals(false);
    sim = SimHost::create(std::make_shared<EnvPaths>(dir.str()), scm, SimMachine::defaultWindowsHost());
    host = sim->host();
    // The in-memory registry replaces the host's own before a PacConfig exists, so the tests read
    // the store the code writes to. The member has its initialiser, so it is ready before this
    // body runs.
    host->registry = reg;
    netsh = service::NetshNew(host);
  }
  // Tests that expect registry writes call this first, because enabling fails when the keys are
  // missing. A failed ASSERT here leaves only this helper, not the test that called it.
  void createKeys() {
    for (const char* k : {service::kInternetSettingsKey, service::kConnectionsKey, service::kProxyPolicyKey})
      ASSERT_TRUE(reg->CreateKey(Hive::LocalMachine, k));
  }
  // A missing key, a missing value and a failed read all come back as nullopt, so a false result
  // says only that nothing could be read.
  std::optional<RegValue> value(const char* key, const char* name) {
    auto v = reg->GetValue(Hive::LocalMachine, key, name);
    return v ? std::optional<RegValue>(*v) : std::nullopt;
  }
  // The third argument chooses the method: false for the registry, true for WinHTTP. Each call
  // builds a new object, so a later disable can rely only on what the host holds.
  PacConfig byReg() { return PacConfig(host, netsh, false, service::kPacConfigPath); }
  PacConfig byWinHttp() { return PacConfig(host, netsh, true, service::kPacConfigPath); }

  testsupport::TempDir dir;
  SimHostPtr sim;
  HostPtr host;
  std::shared_ptr<testsupport::MemRegistry> reg = std::make_shared<testsupport::MemRegistry>();
  service::NetshInterfacePtr netsh;
};

TEST_F(PacTest, RegistryEnableWritesAllFourValues) {
  createKeys();
  ASSERT_TRUE(byReg().EnablePAC(kUrl30));
  EXPECT_EQ(value(service::kInternetSettingsKey, "AutoConfigURL"), RegValue(std::string(kUrl30)));
  // Both connection values must hold the same bytes, so one expected record serves for the two.
  RegValue rec = RegBinary{service::connectionSettingsRecord(kUrl30)};
  EXPECT_EQ(value(service::kConnectionsKey, "DefaultConnectionSettings"), rec);
  EXPECT_EQ(value(service::kConnectionsKey, "SavedLegacySettings"), rec);
  // The comparison covers the type as well: four zero bytes stored as binary, not a number with
  // the value 0.
  EXPECT_EQ(value(service::kProxyPolicyKey, "ProxySettingsPerUser"), RegValue(RegBinary{{0, 0, 0, 0}}));
}

TEST_F(PacTest, RegistryEnableNeverCreatesKeys) {
  auto r = byReg().EnablePAC(kUrl30);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("failed to open proxy registry key: ")) << r.error().text();
  EXPECT_FALSE(*reg->KeyExists(Hive::LocalMachine, service::kInternetSettingsKey));
}

TEST_F(PacTest, EmptyUrlFailsBeforeTouchingTheRegistry) {
  createKeys();
  // The keys exist here, so the error can come only from the empty URL and not from a key that
  // fails to open.
  auto r = byReg().EnablePACByReg("");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "PAC URL is empty");
  EXPECT_TRUE(reg->ValueNames(Hive::LocalMachine, service::kInternetSettingsKey)->empty());
}

TEST_F(PacTest, RegistryDisableWithoutUrlStillRemovesTheRest) {
  testsupport::LogCapture logs;
  createKeys();
  ASSERT_TRUE(byReg().EnablePAC(kUrl30));
  // Enabling wrote four values and this takes one away. The disable must log the missing URL,
  // carry on and delete the other three.
  ASSERT_TRUE(reg->DeleteValue(Hive::LocalMachine, service::kInternetSettingsKey, "AutoConfigURL"));
  EXPECT_TRUE(byReg().deleteURLForPAC("7"));
  EXPECT_TRUE(logs.waitFor("auto configuration URL not configured"));
  EXPECT_FALSE(value(service::kConnectionsKey, "DefaultConnectionSettings"));
  EXPECT_FALSE(value(service::kConnectionsKey, "SavedLegacySettings"));
  EXPECT_FALSE(value(service::kProxyPolicyKey, "ProxySettingsPerUser"));
}

// No keys were created, so there is nothing to undo, and that counts as success, unlike enabling,
// which fails in the same state.
TEST_F(PacTest, RegistryDisableOnMissingKeysIsANoop) { EXPECT_TRUE(byReg().DisablePAC()); }

TEST_F(PacTest, WinHttpEnableAndDisableSetTheMachinesAdvancedProxy) {
  ASSERT_TRUE(byWinHttp().EnablePAC(kUrl30));
  auto file = base::readFile(host->paths->resolve(service::kPacConfigPath));
  ASSERT_TRUE(file);
  // The file is compared byte for byte: one space of indent, this order of fields and no newline
  // at the end.
  EXPECT_EQ(*file, "{\n \"Proxy\": \"\",\n \"ProxyBypass\": \"\",\n \"AutoconfigUrl\": \"" + std::string(kUrl30) +
                       "\",\n \"AutoDetect\": false\n}");
  auto state = sim->with([](SimMachine& m) { return std::make_pair(m.winHttpAdvProxy, m.winHttpAdvProxyScope); });
  ASSERT_TRUE(state.first);
  EXPECT_EQ((*base::json::parse(*state.first))["AutoconfigUrl"], kUrl30);
  EXPECT_EQ(state.second, "machine");

  ASSERT_TRUE(byWinHttp().DisablePAC());
  auto after = sim->with([](SimMachine& m) { return m.winHttpAdvProxy; });
  // Disabling here leaves a setting in place with an empty URL; it does not remove the setting.
  // Putting an earlier setting back is tested with the tunnel manager.
  ASSERT_TRUE(after);
  EXPECT_EQ((*base::json::parse(*after))["AutoconfigUrl"], "");
}

TEST_F(PacTest, WinHttpFailureOfNetshIsReturned) {
  // The simulated netsh now lacks the advanced proxy command, so the failure arises while the
  // command runs and its text names that command.
  sim->with([](SimMachine& m) { m.winHttpAdvProxySupported = false; });
  auto r = byWinHttp().EnablePAC(kUrl30);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("failed to configure PAC file, cmd:")) << r.error().text();
}

// A configuration without a URL and no configuration at all both succeed without writing. The same
// configuration with a URL then writes, which shows that the URL made the difference.
TEST_F(PacTest, ConfigurePacOnlyForAnEnabledConfigurationWithUrl) {
  createKeys();
  service::URLFilterDetails cfg{true, "", "127.0.0.1:8080", "agent.test:443"};
  EXPECT_TRUE(byReg().lockedConfigurePAC(cfg));
  EXPECT_FALSE(value(service::kInternetSettingsKey, "AutoConfigURL")) << "no URL: nothing changes";
  EXPECT_TRUE(byReg().lockedConfigurePAC(std::nullopt));
  cfg.URLForPAC = kUrl30;
  EXPECT_TRUE(byReg().lockedConfigurePAC(cfg));
  EXPECT_EQ(value(service::kInternetSettingsKey, "AutoConfigURL"), RegValue(std::string(kUrl30)));
}

}  // namespace

// The saved configuration and the always-on file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/json.h"
#include "service/tunnel/manager.h"
#include "support/tempdir.h"

namespace {

using namespace service;

class PersistTest : public ::testing::Test {
 protected:
  // The directory is made here because some tests write into it with std::ofstream, which creates
  // a file but not its parent directories.
  PersistTest() {
    host = std::make_shared<platform::Host>();
    host->paths = std::make_shared<platform::EnvPaths>(dir.str());
    std::filesystem::create_directories(dir.path() / "ProgramData/Corvel/corvelwgs");
  }
  std::string cfgPath() const { return (dir.path() / "ProgramData/Corvel/corvelwgs/cwgsconfig").string(); }
  std::string alwaysOnPath() const {
    return (dir.path() / "ProgramData/Corvel/corvelwgs/alwayson_tunnel_config").string();
  }
  testsupport::TempDir dir;
  platform::HostPtr host;
};

TEST_F(PersistTest, SavedFileHasEveryKeyInOrderWithOneBlankIndent) {
  // The manager saves its state with every change, here an empty one.
  ManagerDeps deps;
  deps.host = host;
  deps.deviceName = "wg0";
  TunnelManager m(std::move(deps));
  // There is no tunnel to delete. The call is made because it triggers a save, which writes a
  // state that is empty but for the device name.
  m.DeleteTunnels();
  EXPECT_EQ(m.configFilePath(), cfgPath());
  // Compared byte for byte, so key order, the indent and the missing final newline all count.
  // Lists that were never set are written as null, not as [].
  std::string want = R"({
 "bconfig": {
  "is_dnsfilter_enabled": false,
  "external_device_id": "",
  "nameservers": null
 },
 "device_name": "wg0",
 "end_user_service_tunnel_config": {
  "enduser_config": {
   "wireguard_private_key": "",
   "local_ip_address": ""
  },
  "access_tiers": null,
  "service_tunnel_id": "",
  "expires_on": 0
 },
 "host_primary_dns_config": {
  "nameservers": null,
  "search_domains": null,
  "domains": null,
  "iface_id": "",
  "static": false
 },
 "web_tunnel": {
  "enable": false
 },
 "continuous_ping_interval": 0
})";
  EXPECT_EQ(base::readFile(cfgPath()).value(), want);
  struct stat st {};
  ASSERT_EQ(::stat(cfgPath().c_str(), &st), 0);
  // The mask selects the group and other bits: mode 0600 gives 0, while 0640 would leave 040 and
  // fail.
  EXPECT_EQ(st.st_mode & 0077, 0u) << "the file holds the private key: owner only";
}

TEST_F(PersistTest, SaveThenRetrieveRoundTrips) {
  storedConfig sc;
  // A reference, so the edits below land in sc itself, and the later comparison with cfg is a
  // comparison with what was saved.
  auto& cfg = sc.common.EndUserServiceTunnelConfig;
  cfg.ServiceTunnelID = "st-1";
  cfg.EndUserConfig.WireguardPrivateKey = "c2VjcmV0";
  // A list with one default tier, so the round trip covers a list that is present as well as those
  // left unset.
  cfg.AccessTiers = std::vector<EnduserFacingAccessTierInfo>{{}};
  sc.common.DeviceName = "wg0";
  sc.common.ContinuousPingInterval = 7;
  sc.common.WebTunnel.Enable = true;
  ASSERT_TRUE(saveConfigToFile(cfgPath(), sc));
  auto back = retrieveConfigFromFile(cfgPath());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, sc);
  EXPECT_EQ(back->common.EndUserServiceTunnelConfig, cfg);
  EXPECT_EQ(back->common.ContinuousPingInterval, 7);
  EXPECT_TRUE(back->common.WebTunnel.Enable);
  EXPECT_EQ(back->common.DeviceName, "wg0");
}

// All three states give a default configuration as a success, not an error, so callers cannot tell
// them apart by the result.
TEST_F(PersistTest, RetrieveMissingEmptyAndBrokenFiles) {
  EXPECT_EQ(retrieveConfigFromFile(cfgPath()).value(), storedConfig{}) << "missing";
  { std::ofstream empty(cfgPath()); }
  EXPECT_EQ(retrieveConfigFromFile(cfgPath()).value(), storedConfig{}) << "empty";
  { std::ofstream(cfgPath()) << "{not json"; }
  // The stream above is a temporary that closes at the end of its statement, so the text is on
  // disk before it is read back.
  EXPECT_EQ(retrieveConfigFromFile(cfgPath()).value(), storedConfig{}) << "broken";
  EXPECT_FALSE(std::filesystem::exists(cfgPath())) << "a broken file is deleted";
}

// Unlike the saved configuration, this file reports broken, empty and missing as three different
// errors, and the test walks through them in that order after a good round trip.
TEST_F(PersistTest, AlwaysOnFileLifecycle) {
  // A null configuration counts as success but leaves no file behind.
  EXPECT_TRUE(storeAlwaysONTunnelConfig(alwaysOnPath(), nullptr));
  EXPECT_FALSE(std::filesystem::exists(alwaysOnPath()));

  EndUserServiceTunnelConfig cfg;
  cfg.ServiceTunnelID = "st-always";
  ASSERT_TRUE(storeAlwaysONTunnelConfig(alwaysOnPath(), &cfg));
  EXPECT_EQ(getAlwaysONTunnelConfig(alwaysOnPath()).value(), cfg);
  struct stat st {};
  ASSERT_EQ(::stat(alwaysOnPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);

  { std::ofstream(alwaysOnPath()) << "[1,"; }
  auto broken = getAlwaysONTunnelConfig(alwaysOnPath());
  ASSERT_FALSE(broken);
  // rfind with position 0 tests for a prefix, so whatever detail follows the fixed text is left
  // open.
  EXPECT_EQ(broken.error().text().rfind("failed to unmarshal trusted routers HW address ", 0), 0u);
  { std::ofstream empty(alwaysOnPath()); }
  EXPECT_EQ(getAlwaysONTunnelConfig(alwaysOnPath()).error().text(), "always on config not present in the file");

  deleteAlwaysONTunnelConfig(alwaysOnPath());
  auto gone = getAlwaysONTunnelConfig(alwaysOnPath());
  ASSERT_FALSE(gone);
  // The not-exist kind must survive in the returned error, as it is what sets a deleted file apart
  // from an empty one.
  EXPECT_TRUE(base::isNotExist(gone.error()));
}

}  // namespace

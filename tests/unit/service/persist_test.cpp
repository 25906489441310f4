// The saved configuration and the always-on file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/json.h"
#include "service/tunnel/provider.h"
#include "support/tempdir.h"

namespace {

using namespace service;

class PersistTest : public ::testing::Test {
 protected:
  PersistTest() {
    host = std::make_shared<platform::Host>();
    host->paths = std::make_shared<platform::EnvPaths>(dir.str());
    std::filesystem::create_directories(dir.path() / "ProgramData/Corvel/corvelwgs");
    pr = std::make_shared<provider>(host, "wg0");
  }
  std::string cfgPath() const { return (dir.path() / "ProgramData/Corvel/corvelwgs/cwgsconfig").string(); }
  testsupport::TempDir dir;
  platform::HostPtr host;
  std::shared_ptr<provider> pr;
};

TEST_F(PersistTest, SavedFileHasEveryKeyInOrderWithOneBlankIndent) {
  ASSERT_TRUE(pr->lockedSaveConfigToFile());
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
  EXPECT_EQ(st.st_mode & 0077, 0u) << "the file holds the private key: owner only";
}

TEST_F(PersistTest, SaveThenRetrieveRoundTrips) {
  auto cfg = std::make_shared<EndUserServiceTunnelConfig>();
  cfg->ServiceTunnelID = "st-1";
  cfg->EndUserConfig.WireguardPrivateKey = "c2VjcmV0";
  cfg->AccessTiers = std::vector<EnduserFacingAccessTierInfo>{{}};
  pr->common.tunnelConfig = cfg;
  pr->common.continuousPingInterval = 7;
  pr->common.webTunnel.Enable = true;
  ASSERT_TRUE(pr->lockedSaveConfigToFile());
  auto back = pr->retrieveConfigFromFile();
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->common.EndUserServiceTunnelConfig, *cfg);
  EXPECT_EQ(back->common.ContinuousPingInterval, 7);
  EXPECT_TRUE(back->common.WebTunnel.Enable);
  EXPECT_EQ(back->common.DeviceName, "wg0");
}

TEST_F(PersistTest, RetrieveMissingEmptyAndBrokenFiles) {
  EXPECT_EQ(pr->retrieveConfigFromFile().value(), storedConfig{}) << "missing";
  { std::ofstream empty(cfgPath()); }
  EXPECT_EQ(pr->retrieveConfigFromFile().value(), storedConfig{}) << "empty";
  { std::ofstream(cfgPath()) << "{not json"; }
  EXPECT_EQ(pr->retrieveConfigFromFile().value(), storedConfig{}) << "broken";
  EXPECT_FALSE(std::filesystem::exists(cfgPath())) << "a broken file is deleted";
}

TEST_F(PersistTest, AlwaysOnFileLifecycle) {
  EXPECT_TRUE(pr->storeAlwaysONTunnelConfig(nullptr));
  EXPECT_FALSE(std::filesystem::exists(pr->alwaysOnFilePath()));

  EndUserServiceTunnelConfig cfg;
  cfg.ServiceTunnelID = "st-always";
  ASSERT_TRUE(pr->storeAlwaysONTunnelConfig(&cfg));
  EXPECT_EQ(pr->getAlwaysONTunnelConfig().value(), cfg);
  struct stat st {};
  ASSERT_EQ(::stat(pr->alwaysOnFilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);

  { std::ofstream(pr->alwaysOnFilePath()) << "[1,"; }
  auto broken = pr->getAlwaysONTunnelConfig();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text().rfind("failed to unmarshal trusted routers HW address ", 0), 0u);
  { std::ofstream empty(pr->alwaysOnFilePath()); }
  EXPECT_EQ(pr->getAlwaysONTunnelConfig().error().text(), "always on config not present in the file");

  pr->deleteAlwaysONTunnelConfig();
  auto gone = pr->getAlwaysONTunnelConfig();
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::isNotExist(gone.error()));
}

}  // namespace

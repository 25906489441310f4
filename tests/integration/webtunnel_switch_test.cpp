// The web tunnel switch (HandleWebTunnel) and the web tunnel steps of
// tunnel set-up on the simulated PC. Access tiers sit on loopback
// addresses, so the bridges' dials never leave the machine.
#include <gtest/gtest.h>

#include <fstream>

#include "crypto/base64.h"
#include "manager_harness.h"
#include "service/tunnel/manager.h"
#include "service/tunnel/wgclient.h"
#include "support/log_capture.h"
#include "support/proxytool_tls.h"
#include "support/tiers.h"

namespace {

using namespace simpc;
using namespace service;
using namespace std::chrono_literals;

// The tiers differ in both addresses, so a test can tell which tier a peer or a bridge's log line
// belongs to. Their order matters too: tests expect tier 1 at p[0] and tier 2 at p[1].
EndUserServiceTunnelConfig twoTiers() {
  return testsupport::serviceTunnel("st-7", {testsupport::accessTier(1, "127.0.0.2", "10.200.0.1"),
                                             testsupport::accessTier(2, "127.0.0.3", "10.200.0.2")});
}

class WebTunnelSwitchTest : public ManagerTest {
 protected:
  // The delays must be changed before the move hands deps to the manager. With both bounds at 50
  // ms, repeated dials come quickly enough for the bounded log waits.
  WebTunnelSwitchTest() {
    auto deps = managerDeps();
    deps.settings.webTunnel.recConn.minDelay = 50ms;
    deps.settings.webTunnel.recConn.maxDelay = 50ms;
    startManager(std::move(deps));
  }
  // Ends the bridges before the runtime stops.
  ~WebTunnelSwitchTest() override { pr->DeleteTunnels(); }
  // The assertion returns from this helper only. After a refusal the calling test goes on, already
  // marked as failed.
  void org(const std::string& name) {
    BaseConfig b;
    b.OrgName = name;
    auto r = pr->HandleBaseConfig(b);
    ASSERT_EQ(r.ErrorCode, 0) << r.ErrorDescription;
  }
  // The service's key pair and CA under the data root.
  void loginFiles(bool withCa = true) {
    // Each stream is a temporary that closes at the end of its statement, so the files are
    // complete before a set-up reads them. With withCa false only login-cacert.pem is left out.
    auto d = dir.path() / "ProgramData/Corvel";
    std::ofstream(d / "login-key.pem") << client.key;
    std::ofstream(d / "login-cert.pem") << client.cert;
    if (withCa) std::ofstream(d / "login-cacert.pem") << ca.cert;
  }
  // The list is copied out inside the simulator's callback, so a later rebuild does not alter a
  // list already taken. Call it again after each switch.
  std::vector<platform::WgPeerConfig> peers() {
    return sim->with([](SimMachine& m) { return m.adapterByName("wgt")->wgConfig.peers; });
  }
  // The manager gets the address of a local that lives only for this call. The null case therefore
  // needs a direct call to HandleWebTunnel.
  JsonErrResponse handle(bool enable) {
    WebTunnelConfig c{.Enable = enable};
    return pr->HandleWebTunnel(&c);
  }

  // Members are built before the constructor's body runs, so the capture exists when startManager
  // is called, and it outlives the DeleteTunnels call in the destructor.
  testsupport::LogCapture log;
  testsupport::Pem ca = testsupport::makeCertificate("Test CA", -60, 3600, nullptr, true);
  // Signed by ca, whose address is taken here, so ca has to stay declared first.
  testsupport::Pem client = testsupport::makeCertificate("device", -60, 3600, &ca);
};

TEST_F(WebTunnelSwitchTest, NoConfigurationIsRefusedWith1001) {
  auto r = pr->HandleWebTunnel(nullptr);
  EXPECT_EQ(r.ErrorCode, 1001);
  EXPECT_EQ(r.ErrorDescription, "configuration is nil, failed to update web tunnel");
}

TEST_F(WebTunnelSwitchTest, TheSameValueChangesNothing) {
  // A new manager has the switch off, so false equals the stored value. That counts as success
  // with code 0, not as an error.
  EXPECT_EQ(handle(false).ErrorCode, 0);
  EXPECT_TRUE(log.waitFor("INFO no change in web tunnel configuration {Enable:false}"));
}

TEST_F(WebTunnelSwitchTest, WithoutATunnelTheSwitchIsOnlyStoredAndTheNextSetUpUsesIt) {
  // The missing organisation name does not matter yet: without a tunnel nothing is built, so the
  // call succeeds.
  EXPECT_EQ(handle(true).ErrorCode, 0);
  EXPECT_TRUE(log.waitFor("INFO webtunnel config changed:{Enable:true}, tunnel not connected, so return"));
  EXPECT_TRUE(peers().empty());
  // No organisation name: the set-up fails and configures nothing.
  auto r = pr->SetupTunnels(twoTiers());
  // This error shows that the stored switch was used: with the switch off, the same set-up
  // succeeds without an organisation name, as a later test relies on.
  EXPECT_EQ(r.ErrorCode, 1003);
  EXPECT_EQ(r.ErrorDescription, "Failed to setup webtunnel connection, missing org name");
  EXPECT_TRUE(peers().empty());
  EXPECT_EQ(pr->HandleTunnelStatus().Status, "NotConfigured");
}

// The switch set before any tunnel is saved, so the service started again
// has it.
TEST_F(WebTunnelSwitchTest, TheSwitchSetWithoutATunnelSurvivesARestart) {
  ASSERT_EQ(handle(true).ErrorCode, 0);
  // Nothing is set on the second manager before the question below, so it can have the switch only
  // from the restore.
  auto next = std::make_shared<TunnelManager>(managerDeps());
  ASSERT_TRUE(next->RestoreBaseConfigFromFile());
  WebTunnelConfig on{.Enable = true};
  // Asking for the value it should already have makes the log tell the state. The first manager's
  // call was a change from off to on, so it cannot have written the "no change" line for true.
  EXPECT_EQ(next->HandleWebTunnel(&on).ErrorCode, 0);
  EXPECT_TRUE(log.waitFor("INFO no change in web tunnel configuration {Enable:true}"))
      << "the restarted service must have the switch on";
  (void)next->Close();
}

TEST_F(WebTunnelSwitchTest, SwitchingOnATunnelWithoutOrganisationNameIsRefusedAndChangesNothing) {
  // The switch is still off, so this set-up needs no organisation name and gives the test a
  // working tunnel to protect.
  ASSERT_EQ(pr->SetupTunnels(twoTiers()).ErrorCode, 0);
  auto r = handle(true);
  EXPECT_EQ(r.ErrorCode, 1003);
  EXPECT_EQ(r.ErrorDescription, "Failed to setup webtunnel connection, missing org name");
  auto p = peers();
  // Stops the test here if the count is wrong, since the lines below index into the list.
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].endpoint->addr.str(), "127.0.0.2");
  EXPECT_EQ(p[0].endpoint->port, 51820);
  // Still off: switching off is no change.
  EXPECT_EQ(handle(false).ErrorCode, 0);
  EXPECT_TRUE(log.waitFor("INFO no change in web tunnel configuration {Enable:false}"));
}

TEST_F(WebTunnelSwitchTest, SwitchingOnRebuildsTheTunnelWithLoopbackEndpointsAndOffRestoresThem) {
  // The name and the files must be there before the switch, because with a tunnel up, switching on
  // rebuilds it within the same call.
  org("acme");
  loginFiles();
  ASSERT_EQ(pr->SetupTunnels(twoTiers()).ErrorCode, 0);
  EXPECT_EQ(handle(true).ErrorCode, 0);
  auto p = peers();
  ASSERT_EQ(p.size(), 2u);
  for (const auto& peer : p) {
    EXPECT_EQ(peer.endpoint->addr.str(), "127.0.0.1");
    EXPECT_NE(peer.endpoint->port, 51820);
  }
  EXPECT_NE(p[0].endpoint->port, p[1].endpoint->port);
  EXPECT_EQ(pr->HandleTunnelStatus().Status, "Configured");
  // One bridge per tier, dialling its tier's WebSocket on port 443.
  EXPECT_TRUE(log.waitFor("[webtunnel] dial failed with err:dial tcp 127.0.0.2:443: "));
  EXPECT_TRUE(log.waitFor("[webtunnel] dial failed with err:dial tcp 127.0.0.3:443: "));

  EXPECT_EQ(handle(false).ErrorCode, 0);
  p = peers();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].endpoint->addr.str(), "127.0.0.2");
  EXPECT_EQ(p[1].endpoint->addr.str(), "127.0.0.3");
  // Both bridges end.
  EXPECT_TRUE(log.waitFor("INFO [webtunnel] exit from websocket connect to wss://127.0.0.2:443/ws"));
  EXPECT_TRUE(log.waitFor("INFO [webtunnel] exit from websocket connect to wss://127.0.0.3:443/ws"));
}

TEST_F(WebTunnelSwitchTest, WithTheWebTunnelOnTheSetUpAnswersTheLoopbackAddress) {
  org("acme");
  loginFiles();
  // The reverse order of the test above: the switch is stored first, and the bridges come with the
  // set-up itself.
  EXPECT_EQ(handle(true).ErrorCode, 0);
  auto r = pr->SetupTunnels(twoTiers());
  ASSERT_EQ(r.ErrorCode, 0) << r.ErrorDescription;
  // Two tiers still give a single entry, because both are reached through the same loopback
  // address.
  EXPECT_EQ(r.Data, base::json::Json::parse(R"(["127.0.0.1"])"));
  EXPECT_TRUE(log.waitFor("INFO [webtunnel] Received the device wgt and port"));
}

TEST_F(WebTunnelSwitchTest, AMissingCaFileFailsTheSetUpWith1003AndLeavesNoTunnel) {
  org("acme");
  loginFiles(false);
  // Succeeds although the CA file is missing: without a tunnel the files are not needed, so the
  // error appears only at the set-up below.
  EXPECT_EQ(handle(true).ErrorCode, 0);
  auto r = pr->SetupTunnels(twoTiers());
  EXPECT_EQ(r.ErrorCode, 1003);
  // Only the end of the message is compared, since the folder in front of the file name differs
  // between runs.
  EXPECT_NE(r.ErrorDescription.find("login-cacert.pem: No such file or directory"), std::string::npos)
      << r.ErrorDescription;
  EXPECT_TRUE(peers().empty());
  EXPECT_EQ(pr->HandleTunnelStatus().Status, "NotConfigured");
  EXPECT_TRUE(log.waitFor("EROR [webtunnel] Failed to start webtunnel err:open "));
}

}  // namespace

/*
 * Tests the tunnel manager on a simulated host whose folders lie in a temporary directory, along
 * with the derivation of an adapter GUID from its name. The fixture builds the host, and each
 * fixture test either goes through NewProvider, which also opens the log files, or constructs a
 * TunnelManager directly from deps(). Configuration enters through the adopt...ForTest calls and
 * is read back through the status getters and dnsView(). Faults are injected into the host before
 * the call that should meet them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/sim/sim_host.h"
#include "service/tunnel/adapter_guid.h"
#include "service/tunnel/manager.h"
#include "support/tempdir.h"

namespace {

using namespace service;

// The last two names both spell "café": one with the single code point U+00E9 (bytes C3 A9), the
// other with "e" followed by the combining accent U+0301 (CC 81). They must give one GUID, so the
// name has to be normalised before it is hashed; hashing the raw bytes would give two.
TEST(CorvelGUID, DerivedFromTheNormalisedName) {
  // Expected values computed independently (Python hashlib.blake2s).
  struct Case {
    std::string name;
    std::string guid;
  } cases[] = {
      {"wg0", "{E2F9D65C-3AEE-8041-0741-FDC372ED009D}"},
      {"caf\xc3\xa9", "{1FD87D96-7611-4543-5842-DCBA80305458}"},
      {"cafe\xcc\x81", "{1FD87D96-7611-4543-5842-DCBA80305458}"},  // decomposed form, same GUID
  };
  for (const auto& c : cases) {
    auto g = corvelGUID(c.name);
    ASSERT_TRUE(g) << g.error().text();
    EXPECT_EQ(g->str(), c.guid) << c.name;
  }
  // The byte FF cannot occur in valid UTF-8, so the name has no normal form and an error comes
  // back instead of a GUID.
  EXPECT_FALSE(corvelGUID("bad\xff"));
}

// The temporary directory is declared before the host, so it exists when the constructor body
// takes its path and is removed only after the fixture has released its hold on the host.
class ProviderTest : public ::testing::Test {
 protected:
  ProviderTest() {
    auto scm = std::make_shared<platform::sim::SimScm>(true, [](auto&, auto&) {});
    sim = platform::sim::SimHost::create(std::make_shared<platform::EnvPaths>(dir.str()), scm);
  }
  // Fields other than the host and the device name keep their defaults, so a manager made from
  // this starts with no tunnel and no base configuration.
  ManagerDeps deps(const std::string& name) {
    ManagerDeps d;
    d.host = sim->host();
    d.deviceName = name;
    return d;
  }
  testsupport::TempDir dir;
  platform::sim::SimHostPtr sim;
};

TEST_F(ProviderTest, NewProviderOpensTheManagerLogs) {
  // The service's logging set-up made the data folder before.
  std::filesystem::create_directories(dir.path() / "ProgramData/Corvel/corvelwgs");
  // Both queues have room for one entry, which is enough here because the test reads nothing from
  // them.
  auto pr = NewProvider("wg0", std::make_shared<DnsEventQueue>(1), std::make_shared<GWEventQueue>(1), sim->host(), nullptr);
  ASSERT_TRUE(pr) << pr.error().text();
  auto folder = dir.path() / "ProgramData/Corvel/corvelwgs";
  EXPECT_TRUE(std::filesystem::exists(folder / "dnsactivity.log"));
  EXPECT_TRUE(std::filesystem::exists(folder / "localproxy.log"));
  EXPECT_NE(base::log::DnsActivity(), nullptr);
  EXPECT_TRUE((*pr)->Close());
}

// The regular file occupies the path that must be a directory, so no log can be created beneath it
// and NewProvider has to return the failure rather than a provider without logs.
TEST_F(ProviderTest, NewProviderFailsWhenTheLogCannotBeOpened) {
  // A regular file where the data folder should be.
  std::filesystem::create_directories(dir.path() / "ProgramData/Corvel");
  { std::ofstream(dir.path() / "ProgramData/Corvel/corvelwgs") << "x"; }
  auto pr = NewProvider("wg0", std::make_shared<DnsEventQueue>(1), std::make_shared<GWEventQueue>(1), sim->host(), nullptr);
  EXPECT_FALSE(pr);
}

// Before any configuration is adopted the getters must still answer, with empty or zero values and
// the status "NotConfigured", so callers need no separate check first.
TEST_F(ProviderTest, StatusWithoutATunnel) {
  TunnelManager p(deps("wg0"));
  EXPECT_EQ(p.GetServiceTunnelConfig(), EndUserServiceTunnelConfig{});
  auto st = p.HandleTunnelStatus();
  EXPECT_EQ(st.Status, "NotConfigured");
  EXPECT_EQ(st.ServiceTunnelID, "");
  EXPECT_EQ(p.GetContinuousPing().Interval, 0);
  EXPECT_FALSE(p.IsDnsServerConfigured());
  EXPECT_FALSE(p.IsDnsFilterEnabled());
}

// The two configurations are adopted separately, and the order shows which one matters: the tunnel
// alone leaves the DNS filter off, and it goes on once the base configuration with its flag set
// follows. Adopting the base must not lose the tunnel, which the later checks for "st-1" confirm.
TEST_F(ProviderTest, LockFreeReadersSeePublishedConfiguration) {
  TunnelManager p(deps("wg0"));
  EndUserServiceTunnelConfig tunnel;
  tunnel.ServiceTunnelID = "st-1";
  tunnel.EndUserConfig.NameResolution = NameResolutionInfo{std::vector<std::string>{"10.0.0.53"}, std::nullopt};
  p.adoptTunnelConfigForTest(tunnel);
  EXPECT_FALSE(p.IsDnsFilterEnabled());
  EXPECT_EQ(p.dnsView().tunnel->ServiceTunnelID, "st-1");
  p.adoptBaseConfigForTest(BaseConfig{true, "dev", std::vector<std::string>{"1.1.1.1"}});
  EXPECT_TRUE(p.IsDnsFilterEnabled());
  EXPECT_TRUE(p.dnsView().base->IsDnsfilterEnabled);
  EXPECT_TRUE(p.IsDnsServerConfigured());
  EXPECT_EQ(p.HandleTunnelStatus().Status, "Configured");
  EXPECT_EQ(p.HandleTunnelStatus().ServiceTunnelID, "st-1");
  EXPECT_EQ(p.GetServiceTunnelConfig().ServiceTunnelID, "st-1");
}

TEST_F(ProviderTest, AtomicFlags) {
  TunnelManager p(deps("wg0"));
  EXPECT_FALSE(p.GetSwgAgentNotReachable());
  p.SetSwgAgentNotReachable(true);
  EXPECT_TRUE(p.GetSwgAgentNotReachable());
  p.SetCPortalStatus(true);
  EXPECT_TRUE(p.cPortalStatus());
}

TEST_F(ProviderTest, CreateWgBringsTheAdapterUpAndLogsToItsFile) {
  TunnelManager p(deps("wgx"));
  auto a = p.CreateWg("wgx");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(p.GetWgDeviceLUID(), (*a)->luid());
  auto want = corvelGUID("wgx");
  // The null test comes first, so a missing adapter fails the expectation instead of being
  // dereferenced. The GUID must equal the one derived from the name, which ties CreateWg to
  // corvelGUID.
  EXPECT_TRUE(sim->with([&](platform::sim::SimMachine& m) {
    auto* ad = m.adapterByName("wgx");
    return ad && ad->guid == *want && ad->state == platform::WgAdapterState::Up;
  }));
  auto logPath = dir.path() / "ProgramData/Corvel/corvelwgs/wgx.log";
  ASSERT_TRUE(std::filesystem::exists(logPath));
  // The mask keeps the nine permission bits, and the result must be 0700: the owner has full
  // access to the log folder, group and others have none.
  EXPECT_EQ(std::filesystem::status(logPath.parent_path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST_F(ProviderTest, CreateWgReportsAnAdapterThatDoesNotComeUp) {
  TunnelManager p(deps("wgy"));
  // The fault is set before CreateWg so that it strikes while the adapter is being brought up. The
  // caller must receive the host's message unchanged, with no prefix added.
  sim->injectFault("wg.SetAdapterState", "The device is not ready for use.");
  auto a = p.CreateWg("wgy");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), "The device is not ready for use.");
}

}  // namespace

// The Linux IP helper in a network namespace of the test's own; `ip` is the
// independent reader and writer.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "e2e/platform_linux/netns.h"
#include "platform/linux/iphelper.h"
#include "platform/linux/system.h"
#include "support/requirements.h"

namespace {

using namespace platform;
using namespace platform::linux_;
using namespace std::chrono_literals;

// Drives LinuxIpHelper's adapter, DNS, route, address, MTU, neighbour and notification calls on a
// veth pair whose two ends, va and vb, sit in one namespace. A test usually takes an interface's
// LUID from GetAdapters, passes it to the call under test, then reads the result back through the
// helper or through `ip`. Helper calls go through inside(), while ns_.ip() reaches the namespace
// from either side of it. Each test has its own namespace, so changes need no undoing. The last
// test checks that the initial namespace is told apart from a new one.
IPv4Prefix prefix(const char* s) { return *IPv4Prefix::parse(s); }
// Like prefix(), dereferences the parse result unchecked, so it is for well-formed literals only.
IPv4 ip(const char* s) { return *IPv4::parse(s); }

class LinuxIpHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto why = e2e::missingPrerequisite({"ip"});
    if (!why.empty()) SKIP_UNPROVIDED("IP helper end-to-end tests skipped: " + why);
    ASSERT_TRUE(ns_.ok()) << ns_.error();
    ASSERT_EQ(ns_.ip({"link", "add", "va", "type", "veth", "peer", "name", "vb"}).status, 0);
    ASSERT_EQ(ns_.ip({"addr", "add", "10.61.0.1/24", "dev", "va"}).status, 0);
    ASSERT_EQ(ns_.ip({"addr", "add", "10.61.0.2/24", "dev", "vb"}).status, 0);
    ASSERT_EQ(ns_.ip({"link", "set", "va", "up"}).status, 0);
    ASSERT_EQ(ns_.ip({"link", "set", "vb", "up"}).status, 0);
    // The link has to be up first, because the kernel refuses a route through a device that is
    // down. With onlink it takes the gateway without checking that it can be reached; nothing here
    // owns 10.61.0.254. Only va gets a default route, which the gateway and DNS checks rely on.
    ASSERT_EQ(ns_.ip({"route", "add", "default", "via", "10.61.0.254", "dev", "va", "onlink"}).status, 0);
  }

  // Runs `fn` with a helper whose calls act on the test's namespace.
  template <typename F>
  void inside(F fn) {
    // The wrapper returns true to give inNetns a value to hand back, as `fn` itself returns
    // nothing. A failed ASSERT in `fn` leaves only `fn`: the failure is recorded, but the test
    // goes on after inside().
    auto done = e2e::inNetns(ns_, [&] {
      fn();
      return true;
    });
    ASSERT_TRUE(done) << "could not enter the namespace";
  }

  std::string routes() { return ns_.ip({"-4", "route", "show"}).output; }

  e2e::Netns ns_;
  LinuxIpHelper helper_{std::make_shared<InterfaceIds>()};
};

// The result points into `all`, so the vector must outlive it; nullptr means that no adapter has
// the name.
const AdapterInfo* adapter(const std::vector<AdapterInfo>& all, const std::string& name) {
  auto it = std::find_if(all.begin(), all.end(), [&](const AdapterInfo& a) { return a.friendlyName == name; });
  return it == all.end() ? nullptr : &*it;
}

TEST_F(LinuxIpHelperTest, ListsInterfacesWithAddressesGatewayAndStableIds) {
  inside([&] {
    auto all = helper_.GetAdapters(GaaFlagIncludeAllInterfaces);
    ASSERT_TRUE(all) << all.error().text();
    const auto* va = adapter(*all, "va");
    const auto* lo = adapter(*all, "lo");
    ASSERT_TRUE(va && lo);
    EXPECT_EQ(lo->ifType, IfTypeSoftwareLoopback);
    EXPECT_EQ(va->ifType, IfTypeEthernetCsmacd);
    EXPECT_EQ(va->operStatus, IfOperStatusUp);
    EXPECT_EQ(va->unicastAddresses, std::vector<IPv4Prefix>{prefix("10.61.0.1/24")});
    EXPECT_EQ(va->gateways, std::vector<IPv4>{ip("10.61.0.254")});
    // Six bytes of two hex digits and five separators: 6 * 2 + 5 = 17 characters.
    EXPECT_EQ(va->physicalAddress.size(), 17u);
    auto idx = helper_.LuidToIndex(va->luid);
    ASSERT_TRUE(idx);
    EXPECT_EQ(*idx, va->ifIndex);
    // value_or turns a failed lookup into a mismatch that is reported, instead of a dereference of
    // an empty result.
    EXPECT_EQ(helper_.IndexToLuid(va->ifIndex).value_or(0), va->luid);
    EXPECT_EQ(helper_.GuidToLuid(va->guid).value_or(0), va->luid);
    EXPECT_EQ(helper_.LuidToGuid(va->luid).value_or(Guid{}), va->guid);
    // A helper made later (the service started again) knows the same ids.
    LinuxIpHelper again(std::make_shared<InterfaceIds>());
    // The second helper has an InterfaceIds of its own, so an equal LUID cannot come from state
    // shared with helper_.
    EXPECT_EQ(again.IndexToLuid(va->ifIndex).value_or(0), va->luid);
    // An id that belongs to no interface has to fail, not come back as some index.
    EXPECT_FALSE(helper_.LuidToIndex(0x1234));
  });
}

// The default route's interface owns the namespace's resolv.conf: its own
// servers are the file's, and stay the original's while the file is taken
// over (the file then lists only what was set).
TEST_F(LinuxIpHelperTest, TheDefaultRoutesInterfaceKeepsItsOwnServersWhileTheFileIsTaken) {
  testsupport::TempDir dir;
  // A file in the temporary directory plays the part of resolv.conf, so the machine's own is left
  // alone.
  const std::string file = (dir.path() / "resolv.conf").string();
  std::ofstream(file) << "search example.lan\nnameserver 10.61.0.53\nnameserver 10.61.0.54\n";
  auto conf = std::make_shared<ResolvConf>(file, (dir.path() / "kept").string());
  LinuxIpHelper withDns(std::make_shared<InterfaceIds>(), conf);
  const std::vector<IPv4> own{ip("10.61.0.53"), ip("10.61.0.54")};
  inside([&] {
    auto servers = [&](const char* name) {
      auto all = withDns.GetAdapters(GaaFlagIncludeAllInterfaces);
      const auto* a = all ? adapter(*all, name) : nullptr;
      return a ? a->dnsServers : std::vector<IPv4>{ip("0.0.0.0")};
    };
    EXPECT_EQ(servers("va"), own);
    EXPECT_TRUE(servers("vb").empty());
    auto all = withDns.GetAdapters(GaaFlagIncludeAllInterfaces);
    ASSERT_TRUE(all);
    ASSERT_TRUE(withDns.SetInterfaceDnsSettings(adapter(*all, "va")->guid, {"127.0.0.5"}, {}));
    EXPECT_EQ(conf->servers().value_or(std::vector<IPv4>{}), std::vector<IPv4>{ip("127.0.0.5")});
    EXPECT_EQ(servers("va"), own);
    ASSERT_TRUE(withDns.SetInterfaceDnsSettings(adapter(*all, "va")->guid, {}, {}));
    EXPECT_EQ(servers("va"), own);
  });
}

TEST_F(LinuxIpHelperTest, RoutesAreMadeTaggedAndDeletedRowByRow) {
  inside([&] {
    auto all = helper_.GetAdapters(0);
    ASSERT_TRUE(all);
    Luid va = adapter(*all, "va")->luid, vb = adapter(*all, "vb")->luid;
    // Via a gateway; on-link with the interface's own address as next hop;
    // the same destination on another interface.
    ForwardRow viaGw{va, 0, prefix("198.51.100.0/24"), ip("10.61.0.254"), 1, 3};
    ForwardRow onLink{va, 0, prefix("203.0.113.7/32"), ip("10.61.0.1"), 1, 3};
    ForwardRow other{vb, 0, prefix("203.0.113.7/32"), ip("10.61.0.2"), 5, 3};
    for (const auto* r : {&viaGw, &onLink, &other}) ASSERT_TRUE(helper_.CreateRoute(*r)) << r->destination.str();
    EXPECT_FALSE(helper_.CreateRoute(viaGw)) << "a duplicate is refused";

    auto text = routes();
    // The rows do not carry the 199; the helper puts it on each route it creates, and that is the
    // tag.
    EXPECT_NE(text.find("198.51.100.0/24 via 10.61.0.254 dev va proto 199 metric 1"), std::string::npos) << text;
    EXPECT_NE(text.find("203.0.113.7 dev va proto 199 scope link src 10.61.0.1 metric 1"), std::string::npos) << text;
    EXPECT_NE(text.find("203.0.113.7 dev vb proto 199 scope link src 10.61.0.2 metric 5"), std::string::npos) << text;

    auto table = helper_.GetForwardTable();
    ASSERT_TRUE(table);
    auto has = [&](const ForwardRow& want) {
      return std::any_of(table->begin(), table->end(), [&](const ForwardRow& r) {
        return r.luid == want.luid && r.destination == want.destination && r.nextHop == want.nextHop &&
               r.metric == want.metric;
      });
    };
    EXPECT_TRUE(has(viaGw));
    EXPECT_TRUE(has(onLink)) << "an on-link route reads back with its next hop";
    EXPECT_TRUE(has(other));

    ASSERT_TRUE(helper_.DeleteRoute(onLink));
    text = routes();
    EXPECT_EQ(text.find("203.0.113.7 dev va"), std::string::npos) << text;
    EXPECT_NE(text.find("203.0.113.7 dev vb"), std::string::npos) << "only that row goes: " << text;
    // The row is already gone, so deleting it again has to fail rather than fall through to vb's
    // route for the same destination.
    EXPECT_FALSE(helper_.DeleteRoute(onLink));
  });
}

TEST_F(LinuxIpHelperTest, RemovingTheServicesChangesLeavesEverythingElse) {
  ASSERT_EQ(ns_.ip({"route", "add", "192.0.2.0/24", "via", "10.61.0.254"}).status, 0);
  // Both listings are taken after the foreign route is added and before the helper changes
  // anything, so they are the exact state to return to.
  const std::string hostRoutes = routes();
  const std::string hostAddrs = ns_.ip({"-4", "-o", "addr"}).output;
  inside([&] {
    auto all = helper_.GetAdapters(0);
    ASSERT_TRUE(all);
    Luid va = adapter(*all, "va")->luid;
    ASSERT_TRUE(helper_.CreateUnicastAddress(va, prefix("10.62.0.9/32")));
    ASSERT_TRUE(helper_.CreateRoute(ForwardRow{va, 0, prefix("10.63.0.0/16"), ip("10.62.0.9"), 1, 3}));
    EXPECT_FALSE(helper_.CreateUnicastAddress(va, prefix("10.62.0.9/32")));
    EXPECT_NE(ns_.ip({"-4", "-o", "addr"}).output.find("10.62.0.9/32"), std::string::npos);
    auto removed = helper_.removeServiceChanges();
    ASSERT_TRUE(removed) << removed.error().text();
    // One address and one route make 2; the refused duplicate address adds nothing to the count.
    EXPECT_EQ(*removed, 2);
  });
  // Comparing whole listings catches a leftover of the helper's as well as a foreign entry removed
  // by mistake.
  EXPECT_EQ(routes(), hostRoutes);
  EXPECT_EQ(ns_.ip({"-4", "-o", "addr"}).output, hostAddrs);
}

TEST_F(LinuxIpHelperTest, AddressesComeAndGo) {
  inside([&] {
    auto all = helper_.GetAdapters(0);
    ASSERT_TRUE(all);
    Luid vb = adapter(*all, "vb")->luid;
    ASSERT_TRUE(helper_.CreateUnicastAddress(vb, prefix("10.64.0.5/32")));
    auto after = helper_.GetAdapters(0);
    ASSERT_TRUE(after);
    // The vectors are compared in order: the address from SetUp comes first, the added one after
    // it.
    EXPECT_EQ(adapter(*after, "vb")->unicastAddresses,
              (std::vector<IPv4Prefix>{prefix("10.61.0.2/24"), prefix("10.64.0.5/32")}));
    ASSERT_TRUE(helper_.DeleteUnicastAddress(vb, ip("10.64.0.5")));
    EXPECT_FALSE(helper_.DeleteUnicastAddress(vb, ip("10.64.0.5")));
    // The temporary adapter list lives until the end of the full expression, so the pointer from
    // adapter() is still valid in the comparison.
    EXPECT_EQ(adapter(*helper_.GetAdapters(0), "vb")->unicastAddresses, std::vector<IPv4Prefix>{prefix("10.61.0.2/24")});
  });
}

TEST_F(LinuxIpHelperTest, MtuAndLinkState) {
  inside([&] {
    auto all = helper_.GetAdapters(0);
    ASSERT_TRUE(all);
    Luid vb = adapter(*all, "vb")->luid;
    auto row = helper_.GetInterfaceRow(vb);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->nlMtu, 1500u);
    // The row that was read is changed and written back whole, so the fields the test does not
    // touch keep their current values.
    row->nlMtu = 1380;
    ASSERT_TRUE(helper_.SetInterfaceRow(*row));
    EXPECT_EQ(helper_.GetInterfaceRow(vb)->nlMtu, 1380u);
    ASSERT_TRUE(helper_.SetLinkUp(vb, false));
    EXPECT_EQ(adapter(*helper_.GetAdapters(0), "vb")->operStatus, IfOperStatusDown);
  });
  // Read by `ip` after the link went down, which shows that the MTU reached the kernel and
  // outlasted the change of state.
  EXPECT_NE(ns_.ip({"link", "show", "vb"}).output.find("mtu 1380"), std::string::npos);
}

TEST_F(LinuxIpHelperTest, NeighbourTableShowsHardwareAddresses) {
  ASSERT_EQ(ns_.ip({"neigh", "add", "10.61.0.254", "lladdr", "a0:b1:c2:d3:e4:f5", "dev", "va", "nud", "permanent"})
                .status,
            0);
  inside([&] {
    auto table = helper_.GetNeighborTable();
    ASSERT_TRUE(table) << table.error().text();
    auto it = std::find_if(table->begin(), table->end(), [](const NeighborRow& n) { return n.address == ip("10.61.0.254"); });
    ASSERT_NE(it, table->end());
    // The helper writes the bytes with hyphens where `ip` uses colons.
    EXPECT_EQ(it->physicalAddress, "a0-b1-c2-d3-e4-f5");
    EXPECT_FALSE(it->dynamic);
  });
}

TEST_F(LinuxIpHelperTest, RouteChangesAreNotified) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<RouteChange> seen;
  base::Signal stop;
  inside([&] {
    // The subscription is made inside the namespace, whose routes it is to watch, and before the
    // `ip` commands below, whose changes it could otherwise miss. The callback takes the mutex
    // because it may run while the test thread reads `seen`.
    ASSERT_TRUE(helper_.NotifyRouteChange(stop, [&](const RouteChange& c) {
      std::lock_guard lk(mu);
      seen.push_back(c);
      cv.notify_all();
    }));
  });
  ASSERT_EQ(ns_.ip({"route", "add", "192.0.2.0/24", "via", "10.61.0.254"}).status, 0);
  ASSERT_EQ(ns_.ip({"route", "del", "192.0.2.0/24"}).status, 0);
  std::unique_lock lk(mu);
  auto of = [&](NotificationType t) {
    return std::any_of(seen.begin(), seen.end(),
                       [&](const RouteChange& c) { return c.type == t && c.row.destination == prefix("192.0.2.0/24"); });
  };
  // The predicate is checked before the first wait, so notifications that arrived before the lock
  // was taken count too. Both kinds have to be there, in whatever order they came.
  EXPECT_TRUE(cv.wait_for(lk, 20s, [&] { return of(NotificationType::Added) && of(NotificationType::Deleted); }));
  auto added = std::find_if(seen.begin(), seen.end(), [](const RouteChange& c) { return c.type == NotificationType::Added; });
  ASSERT_NE(added, seen.end());
  EXPECT_EQ(added->row.nextHop, ip("10.61.0.254"));
  EXPECT_NE(added->row.luid, 0u);
  // The lock is released before the signal is closed, so a callback waiting for the mutex is not
  // held up by this thread.
  lk.unlock();
  stop.close();
}

}  // namespace

namespace {

TEST(NetworkNamespace, TellsTheInitialOneFromOthers) {
  auto why = e2e::missingPrerequisite({"ip"});
  if (!why.empty()) SKIP_UNPROVIDED(why);
  // If the test process is already in another namespace, there is no initial one at hand to
  // compare with, so the test is skipped instead of failing.
  if (!platform::linux_::inInitialNetworkNamespace()) GTEST_SKIP() << "the test itself runs in a namespace of its own";
  e2e::Netns ns;
  ASSERT_TRUE(ns.ok()) << ns.error();
  auto inside = e2e::inNetns(ns, [] { return platform::linux_::inInitialNetworkNamespace(); });
  // The outer value tells whether the namespace was entered; the answer itself is the inner one,
  // checked next.
  ASSERT_TRUE(inside);
  EXPECT_FALSE(*inside);
}

}  // namespace

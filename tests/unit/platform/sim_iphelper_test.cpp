/*
 * Checks the simulated IP helper: adapter and route reads, route edits and their Windows error
 * texts, identifier conversions, interface settings, injected faults and change notifications.
 * Tests change the machine through the helper or the WireGuard driver, then read the outcome back.
 * Notifications arrive on another thread, so those tests collect results under a lock or in
 * atomics and wait for delivery before checking them. Callbacks capture locals by reference, so a
 * subscription has to be stopped before those locals go.
 */
#include <atomic>
#include <future>
#include <thread>
#include <mutex>

#include "platform/winmodel/iphelper.h"
#include "sim_fixture.h"

namespace simtest {
namespace {

using SimIpHelperTest = SimPc;

TEST_F(SimIpHelperTest, DefaultHostLooksLikeAHomePc) {
  auto adapters = host->ipHelper->GetAdapters(GaaFlagIncludeAllInterfaces).value();
  ASSERT_EQ(adapters.size(), 2u);
  const auto& lo = adapters[0];
  EXPECT_EQ(lo.friendlyName, "Loopback Pseudo-Interface 1");
  EXPECT_EQ(lo.ifIndex, 1u);
  EXPECT_EQ(lo.ifType, IfTypeSoftwareLoopback);
  EXPECT_EQ(lo.unicastAddresses, std::vector<IPv4Prefix>{pfx("127.0.0.1/8")});

  const auto& eth = adapters[1];
  EXPECT_EQ(eth.friendlyName, "Ethernet");
  EXPECT_EQ(eth.ifIndex, 4u);
  // As on Windows, adapterName holds the GUID's text, while friendlyName is the name users see.
  EXPECT_EQ(eth.adapterName, eth.guid.str());
  EXPECT_EQ(eth.ipv4Metric, 25u);
  EXPECT_EQ(eth.operStatus, IfOperStatusUp);
  EXPECT_TRUE(eth.flags & AdapterFlagIpv4Enabled);
  EXPECT_EQ(eth.unicastAddresses, std::vector<IPv4Prefix>{pfx("192.168.1.23/24")});
  EXPECT_EQ(eth.gateways, std::vector<IPv4>{ip("192.168.1.1")});
  EXPECT_EQ(eth.dnsServers, std::vector<IPv4>{ip(kSimHostDnsServer)});
  EXPECT_FALSE(eth.physicalAddress.empty());

  auto defaults = routesTo("0.0.0.0/0");
  ASSERT_EQ(defaults.size(), 1u);
  EXPECT_EQ(defaults[0].luid, eth.luid);
  EXPECT_EQ(defaults[0].ifIndex, 4u);
  EXPECT_EQ(defaults[0].nextHop, ip("192.168.1.1"));
  // This is the route's own metric. Windows ranks routes by route metric plus interface metric,
  // here 0 + 25.
  EXPECT_EQ(defaults[0].metric, 0u);
  // The interface's own on-link routes.
  for (auto dest : {"192.168.1.0/24", "192.168.1.23/32", "192.168.1.255/32", "127.0.0.0/8"})
    EXPECT_EQ(routesTo(dest).size(), 1u) << dest;
}

TEST_F(SimIpHelperTest, CreateAndDeleteRouteChangeTheTable) {
  auto eth = adapter("Ethernet");
  ForwardRow row{eth.luid, 0, pfx("203.0.113.7/32"), ip("192.168.1.1"), 1, IpProtoNetmgmt};
  ASSERT_TRUE(host->ipHelper->CreateRoute(row));
  auto added = routesTo("203.0.113.7/32");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].ifIndex, eth.ifIndex) << "the index is filled in from the LUID";
  EXPECT_EQ(added[0].nextHop, ip("192.168.1.1"));

  // The row still carries index 0 while the stored one has the adapter's index, so the delete has
  // to match by LUID.
  ASSERT_TRUE(host->ipHelper->DeleteRoute(row));
  EXPECT_TRUE(routesTo("203.0.113.7/32").empty());
}

TEST_F(SimIpHelperTest, RouteCallsFailLikeWindows) {
  auto eth = adapter("Ethernet");
  ForwardRow existing{eth.luid, eth.ifIndex, pfx("0.0.0.0/0"), ip("192.168.1.1"), 0, IpProtoNetmgmt};
  struct Case {
    const char* name;
    bool create;
    ForwardRow row;
    const char* error;
  } cases[] = {
      {"duplicate", true, existing, "The object already exists."},
      {"unknown interface", true, {0x99, 0, pfx("10.0.0.0/8"), ip("192.168.1.1"), 1, 3}, "Element not found."},
      {"host bits set", true, {eth.luid, 0, pfx("10.0.0.1/8"), ip("192.168.1.1"), 1, 3}, "The parameter is incorrect."},
      {"delete missing", false, {eth.luid, 0, pfx("10.9.9.0/24"), ip("192.168.1.1"), 1, 3}, "Element not found."},
      {"delete wrong next hop", false, {eth.luid, 0, pfx("0.0.0.0/0"), ip("192.168.1.2"), 0, 3}, "Element not found."},
  };
  auto before = routes();
  for (const auto& c : cases) {
    auto r = c.create ? host->ipHelper->CreateRoute(c.row) : host->ipHelper->DeleteRoute(c.row);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
  }
  // A create that slipped through would add a row and a delete would take one away, so the row
  // count shows either.
  EXPECT_EQ(routes().size(), before.size()) << "failed calls leave the table alone";
}

TEST_F(SimIpHelperTest, ConversionsRoundTripAndFailForUnknownInterfaces) {
  auto& iph = *host->ipHelper;
  // Index 4 is the default host's Ethernet adapter. The calls go from index to LUID and back, then
  // from LUID to GUID and back, so each conversion is checked against its inverse.
  auto luid = iph.IndexToLuid(4).value();
  EXPECT_EQ(iph.LuidToIndex(luid).value(), 4u);
  auto guid = iph.LuidToGuid(luid).value();
  EXPECT_EQ(iph.GuidToLuid(guid).value(), luid);

  Guid unknown;
  unknown.bytes[3] = 0xEE;
  EXPECT_EQ(iph.IndexToLuid(77).error().text(), "Element not found.");
  EXPECT_EQ(iph.LuidToIndex(0x1234).error().text(), "Element not found.");
  EXPECT_EQ(iph.LuidToGuid(0x1234).error().text(), "Element not found.");
  EXPECT_EQ(iph.GuidToLuid(unknown).error().text(), "Element not found.");
  EXPECT_EQ(iph.GetInterfaceRow(0x1234).error().text(), "Element not found.");
}

TEST_F(SimIpHelperTest, WireGuardAdapterIsAnOrdinaryInterface) {
  auto wg = makeWg("wg0");
  auto& iph = *host->ipHelper;
  // Reads a fresh adapter list at every call, so each check sees the state at that moment; an
  // empty optional means the adapter is gone.
  auto find = [&] {
    auto all = iph.GetAdapters(GaaFlagIncludeAllInterfaces).value();
    for (const auto& a : all)
      if (a.friendlyName == "wg0") return std::optional<AdapterInfo>(a);
    return std::optional<AdapterInfo>();
  };
  ASSERT_TRUE(find());
  EXPECT_EQ(find()->luid, wg->luid());
  EXPECT_EQ(find()->operStatus, IfOperStatusDown) << "down until the driver sets it up";
  ASSERT_TRUE(wg->SetState(WgAdapterState::Up));
  EXPECT_EQ(find()->operStatus, IfOperStatusUp);

  // The MTU change the service makes through the interface row.
  auto row = iph.GetInterfaceRow(wg->luid()).value();
  row.nlMtu = 1380;
  ASSERT_TRUE(iph.SetInterfaceRow(row));
  EXPECT_EQ(iph.GetInterfaceRow(wg->luid())->nlMtu, 1380u);
  EXPECT_EQ(find()->mtu, 1380u);
  // Only nlMtu differs from the row just accepted, so the refusal can come only from the value
  // 500.
  row.nlMtu = 500;
  EXPECT_EQ(iph.SetInterfaceRow(row).error().text(), "The parameter is incorrect.");

  // Closing removes the interface and every route on it.
  ASSERT_TRUE(iph.CreateRoute({wg->luid(), 0, pfx("10.10.0.0/16"), ip("0.0.0.0"), 1, IpProtoNetmgmt}));
  // The wg object outlives Close, so its LUID can still be used to look for leftover routes.
  ASSERT_TRUE(wg->Close());
  EXPECT_FALSE(find());
  for (const auto& r : routes()) EXPECT_NE(r.luid, wg->luid()) << r.destination.str();
}

TEST_F(SimIpHelperTest, InterfaceDnsSettingsReplaceAndRestoreDhcpServers) {
  auto eth = adapter("Ethernet");
  auto& iph = *host->ipHelper;
  ASSERT_TRUE(iph.SetInterfaceDnsSettings(eth.guid, {"127.0.0.5", "10.0.0.53"}, {"corp.example"}));
  auto a = adapter("Ethernet");
  EXPECT_EQ(a.dnsServers(), (std::vector<IPv4>{ip("127.0.0.5"), ip("10.0.0.53")}));
  EXPECT_EQ(a.searchList, std::vector<std::string>{"corp.example"});

  // Empty lists take the override away, and the server the host started with is in effect again.
  // dnsServers() therefore gives the servers in effect, not the last ones set.
  ASSERT_TRUE(iph.SetInterfaceDnsSettings(eth.guid, {}, {}));
  EXPECT_EQ(adapter("Ethernet").dnsServers(), std::vector<IPv4>{ip(kSimHostDnsServer)});

  EXPECT_EQ(iph.SetInterfaceDnsSettings(eth.guid, {"not-an-ip"}, {}).error().text(), "The parameter is incorrect.");
  EXPECT_EQ(iph.SetInterfaceDnsSettings(Guid{}, {"1.1.1.1"}, {}).error().text(), "Element not found.");
}

TEST_F(SimIpHelperTest, EveryCallHasItsFault) {
  auto eth = adapter("Ethernet");
  auto& iph = *host->ipHelper;
  ForwardRow row{eth.luid, 0, pfx("198.51.100.0/24"), ip("192.168.1.1"), 1, IpProtoNetmgmt};
  // The order matters, because the third call of each entry really takes effect. CreateRoute
  // leaves the row that DeleteRoute then needs, and the SetInterfaceRow entry dereferences a
  // GetInterfaceRow result, which works only once that call's own fault has been used up.
  std::vector<std::pair<std::string, std::function<bool()>>> calls = {
      {"GetAdapters", [&] { return bool(iph.GetAdapters(0)); }},
      {"GetInterfaceRow", [&] { return bool(iph.GetInterfaceRow(eth.luid)); }},
      {"SetInterfaceRow", [&] { return bool(iph.SetInterfaceRow(*iph.GetInterfaceRow(eth.luid))); }},
      {"GetForwardTable", [&] { return bool(iph.GetForwardTable()); }},
      {"CreateRoute", [&] { return bool(iph.CreateRoute(row)); }},
      {"DeleteRoute", [&] { return bool(iph.DeleteRoute(row)); }},
      {"IndexToLuid", [&] { return bool(iph.IndexToLuid(4)); }},
      {"LuidToIndex", [&] { return bool(iph.LuidToIndex(eth.luid)); }},
      {"LuidToGuid", [&] { return bool(iph.LuidToGuid(eth.luid)); }},
      {"GuidToLuid", [&] { return bool(iph.GuidToLuid(eth.guid)); }},
      {"SetInterfaceDnsSettings", [&] { return bool(iph.SetInterfaceDnsSettings(eth.guid, {}, {})); }},
      {"NotifyRouteChange", [&] { return bool(iph.NotifyRouteChange(base::Signal(), [](auto&) {})); }},
      {"NotifyInterfaceChange", [&] { return bool(iph.NotifyInterfaceChange(base::Signal(), [](auto&) {})); }},
  };
  for (const auto& [name, call] : calls) {
    // The count of 2 makes the next two calls fail and lets the third through. Faults are keyed by
    // call, for example "iphlp.CreateRoute", so the other calls keep working meanwhile.
    sim->injectFault("iphlp." + name, "The network is not present.", 2);
    EXPECT_FALSE(call()) << name << " first";
    EXPECT_FALSE(call()) << name << " second";
    EXPECT_TRUE(call()) << name << " after the fault is spent";
  }
}

// Collects notifications from the platform thread.
template <typename T>
struct Seen {
  // Guards items, which the notifying thread appends to while the test's thread may be reading.
  std::mutex mu;
  std::vector<T> items;
  void add(const T& t) {
    std::lock_guard lk(mu);
    items.push_back(t);
  }
  // Returns a copy made under the lock, so the caller can walk it while further notifications come
  // in.
  std::vector<T> get() {
    std::lock_guard lk(mu);
    return items;
  }
};

// Whether routes exist, asked as a batch: the simulated host's own lookup
// and the default one (a read of the whole table) agree, row by row.
TEST_F(SimIpHelperTest, HasRoutesFindsRowsByLuidOrIndex) {
  auto& iph = *host->ipHelper;
  auto eth = adapter("Ethernet");
  ASSERT_TRUE(iph.CreateRoute({eth.luid, 0, pfx("203.0.113.7/32"), ip("192.168.1.1"), 1, IpProtoNetmgmt}));
  // Each row names its interface by LUID with index 0, or by index with LUID 0. The added route
  // has metric 1 but is asked for with 0, so the metric takes no part in the match. The last row
  // repeats the first, to show that a duplicate gets an answer of its own and the result stays
  // aligned with the question.
  struct Case {
    const char* what;
    ForwardRow row;
    bool present;
  } cases[] = {
      {"by luid", {eth.luid, 0, pfx("203.0.113.7/32"), ip("192.168.1.1"), 0, 0}, true},
      {"by index", {0, eth.ifIndex, pfx("203.0.113.7/32"), ip("192.168.1.1"), 0, 0}, true},
      {"the host's default route", {eth.luid, 0, pfx("0.0.0.0/0"), ip("192.168.1.1"), 0, 0}, true},
      {"another next hop", {eth.luid, 0, pfx("203.0.113.7/32"), ip("192.168.1.2"), 0, 0}, false},
      {"another prefix length", {eth.luid, 0, pfx("203.0.113.0/24"), ip("192.168.1.1"), 0, 0}, false},
      {"another interface", {0, eth.ifIndex + 1, pfx("203.0.113.7/32"), ip("192.168.1.1"), 0, 0}, false},
      {"asked twice", {eth.luid, 0, pfx("203.0.113.7/32"), ip("192.168.1.1"), 0, 0}, true},
  };
  std::vector<ForwardRow> rows;
  for (const auto& c : cases) rows.push_back(c.row);
  auto sim = iph.HasRoutes(rows);
  // The qualified name turns off virtual dispatch, so this runs the base class's version on the
  // same object. The local sim above hides the fixture's member of that name.
  auto byTable = iph.IpHelper::HasRoutes(rows);
  ASSERT_TRUE(sim && byTable);
  ASSERT_EQ(sim->size(), rows.size());
  ASSERT_EQ(byTable->size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ((*sim)[i], cases[i].present) << cases[i].what;
    EXPECT_EQ((*byTable)[i], cases[i].present) << cases[i].what << " (whole table)";
  }
}

TEST_F(SimIpHelperTest, RouteChangesAreNotifiedUntilStopCloses) {
  auto& iph = *host->ipHelper;
  auto eth = adapter("Ethernet");
  Seen<RouteChange> seen;
  base::Signal stop;
  // The callback calls back into the IP helper, as a gateway watcher does.
  std::atomic<size_t> tableSizeInCallback{0};
  ASSERT_TRUE(iph.NotifyRouteChange(stop, [&](const RouteChange& c) {
    // A host that notified while holding a non-recursive lock needed by this read would hang here.
    tableSizeInCallback = iph.GetForwardTable()->size();
    seen.add(c);
  }));
  // The host already has a default route through 192.168.1.1. Another next hop makes this a second
  // row beside it, not a duplicate.
  ForwardRow row{eth.luid, 0, pfx("0.0.0.0/0"), ip("192.168.1.254"), 5, IpProtoNetmgmt};
  ASSERT_TRUE(iph.CreateRoute(row));
  ASSERT_TRUE(iph.DeleteRoute(row));
  // Delivery is asynchronous, so without this wait the list could still be short of one or both
  // changes.
  sim->waitNotificationsDeliveredForTest();
  auto got = seen.get();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].type, NotificationType::Added);
  EXPECT_EQ(got[0].row.nextHop, ip("192.168.1.254"));
  EXPECT_EQ(got[0].prefixLength, 0);
  EXPECT_EQ(got[1].type, NotificationType::Deleted);
  EXPECT_GT(tableSizeInCallback.load(), 0u);

  RouteChange fired;
  // A create gives Added and a delete gives Deleted, so a Parameter change is handed in directly.
  // It brings the count from 2 to 3.
  fired.type = NotificationType::Parameter;
  sim->fireRouteChangeForTest(fired);
  sim->waitNotificationsDeliveredForTest();
  EXPECT_EQ(seen.get().size(), 3u);

  stop.close();
  ASSERT_TRUE(iph.CreateRoute(row));
  sim->fireRouteChangeForTest(fired);
  // Without the wait, a callback that came late in spite of the closed signal could go unseen by
  // the check below.
  sim->waitNotificationsDeliveredForTest();
  EXPECT_EQ(seen.get().size(), 3u) << "nothing after stop";
}

TEST_F(SimIpHelperTest, ClosingStopWaitsForACallbackInProgress) {
  auto& iph = *host->ipHelper;
  base::Signal stop;
  // entered tells the test that the callback is running, and release keeps it there until the test
  // lets it go.
  std::promise<void> entered, release;
  auto releaseFut = release.get_future();
  std::atomic<bool> finished{false};
  ASSERT_TRUE(iph.NotifyRouteChange(stop, [&](const RouteChange&) {
    // A promise can be set only once and a second set_value throws, so this test must cause
    // exactly one notification.
    entered.set_value();
    releaseFut.wait();
    finished = true;
  }));
  ASSERT_TRUE(iph.CreateRoute({adapter("Ethernet").luid, 0, pfx("10.1.0.0/16"), ip("192.168.1.1"), 1, 3}));
  entered.get_future().wait();
  bool finishedWhenCloseReturned = false;
  std::thread closer([&] {
    stop.close();
    // Read straight after close() returns. Had close() not waited, the callback would still be
    // blocked on release and this would be false. The plain bool is fine because join() orders the
    // write before the check.
    finishedWhenCloseReturned = finished;
  });
  // A closer slower than this cannot fail the test: it would just find the callback released or
  // done already.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // lets the closer reach its wait
  release.set_value();
  closer.join();
  EXPECT_TRUE(finishedWhenCloseReturned);
}

TEST_F(SimIpHelperTest, CallbackMayCloseItsOwnStop) {
  auto& iph = *host->ipHelper;
  base::Signal stop;
  std::atomic<int> calls{0};
  ASSERT_TRUE(iph.NotifyRouteChange(stop, [&](const RouteChange&) {
    ++calls;
    // close() waits for a running callback, so here it has to leave out the callback that is
    // calling it, or it would wait for itself for ever.
    stop.close();
  }));
  ASSERT_TRUE(iph.CreateRoute({adapter("Ethernet").luid, 0, pfx("10.1.0.0/16"), ip("192.168.1.1"), 1, 3}));
  ASSERT_TRUE(iph.CreateRoute({adapter("Ethernet").luid, 0, pfx("10.2.0.0/16"), ip("192.168.1.1"), 1, 3}));
  sim->waitNotificationsDeliveredForTest();
  // Two routes but one call: the second change may already be queued when stop closes, and has to
  // be dropped all the same.
  EXPECT_EQ(calls.load(), 1);
}

// A burst under a hold is notified once the hold ends, in order, and a
// subscriber that stops halfway sees no more of it.
TEST_F(SimIpHelperTest, ChangesUnderAHoldAreNotifiedWhenItEnds) {
  auto& iph = *host->ipHelper;
  Seen<RouteChange> all;
  base::Signal allStop, firstStop;
  std::atomic<int> firstCalls{0};
  ASSERT_TRUE(iph.NotifyRouteChange(allStop, [&](const RouteChange& c) { all.add(c); }));
  ASSERT_TRUE(iph.NotifyRouteChange(firstStop, [&](const RouteChange&) {
    ++firstCalls;
    firstStop.close();
  }));
  const std::vector<const char*> burst{"10.1.0.0/16", "10.2.0.0/16", "10.3.0.0/16"};
  auto hold = iph.HoldChanges();
  auto inner = iph.HoldChanges();
  for (const auto& p : burst)
    ASSERT_TRUE(iph.CreateRoute({adapter("Ethernet").luid, 0, pfx(p), ip("192.168.1.1"), 1, 3}));
  inner.reset();
  // Returns although changes are pending, so changes under a hold do not count as undelivered;
  // otherwise this would block while hold is still alive.
  sim->waitNotificationsDeliveredForTest();
  EXPECT_TRUE(all.get().empty()) << "held until the last hold ends";
  hold.reset();
  sim->waitNotificationsDeliveredForTest();
  auto got = all.get();
  ASSERT_EQ(got.size(), burst.size());
  for (size_t i = 0; i < burst.size(); ++i) {
    EXPECT_EQ(got[i].type, NotificationType::Added);
    EXPECT_EQ(got[i].row.destination, pfx(burst[i]));
  }
  // This subscriber closed its signal during the first of the three changes, so the other two pass
  // it by while the first subscriber gets them all.
  EXPECT_EQ(firstCalls.load(), 1);
  allStop.close();
}

TEST_F(SimIpHelperTest, InterfaceChangesAreNotified) {
  Seen<InterfaceChange> seen;
  base::Signal stop;
  ASSERT_TRUE(host->ipHelper->NotifyInterfaceChange(stop, [&](const InterfaceChange& c) { seen.add(c); }));
  auto wg = makeWg("wg0");
  ASSERT_TRUE(wg->SetState(WgAdapterState::Up));
  ASSERT_TRUE(wg->Close());
  sim->waitNotificationsDeliveredForTest();
  auto got = seen.get();
  // One event for each step: creating the adapter, bringing it up and closing it. Driver actions
  // thus reach subscribers of the IP helper.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].type, NotificationType::Added);
  EXPECT_EQ(got[1].type, NotificationType::Parameter);
  EXPECT_EQ(got[2].type, NotificationType::Deleted);
  for (const auto& c : got) EXPECT_EQ(c.luid, wg->luid());
  stop.close();
}

}  // namespace
}  // namespace simtest

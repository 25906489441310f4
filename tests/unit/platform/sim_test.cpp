/*
 * Runs the simulated Windows host without a real service manager or driver. The first tests drive
 * a service handler through its life: it reports Running, answers requests from a queue and ends
 * on Stop, and the recorded status history is then compared. The others create, open and close a
 * WireGuard adapter through the driver interface, with an injected fault on the way, and apply a
 * chain of configurations to one device, where each step builds on the peers the step before left
 * behind.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/sim/sim_host.h"
#include "platform/sim/wgdriver.h"
#include "support/eventually.h"

namespace {

using namespace platform;
using namespace platform::sim;

// The status callback throws away what it gets, because the tests read history() instead. Passing
// false for asService gives a process that was not started as a service.
SimHostPtr makeSim(bool asService = true) {
  auto scm = std::make_shared<SimScm>(asService, [](const std::string&, const ServiceStatus&) {});
  scm->setHandleSignals(false);
  return SimHost::create(std::make_shared<EnvPaths>("/tmp/unused"), scm);
}

// Reports what the manager asks it, then stops on Stop.
class EchoHandler : public ServiceHandler {
 public:
  // Blocks in pop() until Stop arrives or the queue yields nothing more, so the caller must run it
  // on a thread of its own if it wants to send requests.
  ExecuteResult Execute(const std::vector<std::string>& args, ChangeRequestQueue& requests,
                        StatusQueue& changes) override {
    seenArgs = args;
    changes.push(ServiceStatus{ServiceState::Running, AcceptStop});
    // A promise can be set only once, so one handler object is good for a single run.
    running.set_value();
    while (auto r = requests.pop()) {
      if (r->cmd == ServiceCmd::Interrogate) changes.push(r->currentStatus);
      if (r->cmd == ServiceCmd::Stop) break;
    }
    // True marks the 7 as the service's own exit code; the test finds it again in
    // serviceSpecificExitCode.
    return {true, 7};
  }
  std::vector<std::string> seenArgs;
  std::promise<void> running;
};

TEST(SimScm, RunsTheHandlerAndReportsTheExit) {
  auto sim = makeSim();
  EchoHandler h;
  auto fut = h.running.get_future();
  // Run returns only after the handler has ended, hence the separate thread.
  std::thread t([&] { ASSERT_TRUE(sim->scm().Run("svc", h)); });
  fut.wait();
  // The manager knows the status once its reporter has taken it.
  testsupport::eventually([&] { return !sim->scm().history().empty(); });
  // Interrogate is answered with the status the manager already has.
  EXPECT_TRUE(sim->scm().Control(ServiceCmd::Interrogate));
  EXPECT_TRUE(sim->scm().Control(ServiceCmd::Stop));
  // After the join the handler's thread is done, so seenArgs can be read without a lock.
  t.join();
  EXPECT_FALSE(sim->scm().Control(ServiceCmd::Stop));  // nothing runs any more

  auto hist = sim->scm().history();
  // The handler pushed Running and, for Interrogate, the same status again. It never pushes
  // Stopped: that third entry is recorded when Execute returns.
  ASSERT_EQ(hist.size(), 3u);
  EXPECT_EQ(hist[0], (ServiceStatus{ServiceState::Running, AcceptStop}));
  EXPECT_EQ(hist[1], hist[0]);
  EXPECT_EQ(hist[2].state, ServiceState::Stopped);
  EXPECT_EQ(hist[2].win32ExitCode, ErrorServiceSpecificError);
  EXPECT_EQ(hist[2].serviceSpecificExitCode, 7u);
  EXPECT_EQ(h.seenArgs, std::vector<std::string>{"svc"});
}

TEST(SimScm, NotAServiceCannotBeDispatched) {
  auto sim = makeSim(false);
  EXPECT_FALSE(sim->scm().IsWindowsService().value());
  EchoHandler h;
  // This runs on the test's own thread with nobody to send Stop, so Run has to fail without
  // waiting in the handler.
  EXPECT_FALSE(sim->scm().Run("svc", h));
}

TEST(SimWgDriver, AdapterLifecycleAndFaults) {
  auto sim = makeSim();
  auto drv = sim->host()->wgDriver;
  Guid g;
  g.bytes[0] = 1;
  auto a = drv->CreateAdapter("wg0", "WireGuard", g);
  ASSERT_TRUE(a);
  // The GUID differs from the first adapter's, so the name alone causes the refusal.
  EXPECT_FALSE(drv->CreateAdapter("wg0", "WireGuard", Guid{})) << "duplicate name";
  EXPECT_EQ((*a)->GetState().value(), WgAdapterState::Down);
  ASSERT_TRUE((*a)->SetState(WgAdapterState::Up));
  EXPECT_EQ(sim->with([](SimMachine& m) { return m.adapterByName("wg0")->state; }), WgAdapterState::Up);

  // The last argument is the number of calls that fail: the first SetState below is refused and
  // the second goes through.
  sim->injectFault("wg.SetAdapterState", "The device is not ready for use.", 1);
  auto failed = (*a)->SetState(WgAdapterState::Down);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "The device is not ready for use.");
  EXPECT_TRUE((*a)->SetState(WgAdapterState::Down)) << "fault fires once";

  // An opened handle does not remove the adapter; the creating one does.
  auto opened = drv->OpenAdapter("wg0");
  ASSERT_TRUE(opened);
  ASSERT_TRUE((*opened)->Close());
  EXPECT_TRUE(sim->with([](SimMachine& m) { return m.adapterByName("wg0") != nullptr; }));
  ASSERT_TRUE((*a)->Close());
  EXPECT_TRUE(sim->with([](SimMachine& m) { return m.adapterByName("wg0") == nullptr; }));
  // The handle object outlives the adapter, but calls on it now return an error.
  EXPECT_FALSE((*a)->GetState());
}

TEST(SimWgDriver, ConfigurationFollowsDriverSemantics) {
  auto peer = [](uint8_t id, std::vector<std::string> ips) {
    WgPeerConfig p;
    p.publicKey[0] = id;
    for (auto& s : ips) p.allowedIPs.push_back(*IPv4Prefix::parse(s));
    return p;
  };
  WgDeviceConfig dev;
  WgDeviceConfig in;
  in.privateKey = WgKey{};
  // Both peers are new to the empty device, so they are added with one address each.
  in.peers = {peer(1, {"10.0.0.1/32"}), peer(2, {"10.0.0.2/32"})};
  applyConfig(dev, in);
  ASSERT_EQ(dev.peers.size(), 2u);

  // Without replace-peers: add to peer 1's allowed IPs, remove peer 2.
  WgDeviceConfig upd;
  upd.replacePeers = false;
  auto p1 = peer(1, {"10.1.0.0/16"});
  p1.replaceAllowedIPs = false;
  auto p2 = peer(2, {});
  p2.remove = true;
  auto p3 = peer(3, {});
  // Peer 3 is not on the device, and with updateOnly set it must not be created.
  p3.updateOnly = true;
  upd.peers = {p1, p2, p3};
  applyConfig(dev, upd);
  ASSERT_EQ(dev.peers.size(), 1u);
  EXPECT_EQ(dev.peers[0].allowedIPs.size(), 2u);

  // Allowed IPs are a set routed to one peer: appending one the peer holds
  // changes nothing, appending one another peer holds moves it.
  WgDeviceConfig two;
  two.replacePeers = false;
  two.peers = {peer(5, {"10.5.0.1/32"})};
  applyConfig(dev, two);
  WgDeviceConfig again;
  again.replacePeers = false;
  // Covers each case in one list: a prefix the peer holds, one that peer 5 holds, and a new one
  // given twice. Two held plus one moved plus one new makes the four expected below.
  auto back = peer(1, {"10.1.0.0/16", "10.5.0.1/32", "10.6.0.1/32", "10.6.0.1/32"});
  back.replaceAllowedIPs = false;
  again.peers = {back};
  applyConfig(dev, again);
  ASSERT_EQ(dev.peers.size(), 2u);
  std::vector<std::string> ips1, ips5;
  for (const auto& a : dev.peers[0].allowedIPs) ips1.push_back(a.str());
  for (const auto& a : dev.peers[1].allowedIPs) ips5.push_back(a.str());
  EXPECT_EQ(ips1, (std::vector<std::string>{"10.0.0.1/32", "10.1.0.0/16", "10.5.0.1/32", "10.6.0.1/32"}));
  // Losing its last allowed IP does not remove peer 5, which stays in the list.
  EXPECT_TRUE(ips5.empty()) << ips5.size();

  // Replace-peers drops everything not listed.
  WgDeviceConfig rep;
  // replacePeers keeps its default here, which is to replace, so peers 1 and 5 both go.
  rep.peers = {peer(4, {"10.4.0.0/24"})};
  applyConfig(dev, rep);
  auto st = readConfig(dev);
  ASSERT_EQ(st.peers.size(), 1u);
  EXPECT_EQ(st.peers[0].publicKey[0], 4);
  EXPECT_EQ(st.peers[0].allowedIPs[0].str(), "10.4.0.0/24");
}

}  // namespace

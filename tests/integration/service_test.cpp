// The service handler under the simulated service control manager, in
// process: status reports, the control loop and the stop order.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/log.h"
#include "platform/sim/sim_host.h"
#include "service/app/service.h"
#include "service/tunnel/manager.h"
#include "support/mock_roles.h"
#include "support/runtime.h"
#include "support/tempdir.h"

namespace {

using namespace platform;
using platform::sim::SimHost;
using platform::sim::SimMachine;

// A manager that records whether the adapter was still there and up when
// the clean-up ran.
service::ManagerDeps depsFor(HostPtr host) {
  service::ManagerDeps d;
  d.host = std::move(host);
  d.deviceName = "wgtest";
  d.settings.adapterCreateRetryDelay = std::chrono::milliseconds(1);
  return d;
}

class RecordingProvider : public service::TunnelManager {
 public:
  RecordingProvider(HostPtr host, std::shared_ptr<SimHost> sim)
      : service::TunnelManager(depsFor(std::move(host))), sim_(std::move(sim)) {}
  void CleanupConfigs() override {
    adapterUpAtCleanup = sim_->with([](SimMachine& m) {
      auto* a = m.adapterByName("wgtest");
      return a && a->state == WgAdapterState::Up;
    });
    cleanups++;
    service::TunnelManager::CleanupConfigs();
  }
  std::atomic<int> cleanups{0};
  std::optional<bool> adapterUpAtCleanup;

 private:
  std::shared_ptr<SimHost> sim_;
};

class ServiceRun : public testsupport::RuntimeTest {
 protected:
  void SetUp() override {
    reports_.clear();
    auto scm = std::make_shared<sim::SimScm>(true, [this](const std::string&, const ServiceStatus& s) {
      std::lock_guard lk(mu_);
      reports_.push_back(s);
      cv_.notify_all();
    });
    scm->setHandleSignals(false);
    sim_ = SimHost::create(std::make_shared<EnvPaths>(dir_.str()), scm);
    pr_ = std::make_shared<RecordingProvider>(sim_->host(), sim_);
    svc_ = std::make_unique<service::cpxyService>("wgtest", 0, pr_,
                                                  std::make_shared<service::DnsEventQueue>(1),
                                                  std::make_shared<service::GWEventQueue>(1));
    svc_->runtime = rt;
  }

  void start() {
    runner_ = std::thread([this] { runResult_ = sim_->scm().Run("corvelwgs", *svc_); });
  }
  bool waitFor(ServiceState st) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] {
      for (const auto& r : reports_)
        if (r.state == st) return true;
      return false;
    });
  }
  std::vector<ServiceStatus> finish() {
    runner_.join();
    std::lock_guard lk(mu_);
    return reports_;
  }

  testsupport::TempDir dir_;
  std::shared_ptr<SimHost> sim_;
  std::shared_ptr<RecordingProvider> pr_;
  std::unique_ptr<service::cpxyService> svc_;
  std::thread runner_;
  base::Status runResult_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ServiceStatus> reports_;
};

TEST_F(ServiceRun, StopAndShutdownEndTheServiceCleanly) {
  for (ServiceCmd cmd : {ServiceCmd::Stop, ServiceCmd::Shutdown}) {
    SetUp();
    start();
    ASSERT_TRUE(waitFor(ServiceState::Running));
    ASSERT_TRUE(sim_->scm().Control(cmd));
    auto reports = finish();
    ASSERT_TRUE(runResult_);

    std::vector<ServiceStatus> want = {
        {ServiceState::StartPending, 0},
        {ServiceState::Running, AcceptStop | AcceptShutdown},
        {ServiceState::StopPending, 0},
        {ServiceState::Stopped, 0},
    };
    EXPECT_EQ(reports, want) << serviceCmdName(cmd);
    EXPECT_EQ(pr_->cleanups, 1);
    EXPECT_EQ(pr_->adapterUpAtCleanup, true) << "clean-up must run before the adapter goes";
    EXPECT_TRUE(sim_->with([](SimMachine& m) { return m.adapters.empty(); })) << "adapter closed at stop";
  }
}

TEST_F(ServiceRun, InterrogateEchoesAndOtherControlsAreIgnored) {
  start();
  ASSERT_TRUE(waitFor(ServiceState::Running));
  ASSERT_TRUE(sim_->scm().Control(ServiceCmd::Pause));
  ASSERT_TRUE(sim_->scm().Control(ServiceCmd::ParamChange));
  ASSERT_TRUE(sim_->scm().Control(ServiceCmd::Interrogate));
  ASSERT_TRUE(sim_->scm().Control(ServiceCmd::Stop));
  auto reports = finish();
  ASSERT_EQ(reports.size(), 5u);
  ServiceStatus running{ServiceState::Running, AcceptStop | AcceptShutdown};
  EXPECT_EQ(reports[1], running);
  EXPECT_EQ(reports[2], running) << "Interrogate answers with the status it came with";
  EXPECT_EQ(reports[3].state, ServiceState::StopPending);
}

TEST_F(ServiceRun, FailedAdapterCreationEndsWithServiceSpecificCode1) {
  sim_->injectFault("wg.CreateAdapter", "The system cannot find the file specified.", 15);
  start();
  auto reports = finish();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].state, ServiceState::StartPending);
  EXPECT_EQ(reports[1].state, ServiceState::Stopped);
  EXPECT_EQ(reports[1].win32ExitCode, sim::ErrorServiceSpecificError);
  EXPECT_EQ(reports[1].serviceSpecificExitCode, 1u);
  EXPECT_EQ(pr_->cleanups, 0);
}

TEST_F(ServiceRun, AdapterCreationRetriesUntilItSucceeds) {
  // Fourteen failures leave the fifteenth attempt.
  sim_->injectFault("wg.CreateAdapter", "A device attached to the system is not functioning.", 14);
  start();
  ASSERT_TRUE(waitFor(ServiceState::Running));
  EXPECT_TRUE(sim_->with([](SimMachine& m) {
    auto* a = m.adapterByName("wgtest");
    return a && a->state == WgAdapterState::Up && a->tunnelType == "WireGuard";
  }));
  sim_->scm().Control(ServiceCmd::Stop);
  finish();
}

// The event pumps hand every event to the manager, one at a time, and end
// when the stop signal closes.
TEST(EventPumps, DeliverEventsUntilStopped) {
  auto pr = std::make_shared<::testing::StrictMock<testsupport::MockHostEvents>>();
  EXPECT_CALL(*pr, ProcessDnsChangeEvent(::testing::_)).Times(5);
  EXPECT_CALL(*pr, ProcessGWChangeEvent(::testing::_)).Times(5);
  auto dnsQ = std::make_shared<service::DnsEventQueue>(1);
  auto gwQ = std::make_shared<service::GWEventQueue>(1);
  base::Signal stop;
  std::thread dnsPump(service::processDnsChangeEvents, pr, dnsQ, stop);
  std::thread gwPump(service::processNwEvents, pr, gwQ, stop);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(dnsQ->push(service::DnsConfig{}));
    ASSERT_TRUE(gwQ->push(service::GWInfo{}));
  }
  // Pushing into queues of capacity 1 only succeeds once the pump took the
  // previous event; wait until the last ones are taken.
  while (dnsQ->size() > 0 || gwQ->size() > 0) std::this_thread::yield();
  stop.close();
  dnsPump.join();
  gwPump.join();
}

TEST(EventPumps, AFaultEndsThePumpWithoutEndingTheProcess) {
  auto pr = std::make_shared<::testing::StrictMock<testsupport::MockHostEvents>>();
  EXPECT_CALL(*pr, ProcessGWChangeEvent(::testing::_))
      .WillOnce(::testing::Throw(std::runtime_error("gateway handler failed")));
  auto gwQ = std::make_shared<service::GWEventQueue>(2);
  base::Signal stop;
  gwQ->push(service::GWInfo{});
  gwQ->push(service::GWInfo{});
  std::thread pump(service::processNwEvents, pr, gwQ, stop);
  pump.join();  // ends on its own: the fault is contained, the pump not restarted
  EXPECT_EQ(gwQ->size(), 1u) << "the event behind the fault stays queued";
  EXPECT_FALSE(stop.closed());
}

}  // namespace

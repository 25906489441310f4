// The service handler under the simulated service control manager, in
// process: status reports, the control loop and the stop order.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "platform/sim/sim_host.h"
#include "platform/winmodel/machine_file.h"
#include "service/api/api_endpoints.h"
#include "service/app/service.h"
#include "service/tunnel/manager.h"
#include "sim_pc.h"
#include "support/mock_roles.h"
#include "support/runtime.h"
#include "support/tempdir.h"
#include "unit/service/api_test_support.h"
#include "unit/service/api_tls_client.h"

namespace {

using namespace platform;
using platform::sim::SimHost;
using platform::sim::SimMachine;

// A manager that records whether the adapter was still there and up when
// the clean-up ran.
service::ManagerDeps depsFor(HostPtr host, net::RuntimePtr rt = nullptr) {
  // The defaults suit a simulated PC: with 1 ms between attempts, even a start that uses up all
  // its tries to create the adapter ends quickly.
  service::ManagerDeps d;
  d.host = std::move(host);
  d.runtime = std::move(rt);
  d.deviceName = "wgtest";
  d.settings.adapterCreateRetryDelay = std::chrono::milliseconds(1);
  // DNS filtering's proxy and checks stay on loopback, where nothing answers.
  d.settings.dnsListenAddress = "127.0.0.1:0";
  d.settings.dnsFilter.healthName = "health.filter.test.";
  d.settings.urlFilter.cportal.connectivityCheckURL = "http://127.0.0.1:9/generate_204";
  return d;
}

// Counters are left out because they may move without any change of configuration; two snapshots
// can then be compared for equality.
base::json::Json machineState(SimHost& sim) {
  return sim.with([](SimMachine& m) { return simpc::machineWithoutCounters(m); });
}

// The real TunnelManager with two calls wrapped: the clean-up, to see the machine just before it,
// and the restore, to fail just after it. The real work still runs in both, so the tests see its
// true effect on the simulated machine.
class RecordingProvider : public service::TunnelManager {
 public:
  RecordingProvider(HostPtr host, std::shared_ptr<SimHost> sim, net::RuntimePtr rt)
      : service::TunnelManager(depsFor(std::move(host), std::move(rt))), sim_(std::move(sim)) {}
  void CleanupConfigs() override {
    // Taken before the real clean-up runs. A missing adapter and one that is not up both give
    // false.
    adapterUpAtCleanup = sim_->with([](SimMachine& m) {
      auto* a = m.adapterByName("wgtest");
      return a && a->state == WgAdapterState::Up;
    });
    cleanups++;
    // The hook runs while everything is still applied, so a test can look at the machine or send
    // requests in the middle of the stop.
    if (atCleanup) atCleanup();
    service::TunnelManager::CleanupConfigs();
  }
  // A fault after the restore applied what it restores.
  base::Status RestoreBaseConfigFromFile() override {
    // The real restore comes first, so its changes are on the machine when the exception leaves;
    // the caller gets no status for them.
    auto r = service::TunnelManager::RestoreBaseConfigFromFile();
    if (faultAfterRestore) throw std::runtime_error("restore blew up");
    return r;
  }
  std::atomic<int> cleanups{0};
  // Stays empty if the clean-up never ran, which keeps that case apart from an adapter that was
  // down.
  std::optional<bool> adapterUpAtCleanup;
  bool faultAfterRestore = false;
  std::function<void()> atCleanup;

 private:
  std::shared_ptr<SimHost> sim_;
};

// Runs the service handler on a thread of the test process. The simulated control manager calls
// back with each status report; the tests send controls, wait for states and at the end compare
// the list of reports.
class ServiceRun : public testsupport::RuntimeTest {
 protected:
  // Builds a fresh control manager, machine, manager and service over the same directory. Tests
  // call it again for each case, or after setting onAPc_, which the framework's own call comes too
  // early for. The earlier runner thread must have been joined first.
  void SetUp() override {
    reports_.clear();
    auto scm = std::make_shared<sim::SimScm>(true, [this](const std::string&, const ServiceStatus& s) {
      // Reports may come from the service's thread while the test reads them, so the lock guards
      // reports_ and the notify wakes waitFor().
      std::lock_guard lk(mu_);
      reports_.push_back(s);
      cv_.notify_all();
    });
    // The test process keeps its own signal handling; the service is stopped through Control()
    // instead.
    scm->setHandleSignals(false);
    if (onAPc_) {
      std::filesystem::create_directories(dir_.path() / "ProgramData/Corvel/corvelwgs");
      sim_ = SimHost::create(std::make_shared<EnvPaths>(dir_.str()), scm, SimMachine::defaultWindowsHost());
    } else {
      sim_ = SimHost::create(std::make_shared<EnvPaths>(dir_.str()), scm);
    }
    pr_ = std::make_shared<RecordingProvider>(sim_->host(), sim_, rt);
    // API port 0 lets the system choose; apiPort() tells the actual one once the service runs.
    // Both event queues hold a single event.
    svc_ = std::make_unique<service::cpxyService>("wgtest", 0, pr_,
                                                  std::make_shared<service::DnsEventQueue>(1),
                                                  std::make_shared<service::GWEventQueue>(1));
    svc_->runtime = rt;
  }

  void start() {
    // Run() returns only when the service has ended, hence the thread. runResult_ is written there
    // without the lock, so read it only after finish() has joined.
    runner_ = std::thread([this] { runResult_ = sim_->scm().Run("corvelwgs", *svc_); });
  }
  bool waitFor(ServiceState st) {
    std::unique_lock lk(mu_);
    // Searches all the reports so far, so a state that has already come and gone still counts.
    // Returns false after 20 seconds without it.
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] {
      for (const auto& r : reports_)
        if (r.state == st) return true;
      return false;
    });
  }
  std::vector<ServiceStatus> finish() {
    // Joining first makes sure the last report is in the list before it is copied.
    runner_.join();
    std::lock_guard lk(mu_);
    return reports_;
  }

  testsupport::TempDir dir_;
  bool onAPc_ = false;  // a PC with a network, not a bare machine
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
    // Each command needs a service that has not run yet, so everything is built anew and the list
    // of reports starts empty.
    SetUp();
    start();
    ASSERT_TRUE(waitFor(ServiceState::Running));
    ASSERT_TRUE(sim_->scm().Control(cmd));
    auto reports = finish();
    ASSERT_TRUE(runResult_);

    // The complete sequence in order. Controls are accepted only in Running; the pending and
    // stopped states accept none.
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
  // Control() succeeds for Pause and ParamChange, but neither produces a report: the next one
  // after Running is the answer to Interrogate.
  ASSERT_TRUE(sim_->scm().Control(ServiceCmd::Pause));
  ASSERT_TRUE(sim_->scm().Control(ServiceCmd::ParamChange));
  ASSERT_TRUE(sim_->scm().Control(ServiceCmd::Interrogate));
  ASSERT_TRUE(sim_->scm().Control(ServiceCmd::Stop));
  auto reports = finish();
  // StartPending, Running, the answer to Interrogate, StopPending and Stopped.
  ASSERT_EQ(reports.size(), 5u);
  ServiceStatus running{ServiceState::Running, AcceptStop | AcceptShutdown};
  EXPECT_EQ(reports[1], running);
  EXPECT_EQ(reports[2], running) << "Interrogate answers with the status it came with";
  EXPECT_EQ(reports[3].state, ServiceState::StopPending);
}

TEST_F(ServiceRun, FailedAdapterCreationEndsWithServiceSpecificCode1) {
  // Fifteen faults use up every attempt. With fourteen the last one succeeds, as
  // AdapterCreationRetriesUntilItSucceeds shows.
  sim_->injectFault("wg.CreateAdapter", "The system cannot find the file specified.", 15);
  start();
  auto reports = finish();
  // A start that fails goes straight from StartPending to Stopped, with neither Running nor
  // StopPending between them.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].state, ServiceState::StartPending);
  EXPECT_EQ(reports[1].state, ServiceState::Stopped);
  // This Windows code says that the real reason is in the service-specific code, here 1.
  EXPECT_EQ(reports[1].win32ExitCode, ErrorServiceSpecificError);
  EXPECT_EQ(reports[1].serviceSpecificExitCode, 1u);
  // The start failed before anything was restored, so there is nothing to give back.
  EXPECT_EQ(pr_->cleanups, 0);
}

// Once the restore ran, every way out gives back what it applied; a
// contained fault is reported as a failure, not as a normal stop.
TEST_F(ServiceRun, AFailedStartOrAContainedFaultStillCleansUpAndReportsFailure) {
  struct Case {
    const char* name;
    bool noRuntime;  // the control API cannot be built
    bool fault;
  };
  // Has to be set before SetUp() in the loop, which builds the machine from it. The restore needs
  // an Ethernet adapter whose DNS it can take over.
  onAPc_ = true;
  for (const Case& c : {Case{"control API not built", true, false}, Case{"fault after the restore", false, true}}) {
    SetUp();
    // A saved configuration with DNS filtering on: the restore takes the
    // host's DNS over again.
    {
      // Plays an earlier run of the service on the same machine. HandleBaseConfig() saves the
      // configuration; the clean-up then gives the DNS back but leaves the saved file for the
      // restore to find.
      auto earlier = std::make_shared<service::TunnelManager>(depsFor(sim_->host(), rt));
      service::BaseConfig b;
      b.IsDnsfilterEnabled = true;
      b.ExternalDeviceID = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
      b.Nameservers = std::vector<std::string>{"127.0.1.99"};
      ASSERT_EQ(earlier->HandleBaseConfig(b).ErrorCode, 0) << c.name;
      earlier->CleanupConfigs();
      ASSERT_TRUE(earlier->Close());
    }
    // Taken after the earlier manager has cleaned up, so it shows the host's own DNS, the state
    // the failed run must return to.
    const auto before = machineState(*sim_);
    std::optional<bool> takenOver;
    pr_->atCleanup = [&] {
      // Looks just before the clean-up. Without it the final comparison would also pass if the
      // restore had never touched the DNS.
      takenOver = sim_->with([](SimMachine& m) { return !m.adapterByName("Ethernet")->staticDns.empty(); });
    };
    // Only the service loses its runtime. The manager got its own in SetUp(), so the restore still
    // works and the failure comes after it.
    if (c.noRuntime) svc_->runtime = nullptr;
    pr_->faultAfterRestore = c.fault;
    start();
    auto reports = finish();
    ASSERT_EQ(reports.size(), 2u) << c.name;
    EXPECT_EQ(reports[0].state, ServiceState::StartPending) << c.name;
    EXPECT_EQ(reports[1].state, ServiceState::Stopped) << c.name;
    EXPECT_EQ(reports[1].win32ExitCode, ErrorServiceSpecificError) << c.name;
    EXPECT_EQ(reports[1].serviceSpecificExitCode, 1u) << c.name;
    EXPECT_EQ(pr_->cleanups, 1) << c.name;
    EXPECT_EQ(pr_->adapterUpAtCleanup, true) << c.name << ": clean-up runs before the adapter goes";
    EXPECT_EQ(takenOver, true) << c.name << ": the restore took the host's DNS over";
    const auto after = machineState(*sim_);
    // On a mismatch the message shows the difference as a JSON patch instead of two whole
    // machines.
    EXPECT_EQ(after, before) << c.name << ": " << base::json::Json::diff(before, after).dump();
  }
}

// A configuring request that arrives once the stop's clean-up has begun is
// refused (it would re-apply what the clean-up removes); reads still answer.
TEST_F(ServiceRun, ConfiguringRequestsAreRefusedOnceTheStopBegins) {
  ::setenv("CORVEL_API_SIGNING_KEY", apitest::kKey.c_str(), 1);
  // The destructor also runs when a failed ASSERT leaves the test early, so the key does not leak
  // into later tests.
  struct Unset {
    ~Unset() { ::unsetenv("CORVEL_API_SIGNING_KEY"); }
  } unset;
  SetUp();
  struct Reply {
    int status = 0;
    std::string body;
  };
  auto call = [&](const std::string& method, const std::string& path, const std::string& body) {
    apitest::TlsClient client(svc_->apiPort());
    Reply out;
    // Status 0 means no connection, or not exactly one reply; either way the checks on the status
    // fail.
    if (!client.ok()) return out;
    auto req = apitest::signedRequest(method, path, body);
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    client.send(apitest::rawRequest(req));
    auto replies = apitest::parseResponses(client.readAll());
    if (replies.size() == 1) out = {replies[0].status, replies[0].body};
    return out;
  };
  std::vector<std::pair<std::string, Reply>> during;
  // Called within the stop, which waits until the four requests are answered. The API must
  // therefore still be serving while the clean-up runs. The list needs no lock, as it is read only
  // after finish() has joined.
  pr_->atCleanup = [&] {
    during.emplace_back("POST /tun/config", call("POST", "/tun/config", R"({"service_tunnel_id": "st-late"})"));
    during.emplace_back("POST /tun/baseconfig", call("POST", "/tun/baseconfig", R"({"nrpt_config": true})"));
    during.emplace_back("POST /tun/delete", call("POST", "/tun/delete", ""));
    during.emplace_back("GET /tun/tunnelstatus", call("GET", "/tun/tunnelstatus", ""));
  };
  start();
  ASSERT_TRUE(waitFor(ServiceState::Running));
  ASSERT_NE(svc_->apiPort(), 0);
  ASSERT_TRUE(sim_->scm().Control(ServiceCmd::Stop));
  finish();
  ASSERT_EQ(during.size(), 4u);
  // The first three entries are the requests that change something; the fourth, a read, is checked
  // on its own below.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(during[i].second.status, 503) << during[i].first;
    // Parsing without exceptions: a body that is not JSON gives a value that is no object, and the
    // next check reports it with its text.
    auto j = base::json::Json::parse(during[i].second.body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << during[i].first << ": " << during[i].second.body;
    EXPECT_EQ(j["error_code"], service::ErrCodeOperationFailed) << during[i].first;
    EXPECT_EQ(j["error_description"], service::kStoppingText) << during[i].first;
  }
  EXPECT_EQ(during[3].second.status, 200) << "reads still answer";
  // Asks the manager directly, as the API is gone by now. Neither refused configuration left a
  // trace in it.
  EXPECT_EQ(pr_->HandleTunnelStatus().Status, "NotConfigured");
  EXPECT_FALSE(pr_->HandleBaseConfigStatus().ITPConfigured);
}

TEST_F(ServiceRun, AdapterCreationRetriesUntilItSucceeds) {
  // Fourteen failures leave the fifteenth attempt.
  sim_->injectFault("wg.CreateAdapter", "A device attached to the system is not functioning.", 14);
  start();
  ASSERT_TRUE(waitFor(ServiceState::Running));
  // An adapter that merely exists is not enough: after the retries it must also be up and of the
  // right type.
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
  // A strict mock fails on any call that is not expected, so events of another kind reaching the
  // manager would show.
  auto pr = std::make_shared<::testing::StrictMock<testsupport::MockHostEvents>>();
  EXPECT_CALL(*pr, ProcessDnsChangeEvent(::testing::_)).Times(5);
  EXPECT_CALL(*pr, ProcessGWChangeEvent(::testing::_)).Times(5);
  auto dnsQ = std::make_shared<service::DnsEventQueue>(1);
  auto gwQ = std::make_shared<service::GWEventQueue>(1);
  base::Signal stop;
  std::thread dnsPump(service::processDnsChangeEvents, pr, dnsQ, stop);
  std::thread gwPump(service::processNwEvents, pr, gwQ, stop);
  for (int i = 0; i < 5; ++i) {
    // With room for one event, push() waits until the pump has taken the one before.
    ASSERT_TRUE(dnsQ->push(service::DnsConfig{}));
    ASSERT_TRUE(gwQ->push(service::GWInfo{}));
  }
  // Pushing into queues of capacity 1 only succeeds once the pump took the
  // previous event; wait until the last ones are taken.
  while (dnsQ->size() > 0 || gwQ->size() > 0) std::this_thread::yield();
  // Closed only once both queues are empty, so no event is lost to the stop. The last one may
  // still be in its handler; the joins wait for that before the mock counts its calls.
  stop.close();
  dnsPump.join();
  gwPump.join();
}

TEST(EventPumps, AFaultEndsThePumpWithoutEndingTheProcess) {
  auto pr = std::make_shared<::testing::StrictMock<testsupport::MockHostEvents>>();
  EXPECT_CALL(*pr, ProcessGWChangeEvent(::testing::_))
      .WillOnce(::testing::Throw(std::runtime_error("gateway handler failed")));
  // Room for both events, so the pushes below do not wait for a pump that has not started yet.
  auto gwQ = std::make_shared<service::GWEventQueue>(2);
  base::Signal stop;
  // The first event meets the handler that throws. The second is there to show whether the pump
  // goes on after the fault.
  gwQ->push(service::GWInfo{});
  gwQ->push(service::GWInfo{});
  std::thread pump(service::processNwEvents, pr, gwQ, stop);
  pump.join();  // ends on its own: the fault is contained, the pump not restarted
  EXPECT_EQ(gwQ->size(), 1u) << "the event behind the fault stays queued";
  // The pump did not end because of a stop: the signal is still open, and one failing pump does
  // not close it for the others.
  EXPECT_FALSE(stop.closed());
}

}  // namespace

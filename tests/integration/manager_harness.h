#pragma once
// The tunnel manager on the simulated PC, wired as the service wires it:
// the test's runtime, the simulated WireGuard driver, the DNS proxy on a
// free loopback port and waits short enough for tests. A test changes the
// dependencies it cares about before `startManager`.

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "service/tunnel/manager.h"
#include "service/tunnel/wgclient.h"
#include "sim_pc.h"

namespace simpc {

class ManagerTest : public SimPcTest {
 protected:
  // The device "wgt" on the simulated driver.
  service::ManagerDeps managerDeps(const std::string& deviceName = "wgt") {
    using namespace std::chrono_literals;
    service::ManagerDeps deps;
    deps.host = host;
    deps.runtime = rt;
    deps.deviceName = deviceName;
    deps.wgClient = wgClient;
    deps.settings.pingInterval = 10ms;
    deps.settings.pingTimeout = 300ms;
    deps.settings.endpointResolveDeadline = 2s;
    deps.settings.dnsListenAddress = "127.0.0.1:0";
    deps.settings.dnsListenRetryPause = 1ms;
    deps.settings.adapterCreateRetryDelay = 1ms;
    return deps;
  }

  // A manager over `deps` with its adapter made, as the service starts it.
  // An earlier adapter is dropped once the new one exists.
  void startManager(service::ManagerDeps deps) {
    const std::string name = deps.deviceName;
    pr = std::make_shared<service::TunnelManager>(std::move(deps));
    auto a = pr->CreateWg(name);
    ASSERT_TRUE(a) << a.error().text();
    adapter = *a;
  }

  SimAdapter adapterRow(const std::string& name = "wgt") {
    return sim->with([&](SimMachine& m) { return *m.adapterByName(name); });
  }

  std::shared_ptr<service::WgClient> wgClient =
      std::make_shared<service::WgClient>(std::vector<WgDeviceBackendPtr>{service::driverBackend(host->wgDriver)});
  std::shared_ptr<service::TunnelManager> pr;
  WgAdapterPtr adapter;
};

}  // namespace simpc

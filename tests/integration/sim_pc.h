#pragma once
// The service's code against a simulated Windows PC on a home network.

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "platform/sim/sim_host.h"
#include "platform/winmodel/machine_file.h"
#include "support/runtime.h"
#include "support/tempdir.h"

namespace simpc {

using namespace platform;
using namespace platform::sim;

class SimPcTest : public ::testing::Test {
 protected:
  SimPcTest() {
    std::filesystem::create_directories(dir.path() / "ProgramData/Corvel/corvelwgs");
    auto scm = std::make_shared<SimScm>(true, [](const std::string&, const ServiceStatus&) {});
    scm->setHandleSignals(false);
    sim = SimHost::create(std::make_shared<EnvPaths>(dir.str()), scm, SimMachine::defaultWindowsHost());
    host = sim->host();
  }
  ~SimPcTest() override { rt->stop(); }
  std::vector<ForwardRow> routes() {
    return sim->with([](SimMachine& m) { return m.routes; });
  }
  bool hasRoute(const std::string& dest, const std::string& nextHop, Luid luid) {
    for (const auto& r : routes())
      if (r.destination.str() == dest && r.nextHop.str() == nextHop && r.luid == luid) return true;
    return false;
  }
  Luid ethernetLuid() {
    return sim->with([](SimMachine& m) { return m.adapterByName("Ethernet")->luid; });
  }

  net::RuntimePtr rt = testsupport::makeRuntime();  // the test's; stopped last
  testsupport::TempDir dir;
  SimHostPtr sim;
  HostPtr host;
};

// The DNS servers and domain the home router's DHCP hands to "Ethernet".
inline void dhcpServers(SimHost& sim, std::vector<std::string> servers, std::string domain = "home.example") {
  sim.with([&](SimMachine& m) {
    auto* a = m.adapterByName("Ethernet");
    a->dhcpDns.clear();
    for (const auto& s : servers) a->dhcpDns.push_back(*IPv4::parse(s));
    a->dhcpDomain = domain;
  });
}

// The whole machine as its file holds it, but the bookkeeping counters (the
// next index, LUID and rule seed to hand out, DNS cache flushes, journal).
inline base::json::Json machineWithoutCounters(const SimMachine& m) {
  auto j = base::json::Json::parse(encodeMachine(m));
  j.erase("routes_journal");
  j["network"].erase("next_if_index");
  j["network"].erase("next_luid");
  j["dns_client"].erase("next_nrpt_seed");
  j["dns_client"].erase("cache_flushes");
  return j;
}

}  // namespace simpc

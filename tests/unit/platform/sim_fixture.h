/*
 * Gives each test a simulated host of its own under a private temporary directory, with short
 * helpers to drive and inspect it. SetUp builds the host before the test body, and TearDown
 * releases it before deleting the directory. Most helpers go through the host's public interfaces
 * as a client would, while adapter() looks straight into the simulated machine's state.
 */
#pragma once
// A simulated Windows PC for the sim backend's tests.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/sim/sim_host.h"

namespace simtest {

using namespace platform;
using namespace platform::sim;

class SimPc : public ::testing::Test {
 protected:
  void SetUp() override {
    root = std::filesystem::temp_directory_path() / ("sim-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The process id can come round again, so whatever an earlier run left under the same name is
    // cleared first.
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    auto scm = std::make_shared<SimScm>(true, [](const std::string&, const ServiceStatus&) {});
    scm->setHandleSignals(false);
    sim = SimHost::create(std::make_shared<EnvPaths>(root.string()), scm, SimMachine::defaultWindowsHost());
    host = sim->host();
  }
  void TearDown() override {
    sim.reset();
    std::filesystem::remove_all(root);
  }

  ProcessOutput run(const std::string& program, std::vector<std::string> args) {
    auto r = host->processes->Run(program, args);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? *r : ProcessOutput{"", -1};
  }
  // "netsh a b c" style: split at blanks (for commands whose arguments hold none).
  ProcessOutput cmd(const std::string& line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
      auto j = line.find(' ', i);
      if (j == std::string::npos) j = line.size();
      if (j > i) words.push_back(line.substr(i, j - i));
      i = j + 1;
    }
    // The line must hold at least one word, since front() needs a non-empty vector.
    std::string prog = words.front();
    words.erase(words.begin());
    return run(prog, words);
  }

  SimAdapter adapter(const std::string& name) {
    // Returns a copy, so the caller gets a snapshot and must ask again after a change.
    return sim->with([&](SimMachine& m) {
      auto* a = m.adapterByName(name);
      EXPECT_NE(a, nullptr) << name;
      return a ? *a : SimAdapter{};
    });
  }
  std::vector<ForwardRow> routes() { return host->ipHelper->GetForwardTable().value(); }
  std::vector<ForwardRow> routesTo(const std::string& dest) {
    std::vector<ForwardRow> out;
    for (const auto& r : routes())
      if (r.destination == *IPv4Prefix::parse(dest)) out.push_back(r);
    return out;
  }
  // A WireGuard adapter made through the driver, as the service makes it.
  WgAdapterPtr makeWg(const std::string& name = "wg0") {
    Guid g;
    g.bytes[0] = 0x42;
    // The GUID varies only with the name's length: "wg0" puts 3 in the last byte, so two adapters
    // in one test need names of different lengths to get different GUIDs.
    g.bytes[15] = static_cast<uint8_t>(name.size());
    auto a = host->wgDriver->CreateAdapter(name, "WireGuard", g);
    EXPECT_TRUE(a);
    return a ? *a : nullptr;
  }

  std::filesystem::path root;
  SimHostPtr sim;
  HostPtr host;
};

inline IPv4 ip(const char* s) { return *IPv4::parse(s); }
inline IPv4Prefix pfx(const char* s) { return *IPv4Prefix::parse(s); }

}  // namespace simtest

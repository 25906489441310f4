// Captive-portal probes against a loopback HTTP server and agent
// reachability against a loopback TLS agent, with timings in milliseconds.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <stdexcept>
#include <thread>

#include "reachability/captive_portal_checker.h"
#include "reachability/cportal.h"
#include "support/log_capture.h"
#include "support/proxytool_peers.h"
#include "support/runtime.h"
#include "support/swg_agent.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// Records the reports in order.
class Recorder : public reachability::CPStatusHandler {
 public:
  void CPStatusCB(bool v) override { push("portal:" + std::string(v ? "true" : "false")); }
  void SWGNotReachable(bool v) override { push("unreachable:" + std::string(v ? "true" : "false")); }
  // Waits until `n` reports arrived; returns them.
  std::vector<std::string> waitFor(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 30s, [&] { return reports_.size() >= n; });
    return reports_;
  }

  // Waits until `r` is reported at or after position `from`.
  bool waitForReport(const std::string& r, size_t from) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 30s, [&] {
      return std::find(reports_.begin() + std::min(from, reports_.size()), reports_.end(), r) != reports_.end();
    });
  }

 private:
  void push(std::string s) {
    std::lock_guard lk(mu_);
    reports_.push_back(std::move(s));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> reports_;
};

class CPortalTest : public RuntimeTest {
 protected:
  reachability::CPortalSettings fast(const std::string& url) {
    reachability::CPortalSettings s;
    s.firstCheck = 1ms;
    s.afterReachable = 5ms;
    s.afterUnreachable = 5ms;
    s.portalPeriod = 24h;
    s.connectivityCheckURL = url;
    s.agentRoots = agent.roots();
    return s;
  }
  SwgAgent agent;
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
};

TEST_F(CPortalTest, ProbeTells204FromRedirect) {
  int status = 204;
  HttpStub web([&](const std::string&) { return std::make_pair(status, std::string()); });
  reachability::CaptivePortalChecker cp(nullptr, rec, agent.address(), rt,
                                        fast("http://127.0.0.1:" + std::to_string(web.port()) + "/generate_204"));
  bool portal = true;
  EXPECT_TRUE(cp.checkForCPortal(portal));
  EXPECT_FALSE(portal);
  status = 302;
  EXPECT_TRUE(cp.checkForCPortal(portal));
  EXPECT_TRUE(portal);
  status = 500;
  EXPECT_FALSE(cp.checkForCPortal(portal));
  EXPECT_TRUE(web.heads()[0].starts_with("GET /generate_204 HTTP/1.1\r\n"));
}

TEST_F(CPortalTest, ProbeWithoutAnswerFails) {
  reachability::CaptivePortalChecker cp(nullptr, rec, agent.address(), rt,
                                        fast("http://127.0.0.1:" + std::to_string(freePort()) + "/generate_204"));
  bool portal = false;
  EXPECT_FALSE(cp.checkForCPortal(portal));
}

TEST_F(CPortalTest, AgentCheckAsksForTheConnectivityHostOn443) {
  agent.tokenFree = true;
  reachability::CaptivePortalChecker cp(nullptr, rec, agent.address(), rt, fast("http://check.test/generate_204"));
  EXPECT_FALSE(cp.swgAgentNotReachable());
  ASSERT_EQ(agent.heads().size(), 1u);
  EXPECT_TRUE(agent.heads()[0].starts_with("CONNECT check.test:443 HTTP/1.1\r\nHost: check.test:443\r\n"));
  agent.down = true;
  EXPECT_TRUE(cp.swgAgentNotReachable());
}

TEST_F(CPortalTest, AgentAddressWithoutPortCountsAsReachable) {
  LogCapture logs;
  reachability::CaptivePortalChecker cp(nullptr, rec, "agent.test", rt, fast("http://check.test/generate_204"));
  EXPECT_FALSE(cp.swgAgentNotReachable());
  EXPECT_TRUE(logs.waitFor("invalid forward proxy address port, agent.test"));
}

TEST_F(CPortalTest, TwoFailuresInARowReportUnreachableAndASuccessClearsIt) {
  agent.tokenFree = true;
  agent.down = true;
  auto cp = std::make_shared<reachability::CaptivePortalChecker>(nullptr, rec, agent.address(), rt,
                                                                 fast("http://check.test/generate_204"));
  cp->Run();
  auto first = rec->waitFor(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], "unreachable:true");
  // The report came after two checks, never after one.
  EXPECT_GE(agent.heads().size(), 2u);
  agent.down = false;
  EXPECT_TRUE(rec->waitForReport("unreachable:false", 1));
  cp->Stop();
}

TEST_F(CPortalTest, TriggerRunsACheckAtOnce) {
  agent.tokenFree = true;
  auto s = fast("http://check.test/generate_204");
  s.firstCheck = 1h;
  auto cp = std::make_shared<reachability::CaptivePortalChecker>(nullptr, rec, agent.address(), rt, s);
  cp->Run();
  cp->Check();
  EXPECT_EQ(rec->waitFor(1).at(0), "unreachable:false");
  cp->Stop();
  cp->Check();  // after Stop: returns at once
}

TEST_F(CPortalTest, DailyProbeReportsAnOpenNetwork) {
  HttpStub web([](const std::string&) { return std::make_pair(204, std::string()); });
  auto s = fast("http://127.0.0.1:" + std::to_string(web.port()) + "/generate_204");
  s.firstCheck = 1h;
  s.portalPeriod = 1ms;
  auto cp = std::make_shared<reachability::CaptivePortalChecker>(nullptr, rec, agent.address(), rt, s);
  cp->Run();
  EXPECT_EQ(rec->waitFor(1).at(0), "portal:false");
  cp->Stop();
}

// Runs `fn` on a thread of its own and waits (bounded) for it to return.
// The thread is joined when the result goes, so a caller that saw false
// must first let `fn` return.
struct Returns {
  std::future<void> done;
  std::thread t;
  explicit Returns(std::function<void()> fn) {
    std::packaged_task<void()> task(std::move(fn));
    done = task.get_future();
    t = std::thread(std::move(task));
  }
  bool within(std::chrono::milliseconds limit) { return done.wait_for(limit) == std::future_status::ready; }
  ~Returns() { t.join(); }
};

// A handler whose report ends the checker's task with a panic.
class Panicking : public reachability::CPStatusHandler {
 public:
  void CPStatusCB(bool) override { throw std::runtime_error("handler failed"); }
  void SWGNotReachable(bool) override { throw std::runtime_error("handler failed"); }
};

// A TCP listener that never accepts: a TLS handshake with it waits until
// its time limit.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("SilentListener: cannot listen");
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { close(); }
  // Connections still waiting to be accepted are reset.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Check never waits for a checker that is not there to take the trigger.
TEST_F(CPortalTest, CheckReturnsWhenNoCheckerTaskRuns) {
  agent.tokenFree = true;
  struct Case {
    const char* name;
    bool run;
    bool panicking;
  } cases[] = {
      {"never started", false, false},
      {"task ended by a panic", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    reachability::CPStatusHandlerPtr handler = rec;
    if (c.panicking) handler = std::make_shared<Panicking>();
    auto cp = std::make_shared<reachability::CaptivePortalChecker>(nullptr, handler, agent.address(), rt,
                                                                   fast("http://check.test/generate_204"));
    if (c.run) {
      cp->Run();
      ASSERT_TRUE(logs.waitFor("panic detected"));
    }
    Returns check([&] { cp->Check(); });
    EXPECT_TRUE(check.within(20s));
    cp->Stop();  // lets a waiting Check go
  }
}

// While the checker is busy with a check, a second trigger joins the
// pending one instead of waiting behind it.
TEST_F(CPortalTest, ATriggerAlreadyPendingDoesNotWait) {
  SilentListener silent;
  LogCapture logs;
  auto s = fast("http://check.test/generate_204");
  s.agentTimeout = 1h;
  auto cp = std::make_shared<reachability::CaptivePortalChecker>(nullptr, rec, silent.address(), rt, s);
  cp->Run();
  ASSERT_TRUE(logs.waitFor("checking swg-agent [" + silent.address() + "] reachability from localproxy"));
  // Whichever comes second finds the other's trigger pending.
  Returns a([&] { cp->Check(); });
  Returns b([&] { cp->Check(); });
  std::future<bool> either = std::async(std::launch::async, [&] {
    for (int i = 0; i < 2000; ++i)
      if (a.within(5ms) || b.within(5ms)) return true;
    return false;
  });
  EXPECT_TRUE(either.get());
  // The check under way fails at once; the task then takes the trigger.
  silent.close();
  EXPECT_TRUE(a.within(20s));
  EXPECT_TRUE(b.within(20s));
  cp->Stop();
}

}  // namespace

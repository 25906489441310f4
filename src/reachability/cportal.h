#pragma once
// Captive-portal and web-filtering-agent reachability checks, while URL
// filtering is on. The agent is checked every few seconds by asking it to
// tunnel to the connectivity-check host; two failures in a row report it
// unreachable (the URL filter then relays directly) and the next success
// reports it back. A plain captive-portal probe runs once a day.
//
// Thread rules: Run, Check and Stop may be called from any thread but an
// I/O thread (Check waits until the checker takes the trigger, which may
// be as long as a running check; a trigger already pending, or no running
// checker, does not wait). The callbacks run on the checker's task.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/task_group.h"
#include "crypto/tls_context.h"
#include "net/http_head.h"
#include "net/runtime.h"

namespace reachability {

class CPStatusHandler {
 public:
  virtual ~CPStatusHandler() = default;
  virtual void CPStatusCB(bool captivePortal) = 0;
  virtual void SWGNotReachable(bool notReachable) = 0;
};
using CPStatusHandlerPtr = std::shared_ptr<CPStatusHandler>;

class CPortal {
 public:
  virtual ~CPortal() = default;
  // Asks for an agent check at once.
  virtual void Check() = 0;
  virtual void Run() = 0;
  virtual void Stop() = 0;
};
using CPortalPtr = std::shared_ptr<CPortal>;

inline constexpr char kDefaultConnectivityCheckURL[] = "http://connectivitycheck.gstatic.com/generate_204";

struct CPortalSettings {
  std::chrono::milliseconds firstCheck = std::chrono::seconds(10);
  std::chrono::milliseconds afterReachable = std::chrono::seconds(10);
  std::chrono::milliseconds afterUnreachable = std::chrono::seconds(6);
  std::chrono::milliseconds afterTrigger = std::chrono::milliseconds(1);
  int failuresBeforeReport = 2;
  std::chrono::milliseconds portalPeriod = std::chrono::hours(24);
  std::chrono::milliseconds portalTimeout = std::chrono::seconds(2);
  // Connect, write and read limits of the agent check, each.
  std::chrono::milliseconds agentTimeout = std::chrono::seconds(3);
  // Plain HTTP, answering 204 on an open network; its host with port 443
  // is what the agent is asked to reach.
  std::string connectivityCheckURL = kDefaultConnectivityCheckURL;
  // Roots the agent's certificate must chain to; none: the system's.
  std::optional<std::vector<crypto::X509Ptr>> agentRoots;
};

using net::HttpURL;
using net::parseHttpURL;

class cPortal : public CPortal {
 public:
  cPortal(base::log::LoggerPtr cplog, CPStatusHandlerPtr sHandler, std::string fwdProxyAddress,
          net::RuntimePtr runtime, CPortalSettings settings = {});
  ~cPortal() override;  // Stop
  void Check() override;
  void Run() override;
  void Stop() override;

  // One agent check: true when the agent is NOT reachable.
  bool swgAgentNotReachable();
  // One captive-portal probe: true when it succeeded, `portal` tells
  // whether a portal was found.
  bool checkForCPortal(bool& portal);

 private:
  void loop(base::Signal stop);
  base::log::Logger& cplog() const;

  base::log::LoggerPtr cplog_;
  CPStatusHandlerPtr sHandler_;
  const std::string fwdProxyAddress_;
  net::RuntimePtr runtime_;
  const CPortalSettings settings_;

  // The trigger queue: a trigger is pending until the task takes it. A
  // plain mutex: the task waits on `cv_` for triggers and deadlines.
  std::mutex mu_;
  std::condition_variable cv_;
  bool triggered_ = false;
  bool closed_ = false;
  bool running_ = false;  // a checker task is there to take triggers
  base::TaskGroup task_;
};

}  // namespace reachability

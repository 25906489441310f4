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

}  // namespace reachability

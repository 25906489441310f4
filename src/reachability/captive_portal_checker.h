#pragma once
// The captive-portal and agent reachability checker behind a URL-filter proxy.

#include "reachability/cportal.h"

namespace reachability {

class CaptivePortalChecker : public CPortal {
 public:
  CaptivePortalChecker(base::log::LoggerPtr cplog, CPStatusHandlerPtr sHandler, std::string fwdProxyAddress,
                       net::RuntimePtr runtime, CPortalSettings settings = {});
  ~CaptivePortalChecker() override;  // Stop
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

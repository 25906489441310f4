#pragma once
// systemd as the service manager: the service runs in this process (see
// InProcessScm: SIGTERM and SIGINT are Stop, SIGHUP is Interrogate) and
// every status report goes to systemd's notification socket (READY=1 once
// running, STOPPING=1 when stopping, STATUS= always).

#include <string>

#include "platform/inprocess_scm.h"

namespace platform::linux_ {

class SystemdScm : public InProcessScm {
 public:
  // The process counts as a service when systemd started it, or with
  // CORVEL_SCM=sim (tests that start it themselves).
  SystemdScm();
  explicit SystemdScm(bool startedAsService);
};

// The notification texts for a status report.
std::string notifyText(const ServiceStatus& s);

}  // namespace platform::linux_

#pragma once
// The simulated service control manager: a process started with
// CORVEL_SCM=sim counts as a service, and every status report is written
// to stderr unless the caller watches them itself.

#include "platform/inprocess_scm.h"

namespace platform::sim {

class SimScm : public InProcessScm {
 public:
  // `observer` sees every report (the default one writes a line to stderr).
  explicit SimScm(bool startedAsService, Observer observer = {});
};

}  // namespace platform::sim

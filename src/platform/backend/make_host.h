#pragma once
// The host backend chosen at run time: CORVEL_PLATFORM "sim" (the default,
// a simulated Windows PC) or "linux" (the real network of the namespace the
// process runs in).

#include "base/error.h"
#include "platform/host.h"

namespace platform {

struct HostOptions {
  // The Linux backend changes the network of the namespace it runs in; in
  // the host's own namespace only when this is set.
  bool allowHostNetwork = false;
};

// The backend's host, or why it cannot be used here.
base::Result<HostPtr> makeHostFor(const HostOptions& options);

}  // namespace platform

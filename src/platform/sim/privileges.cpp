/*
 * Checks the form of the one privilege name to keep and records it in the machine; a call that
 * hits a fault or names something else leaves the earlier record as it was.
 */
#include "platform/sim/privileges.h"

namespace platform::sim {

base::Status SimPrivileges::DropAllExcept(const std::string& keep) {
  auto h = host_.lock();
  if (!h) return base::fail("The device is not ready for use.");
  return h->with([&](SimMachine& m) -> base::Status {
    if (auto f = m.takeFault("privileges.DropAllExcept")) return std::unexpected(*f);
    // LookupPrivilegeValue knows only "Se...Privilege" names.
    if (keep.size() <= 11 || !keep.starts_with("Se") || !keep.ends_with("Privilege"))
      return base::fail("A specified privilege does not exist.");
    m.privilegeKept = keep;
    return {};
  });
}

}  // namespace platform::sim

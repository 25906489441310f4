#include "platform/iphelper.h"

namespace platform {

base::Status IpHelper::CreateUnicastAddress(Luid, const IPv4Prefix&) {
  return base::fail("The request is not supported.");
}
base::Status IpHelper::DeleteUnicastAddress(Luid, IPv4) { return base::fail("The request is not supported."); }
base::Result<std::vector<NeighborRow>> IpHelper::GetNeighborTable() {
  return base::fail("The request is not supported.");
}

}  // namespace platform

#pragma once
// Who is at the other end of a local TCP connection: the user account that
// owns the peer's socket. A loopback listener meant for its own user asks
// this of every connection it accepts.
//
// Linux reads the kernel's TCP table; Windows can answer from
// GetExtendedTcpTable (the owning process of the peer's row) and that
// process's token (its user's SID).

#include <cstdint>
#include <string>

#include "base/error.h"

namespace platform {

// A numeric IPv4 or IPv6 address and a port.
struct TcpEndpoint {
  std::string address;
  std::uint16_t port = 0;
};

class SocketOwners {
 public:
  virtual ~SocketOwners() = default;
  // The user this process runs as, in the form peerUser() gives.
  virtual base::Result<std::string> currentUser() = 0;
  // The owner of the socket whose local end is `peer` and whose remote end
  // is `local`: the client side of a connection this process accepted on
  // `local` from `peer`. Users are opaque texts (Linux: the uid in decimal;
  // Windows: the SID). An error when no live socket matches or its owner
  // cannot be told; callers refuse the connection then. Thread-safe; reads
  // the system's table, so call it once per connection, not per packet.
  virtual base::Result<std::string> peerUser(const TcpEndpoint& local, const TcpEndpoint& peer) = 0;
};

}  // namespace platform

#pragma once
// SocketOwners on Linux: the kernel's view of TCP sockets in this
// process's network namespace (sock_diag, or the /proc/net/tcp and tcp6
// tables), whose entries carry the owning uid and the socket's inode.

#include <string>
#include <string_view>

#include "platform/socket_owner.h"

namespace platform::linux_ {

class ProcSocketOwners : public platform::SocketOwners {
 public:
  // Asks the kernel for the one socket (sock_diag over netlink: a lookup,
  // where the tables cost a walk over every socket of the host). Where that
  // cannot be asked, or `procNet` is given (tests point it at files), the
  // tables in `procNet` ("tcp" and "tcp6") are read.
  ProcSocketOwners() = default;
  explicit ProcSocketOwners(std::string procNet) : procNet_(std::move(procNet)), useKernel_(false) {}
  base::Result<std::string> currentUser() override;
  base::Result<std::string> peerUser(const platform::TcpEndpoint& local, const platform::TcpEndpoint& peer) override;

 private:
  std::string procNet_ = "/proc/net";
  bool useKernel_ = true;
};

// The uid of the row of one TCP table text (the format of /proc/net/tcp or
// tcp6) whose local address is `sockLocal` and remote address `sockRemote`.
// IPv4 endpoints also match their IPv4-mapped IPv6 form. A row in
// TIME_WAIT or NEW_SYN_RECV, or without an inode (a socket its process has
// let go of), has no owner: the kernel shows uid 0 there, so it is an
// error, never root. Not found is an error too.
base::Result<std::string> tcpTableOwner(std::string_view table, const TcpEndpoint& sockLocal,
                                        const TcpEndpoint& sockRemote);

}  // namespace platform::linux_

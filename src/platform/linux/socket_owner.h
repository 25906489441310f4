#pragma once
// SocketOwners on Linux: the kernel's TCP tables (/proc/net/tcp and tcp6 of
// this process's network namespace), whose rows carry the owning uid and
// the socket's inode.

#include <string>
#include <string_view>

#include "platform/socket_owner.h"

namespace platform::linux_ {

class ProcSocketOwners : public platform::SocketOwners {
 public:
  // `procNet`: the folder holding "tcp" and "tcp6" (tests point it at files).
  explicit ProcSocketOwners(std::string procNet = "/proc/net") : procNet_(std::move(procNet)) {}
  base::Result<std::string> currentUser() override;
  base::Result<std::string> peerUser(const platform::TcpEndpoint& local, const platform::TcpEndpoint& peer) override;

 private:
  std::string procNet_;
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

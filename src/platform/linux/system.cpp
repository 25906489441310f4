/*
 * Tells how the process is being run and reports its state to the service manager. The namespace
 * check compares /proc entries, while the other two functions read environment variables. They are
 * independent and share no state.
 */
#include "platform/linux/system.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/files.h"
#include "platform/fd.h"

namespace platform::linux_ {

// True also when the namespaces cannot be compared; false only when both were read and differ.
bool inInitialNetworkNamespace() {
  struct stat self {}, init {};
  if (::stat("/proc/thread-self/ns/net", &self) != 0) return true;
  // PID 1's namespace; where PID 1 may not be looked at, that of the
  // kernel's thread starter, which never leaves the initial one.
  if (::stat("/proc/1/ns/net", &init) != 0) {
    auto comm = base::readFile("/proc/2/comm");
    // In a PID namespace number 2 may be an ordinary process, so its name is checked first.
    if (!comm || *comm != "kthreadd\n" || ::stat("/proc/2/ns/net", &init) != 0) return true;
  }
  return self.st_dev == init.st_dev && self.st_ino == init.st_ino;
}

bool startedBySystemd() {
  for (const char* v : {"NOTIFY_SOCKET", "INVOCATION_ID"})
    if (const char* s = std::getenv(v); s && *s) return true;
  return false;
}

base::Status notifyServiceManager(const std::string& state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  // No socket given means nobody to notify, which is a success.
  if (!path || !*path) return {};
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  size_t len = std::strlen(path);
  if ((path[0] != '/' && path[0] != '@') || len >= sizeof sa.sun_path)
    return base::fail(fmt::format("NOTIFY_SOCKET {} is not a socket path", path));
  std::memcpy(sa.sun_path, path, len);
  // A leading '@' stands for an abstract socket, whose name starts with a zero byte.
  if (path[0] == '@') sa.sun_path[0] = '\0';
  Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return base::fail(fmt::format("notify socket: {}", std::strerror(errno)));
  // The length leaves out the terminator, since in an abstract name each counted byte is
  // significant: "@abc" counts four.
  auto salen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  if (::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), salen) < 0)
    return base::fail(fmt::format("notify {}: {}", path, std::strerror(errno)));
  return {};
}

}  // namespace platform::linux_

// The service manager's notification socket and the interface identifiers.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>

#include "platform/linux/iphelper.h"
#include "platform/linux/system.h"
#include "support/tempdir.h"

namespace {

using namespace platform;
using namespace platform::linux_;

// NOTIFY_SOCKET for the duration of a test.
class ScopedNotifySocket {
 public:
  explicit ScopedNotifySocket(const char* value) {
    if (const char* old = std::getenv("NOTIFY_SOCKET")) old_ = old;
    if (value)
      ::setenv("NOTIFY_SOCKET", value, 1);
    else
      ::unsetenv("NOTIFY_SOCKET");
  }
  ~ScopedNotifySocket() {
    if (old_)
      ::setenv("NOTIFY_SOCKET", old_->c_str(), 1);
    else
      ::unsetenv("NOTIFY_SOCKET");
  }

 private:
  std::optional<std::string> old_;
};

// A datagram socket bound to `name` (abstract when it starts with '@').
int bindDatagram(const std::string& name) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, name.data(), name.size());
  if (name[0] == '@') sa.sun_path[0] = '\0';
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), len), 0) << std::strerror(errno);
  return fd;
}

std::string receive(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1) return "(nothing)";
  char buf[512];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n < 0 ? "(error)" : std::string(buf, static_cast<size_t>(n));
}

TEST(NotifyServiceManager, SendsTheStateToAPathSocket) {
  testsupport::TempDir dir;
  std::string path = (dir.path() / "notify").string();
  int fd = bindDatagram(path);
  ScopedNotifySocket env(path.c_str());
  ASSERT_TRUE(notifyServiceManager("READY=1\nSTATUS=Running"));
  EXPECT_EQ(receive(fd), "READY=1\nSTATUS=Running");
  ::close(fd);
}

TEST(NotifyServiceManager, SendsTheStateToAnAbstractSocket) {
  std::string name = "@corvel-notify-test-" + std::to_string(::getpid());
  int fd = bindDatagram(name);
  ScopedNotifySocket env(name.c_str());
  ASSERT_TRUE(notifyServiceManager("STOPPING=1"));
  EXPECT_EQ(receive(fd), "STOPPING=1");
  ::close(fd);
}

TEST(NotifyServiceManager, WithoutAManagerThereIsNobodyToTell) {
  ScopedNotifySocket env(nullptr);
  EXPECT_TRUE(notifyServiceManager("READY=1"));
}

TEST(NotifyServiceManager, FailsForASocketThatIsNotThere) {
  testsupport::TempDir dir;
  std::string path = (dir.path() / "gone").string();
  ScopedNotifySocket env(path.c_str());
  auto r = notifyServiceManager("READY=1");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find(path), std::string::npos) << r.error().text();
  ScopedNotifySocket relative("relative/path");
  EXPECT_FALSE(notifyServiceManager("READY=1"));
}

TEST(InterfaceIds, StayTheSameForANameAndDifferBetweenNames) {
  InterfaceIds a, b;
  EXPECT_EQ(a.luid("wg0", IfTypePropVirtual), b.luid("wg0", IfTypePropVirtual));
  EXPECT_EQ(a.guid("eth0"), b.guid("eth0"));
  EXPECT_NE(a.luid("wg0", IfTypePropVirtual), a.luid("wg1", IfTypePropVirtual));
  EXPECT_NE(a.guid("wg0"), a.guid("wg1"));
  // The interface type sits where Windows keeps it.
  EXPECT_EQ(a.luid("eth0", IfTypeEthernetCsmacd) >> 48, IfTypeEthernetCsmacd);
  EXPECT_EQ(a.luid("lo", IfTypeSoftwareLoopback) >> 48, IfTypeSoftwareLoopback);
}

TEST(InterfaceIds, AnAdapterKeepsTheGuidItWasCreatedWith) {
  InterfaceIds ids;
  auto wanted = *Guid::parse("{6B3A2F4E-8C1D-11EE-9D5A-806E6F6E6963}");
  EXPECT_NE(ids.guid("wg0"), wanted);
  ids.setGuid("wg0", wanted);
  EXPECT_EQ(ids.guid("wg0"), wanted);
  EXPECT_NE(ids.guid("wg1"), wanted);
}

}  // namespace

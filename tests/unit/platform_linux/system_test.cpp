// The service manager's notification socket, systemd as the service
// manager, and the interface identifiers.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include "platform/linux/iphelper.h"
#include "platform/linux/system.h"
#include "platform/linux/systemd_scm.h"
#include "support/tempdir.h"

namespace {

using namespace platform;
using namespace platform::linux_;

// An environment variable for the duration of a test (null: unset).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string, because setenv below may invalidate the pointer
    // getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Just the pointer is kept, for use in the destructor, so the name must outlive the object; the
  // tests pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

// NOTIFY_SOCKET for the duration of a test.
class ScopedNotifySocket : public ScopedEnv {
 public:
  explicit ScopedNotifySocket(const char* value) : ScopedEnv("NOTIFY_SOCKET", value) {}
};

// A datagram socket bound to `name` (abstract when it starts with '@').
int bindDatagram(const std::string& name) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The name must not be empty and must fit sun_path. No terminator is copied; for a path the
  // zeroed structure supplies it.
  std::memcpy(sa.sun_path, name.data(), name.size());
  if (name[0] == '@') sa.sun_path[0] = '\0';
  // The length covers exactly the name. In an abstract address every byte within the length
  // counts, so passing sizeof sa would bind a different, zero-padded name that the sender does not
  // address.
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), len), 0) << std::strerror(errno);
  return fd;
}

std::string receive(int fd) {
  // Waits up to 10 seconds. One recv takes one whole datagram, so callers compare complete
  // messages in the order sent; the bracketed texts make a timeout or an error readable in the
  // failed comparison.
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
  // Abstract names have no folder to keep them apart, so the process id stops parallel runs from
  // colliding.
  std::string name = "@corvel-notify-test-" + std::to_string(::getpid());
  int fd = bindDatagram(name);
  ScopedNotifySocket env(name.c_str());
  ASSERT_TRUE(notifyServiceManager("STOPPING=1"));
  EXPECT_EQ(receive(fd), "STOPPING=1");
  ::close(fd);
}

TEST(NotifyServiceManager, WithoutAManagerThereIsNobodyToTell) {
  ScopedNotifySocket env(nullptr);
  // An unset variable is a success, so a program run by hand needs no special case.
  EXPECT_TRUE(notifyServiceManager("READY=1"));
}

TEST(NotifyServiceManager, FailsForASocketThatIsNotThere) {
  testsupport::TempDir dir;
  std::string path = (dir.path() / "gone").string();
  ScopedNotifySocket env(path.c_str());
  auto r = notifyServiceManager("READY=1");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find(path), std::string::npos) << r.error().text();
  // This is the second guard on the same variable. It is destroyed first and puts back the path,
  // then env puts back what was there before the test.
  ScopedNotifySocket relative("relative/path");
  EXPECT_FALSE(notifyServiceManager("READY=1"));
}

// Reports Running, answers Interrogate with its status, and stops on Stop.
class StopOnRequest : public ServiceHandler {
 public:
  ExecuteResult Execute(const std::vector<std::string>&, ChangeRequestQueue& requests,
                        StatusQueue& changes) override {
    const ServiceStatus running{ServiceState::Running, AcceptStop | AcceptShutdown};
    changes.push(ServiceStatus{ServiceState::StartPending});
    changes.push(running);
    // Set after Running was pushed. A promise can be fulfilled once, so one StopOnRequest object
    // serves one Run.
    started.set_value();
    while (auto r = requests.pop()) {
      // Recorded before the check for Stop, so Stop itself ends up as the last entry.
      seen.push_back(r->cmd);
      if (r->cmd == ServiceCmd::Interrogate) changes.push(running);
      if (r->cmd == ServiceCmd::Stop) break;
    }
    changes.push(ServiceStatus{ServiceState::StopPending});
    // The first member marks the code as service-specific: 0 gives a plain stop, 3 is reported as
    // "service-specific exit code 3".
    return {exitCode != 0, exitCode};
  }
  uint32_t exitCode = 0;
  std::vector<ServiceCmd> seen;
  std::promise<void> started;
};

struct SignalCase {
  const char* name;
  int signal;
  std::vector<ServiceCmd> seen;  // by the service, Stop last
};

class SystemdScmSignals : public ::testing::TestWithParam<SignalCase> {};

// systemd hears of each step, and a signal is the control it stands for.
TEST_P(SystemdScmSignals, NotifiesSystemdAndTakesTheSignalAsAControl) {
  testsupport::TempDir dir;
  std::string path = (dir.path() / "notify").string();
  int fd = bindDatagram(path);
  ScopedNotifySocket env(path.c_str());
  // The argument says outright whether this process counts as a service, whatever the environment
  // holds.
  SystemdScm scm(true);
  StopOnRequest service;
  base::Status ran;
  // Run blocks until the service has stopped, so it gets its own thread while this one plays
  // systemd and reads the socket.
  std::thread runner([&] { ran = scm.Run("corvelwgs", service); });

  EXPECT_EQ(receive(fd), "STATUS=Starting");
  // Ready: the signals are the manager's by now.
  EXPECT_EQ(receive(fd), "READY=1\nSTATUS=Running");
  // Sent to the whole process, hence the wait for READY=1: before Run handles the signals, their
  // default action would end the test program.
  ASSERT_EQ(::kill(::getpid(), GetParam().signal), 0);
  if (GetParam().signal == SIGHUP) {
    // Interrogated: the service tells its status again; Stop ends it.
    EXPECT_EQ(receive(fd), "READY=1\nSTATUS=Running");
    EXPECT_TRUE(scm.Control(ServiceCmd::Stop));
  }
  EXPECT_EQ(receive(fd), "STOPPING=1\nSTATUS=Stopping");
  EXPECT_EQ(receive(fd), "STATUS=Stopped");
  // ran and service.seen are written by the runner without a lock, so they are read after the
  // join.
  runner.join();
  EXPECT_TRUE(ran) << ran.error().text();
  EXPECT_EQ(service.seen, GetParam().seen);
  ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Signals, SystemdScmSignals,
                         ::testing::Values(SignalCase{"Term", SIGTERM, {ServiceCmd::Stop}},
                                           SignalCase{"Int", SIGINT, {ServiceCmd::Stop}},
                                           SignalCase{"Hup", SIGHUP, {ServiceCmd::Interrogate, ServiceCmd::Stop}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SystemdScm, TellsTheServicesExitCode) {
  std::string name = "@corvel-scm-exit-test-" + std::to_string(::getpid());
  int fd = bindDatagram(name);
  ScopedNotifySocket env(name.c_str());
  SystemdScm scm(true);
  StopOnRequest service;
  service.exitCode = 3;
  std::thread runner([&] { EXPECT_TRUE(scm.Run("corvelwgs", service)); });
  EXPECT_EQ(receive(fd), "STATUS=Starting");
  EXPECT_EQ(receive(fd), "READY=1\nSTATUS=Running");
  EXPECT_TRUE(scm.Control(ServiceCmd::Stop));
  EXPECT_EQ(receive(fd), "STOPPING=1\nSTATUS=Stopping");
  EXPECT_EQ(receive(fd), "STATUS=Stopped (service-specific exit code 3)");
  runner.join();
  ::close(fd);
}

// A manager that cannot be told does not keep the service from running.
TEST(SystemdScm, RunsWhenTheNotificationSocketIsGone) {
  testsupport::TempDir dir;
  // The temporary string is gone after this statement. That is fine, as setenv copies the value
  // and the guard does not keep the pointer.
  ScopedNotifySocket env((dir.path() / "gone").string().c_str());
  SystemdScm scm(true);
  StopOnRequest service;
  std::thread runner([&] { EXPECT_TRUE(scm.Run("corvelwgs", service)); });
  // No message can arrive here to tell that the service is up, so the promise stands in for
  // READY=1.
  service.started.get_future().wait();
  EXPECT_TRUE(scm.Control(ServiceCmd::Stop));
  runner.join();
  auto history = scm.history();
  // The handler pushes StartPending, Running and StopPending; the fourth entry, Stopped, comes
  // from the manager once Execute has returned.
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(history[1].state, ServiceState::Running);
  EXPECT_EQ(history[3].state, ServiceState::Stopped);
  EXPECT_EQ(service.seen, std::vector<ServiceCmd>{ServiceCmd::Stop});
}

TEST(SystemdScm, AProcessSystemdDidNotStartIsNoService) {
  SystemdScm scm(false);
  EXPECT_FALSE(scm.IsWindowsService().value());
  StopOnRequest service;
  // Had the service been started, this call would hang, since nobody sends it a Stop.
  auto r = scm.Run("corvelwgs", service);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "The service process could not connect to the service controller.");
  EXPECT_TRUE(service.seen.empty());
}

// A null pointer leaves the variable unset, an empty string sets it to nothing; neither may count
// as a sign of systemd.
struct StartedCase {
  const char* notifySocket;
  const char* invocationId;
  const char* corvelScm;
  bool service;
};

// Who counts as a service: what systemd sets for the processes it starts,
// or the test's own say-so.
TEST(SystemdScm, CountsAsAServiceWhenSystemdStartedIt) {
  const StartedCase cases[] = {
      {"/run/systemd/notify", nullptr, nullptr, true},
      {nullptr, "0123456789abcdef", nullptr, true},
      {nullptr, nullptr, "sim", true},
      {nullptr, nullptr, nullptr, false},
      {nullptr, nullptr, "windows", false},
      {"", "", "", false},
  };
  for (const auto& c : cases) {
    // All three are set or cleared for each row, so the result does not depend on whether the test
    // program itself runs under systemd. They must be in place before SystemdScm is constructed
    // below.
    ScopedEnv a("NOTIFY_SOCKET", c.notifySocket), b("INVOCATION_ID", c.invocationId), d("CORVEL_SCM", c.corvelScm);
    EXPECT_EQ(SystemdScm().IsWindowsService().value(), c.service)
        << (c.notifySocket ? c.notifySocket : "-") << " " << (c.invocationId ? c.invocationId : "-") << " "
        << (c.corvelScm ? c.corvelScm : "-");
  }
}

TEST(InterfaceIds, StayTheSameForANameAndDifferBetweenNames) {
  // Two separate objects must agree, so the ids have to follow from the name and not from a
  // counter or a random number.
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
  // Checked first, so that the match after setGuid is known to be its doing.
  EXPECT_NE(ids.guid("wg0"), wanted);
  ids.setGuid("wg0", wanted);
  EXPECT_EQ(ids.guid("wg0"), wanted);
  EXPECT_NE(ids.guid("wg1"), wanted);
}

}  // namespace

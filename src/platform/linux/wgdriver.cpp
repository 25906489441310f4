/*
 * Runs one wireguard-go child process per adapter and controls it through the WgAdapter interface.
 * CreateAdapter clears what an earlier run left, forks the child, polls until both its socket and
 * its interface exist, and only then records the pid in running_. The adapter it returns sends
 * link changes to the IP helper and configuration to the UAPI backend; its Close ends the child,
 * frees the name and waits for the interface to go. OpenAdapter gives out handles with pid 0,
 * which work on the same device but leave it running when closed.
 */
#include "platform/linux/wgdriver.h"

#include <fcntl.h>
#include <linux/if.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "base/log.h"
#include "platform/fd.h"

namespace platform::linux_ {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Same text that platform::isNotExist tests for, so callers can tell a missing adapter from other
// failures.
constexpr const char* kErrFileNotFound = "The system cannot find the file specified.";

// Connects instead of looking for the file, because a socket file can outlive the process that
// bound it.
bool socketAnswers(const std::string& path) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path needs room for its terminating zero: sun_path has 108 bytes on Linux, so 107
  // characters is the longest that fits.
  if (fd.get() < 0 || path.size() >= sizeof sa.sun_path) return false;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

std::string exitText(int st) {
  if (WIFEXITED(st)) return fmt::format("exit status {}", WEXITSTATUS(st));
  if (WIFSIGNALED(st)) return fmt::format("signal {}", WTERMSIG(st));
  return "ended";
}

// Ends a child: SIGTERM, then SIGKILL after `limit`; always reaped.
void endChild(pid_t pid, std::chrono::milliseconds limit) {
  ::kill(pid, SIGTERM);
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

class WireGuardGoAdapter : public WgAdapter {
 public:
  WireGuardGoAdapter(std::shared_ptr<WireGuardGoDriver> d, std::string name, Luid luid, pid_t pid)
      : driver_(std::move(d)), name_(std::move(name)), luid_(luid), pid_(pid) {}
  // Ends an owned child even when the caller never called Close; a destructor has no way to return
  // the status, so it is dropped.
  ~WireGuardGoAdapter() override { (void)Close(); }

  Luid luid() const override { return luid_; }

  base::Status SetState(WgAdapterState s) override {
    if (closed_) return base::fail("The handle is invalid.");
    return driver_->ip_->SetLinkUp(luid_, s == WgAdapterState::Up);
  }
  base::Result<WgAdapterState> GetState() override {
    if (closed_) return base::fail("The handle is invalid.");
    auto link = driver_->ip_->linkByName(name_);
    if (!link) return std::unexpected(link.error());
    if (!*link) return base::fail(kErrFileNotFound);
    return ((*link)->flags & IFF_UP) ? WgAdapterState::Up : WgAdapterState::Down;
  }
  base::Status SetConfiguration(const WgDeviceConfig& cfg) override {
    if (closed_) return base::fail("The handle is invalid.");
    return driver_->uapi_->ConfigureDevice(name_, cfg);
  }
  base::Result<WgDeviceState> GetConfiguration() override {
    if (closed_) return base::fail("The handle is invalid.");
    return driver_->uapi_->Device(name_);
  }
  base::Status Close() override {
    if (closed_) return {};
    // Set before the work, so a second Close (the destructor's included) cannot signal a pid that
    // was already reaped and may belong to another process by then.
    closed_ = true;
    if (pid_ <= 0) return {};
    endChild(pid_, driver_->settings_.stopLimit);
    // The name is freed before the wait: if the interface lingers and the wait fails, a later
    // CreateAdapter can still take the name and delete the leftover.
    driver_->forget(name_);
    return driver_->waitLinkGone(name_);
  }

 private:
  std::shared_ptr<WireGuardGoDriver> driver_;
  std::string name_;
  Luid luid_;
  pid_t pid_;  // <= 0: an opened handle, which does not own the device
  bool closed_ = false;
};

WireGuardGoDriver::WireGuardGoDriver(std::shared_ptr<LinuxIpHelper> ip, WireGuardGoSettings settings)
    : ip_(std::move(ip)), settings_(std::move(settings)) {
  UapiSettings u;
  u.socketDir = settings_.socketDir;
  uapi_ = std::make_shared<UapiBackend>(u);
}

void WireGuardGoDriver::forget(const std::string& name) {
  running_.lock()->erase(name);
}

// Looks before it checks the time, so even a zero stopLimit gets one lookup.
base::Status WireGuardGoDriver::waitLinkGone(const std::string& name) {
  auto end = Clock::now() + settings_.stopLimit;
  for (;;) {
    auto link = ip_->linkByName(name);
    if (!link) return std::unexpected(link.error());
    if (!*link) return {};
    if (Clock::now() >= end) return std::unexpected(base::errorf("interface {} is still there", name));
    std::this_thread::sleep_for(10ms);
  }
}

base::Result<WgAdapterPtr> WireGuardGoDriver::CreateAdapter(const std::string& name, const std::string&,
                                                            const Guid& requestedGuid) {
  // IFNAMSIZ (16) counts the terminating zero, so names have at most 15 characters. A slash would
  // also move the socket path into another folder.
  if (name.empty() || name.size() >= IFNAMSIZ || name.find('/') != std::string::npos)
    return base::fail("The parameter is incorrect.");
  if (running_.lock()->contains(name)) return base::fail("Cannot create a file when that file already exists.");
  const std::string sock = settings_.socketDir + "/" + name + ".sock";
  auto existing = ip_->linkByName(name);
  if (!existing) return std::unexpected(existing.error());
  // wireguard-go's socket folder is shared by every namespace of the
  // machine: a live socket without our interface is another namespace's.
  if (!*existing && socketAnswers(sock))
    return std::unexpected(base::errorf("{} is in use by a WireGuard device of another network namespace", sock));
  // The name is not in running_, so no live adapter of this driver owns the interface and it can
  // be deleted.
  if (*existing) {
    LOG_WARN("interface {} was left by an earlier run, removing it", name);
    auto nl = Rtnl::open();
    if (!nl) return std::unexpected(nl.error());
    if (auto r = deleteLink(**nl, (*existing)->index); !r) return std::unexpected(base::wrapf(r.error(), "remove {}: {}", name, r.error()));
    if (auto r = waitLinkGone(name); !r) return std::unexpected(r.error());
  }
  if (auto n = ip_->removeServiceChanges(); !n)
    LOG_WARN("could not look for routes and addresses of an earlier run: {}", n.error());
  else if (*n > 0)
    LOG_INFO("removed {} routes and addresses an earlier run left", *n);

  ip_->ids()->setGuid(name, requestedGuid);
  // Everything that allocates is done before the fork: in the child, another thread's heap lock
  // could stay held for good. With -f wireguard-go stays in the foreground, so the forked pid
  // remains the device's own process.
  std::string program = settings_.program;
  std::vector<std::string> argv{program, "-f", name};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(base::errorf("fork: {}", std::strerror(errno)));
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A parent that died before prctl took effect would never trigger the death signal; a changed
    // parent pid shows that case.
    if (::getppid() != parent) ::_exit(1);
    // Standard input reads as empty, output and error stay the service's, and closing everything
    // from descriptor 3 up keeps the child from holding the service's sockets and files open.
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  auto end = Clock::now() + settings_.startLimit;
  for (;;) {
    int st = 0;
    // A child whose exec failed exits with 127, which waitpid reports as 127 << 8 = 32512.
    if (::waitpid(pid, &st, WNOHANG) == pid)
      return std::unexpected(base::errorf("{} for {} ended at start: {}", program, name, st == 127 << 8 ? "not found" : exitText(st)));
    struct stat sb {};
    auto link = ip_->linkByName(name);
    // Both are required: a stale socket file may exist before the child has made its interface,
    // and the interface alone cannot be configured yet.
    if (::stat(sock.c_str(), &sb) == 0 && S_ISSOCK(sb.st_mode) && link && *link) break;
    if (Clock::now() >= end) {
      endChild(pid, settings_.stopLimit);
      return std::unexpected(base::errorf("{} for {} did not come up", program, name));
    }
    std::this_thread::sleep_for(10ms);
  }
  (*running_.lock())[name] = pid;
  return std::make_shared<WireGuardGoAdapter>(shared_from_this(), name, ip_->ids()->luid(name, IfTypePropVirtual),
                                               pid);
}

base::Result<WgAdapterPtr> WireGuardGoDriver::OpenAdapter(const std::string& name) {
  // Opens only names this driver object created; an interface made by someone else counts as not
  // found.
  if (!running_.lock()->contains(name)) return base::fail(kErrFileNotFound);
  return std::make_shared<WireGuardGoAdapter>(shared_from_this(), name, ip_->ids()->luid(name, IfTypePropVirtual), 0);
}

base::Result<uint32_t> WireGuardGoDriver::RunningDriverVersion() {
  return base::fail("wireguard-go has no driver version");
}

}  // namespace platform::linux_

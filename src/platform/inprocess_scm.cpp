/*
 * Stands in for a service manager inside one process. Run takes the running slot in state_, then
 * starts a reporter thread for status updates, an optional signal bridge, and a dispatcher thread
 * that calls the handler. Controls reach the handler through the request queue, and statuses come
 * back through the changes queue into the history and the observer. Run blocks until the handler
 * returns, then takes the helpers down in a fixed order and reports Stopped last.
 */
#include "platform/inprocess_scm.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace platform {
namespace {

// Self-pipe: the signal handler only writes the signal number.
std::atomic<int> g_sigPipeWrite{-1};

// Runs in signal context, where only async-signal-safe calls such as write are allowed. Locking
// and callbacks are therefore left to the bridge thread that reads the pipe.
void onSignal(int sig) {
  int fd = g_sigPipeWrite.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
}

class SignalBridge {
 public:
  explicit SignalBridge(std::function<void(int)> onSig) : onSig_(std::move(onSig)) {
    if (::pipe2(sigPipe_, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) return;
    // The write end is published before any handler is installed, so the first signal already has
    // somewhere to go.
    g_sigPipeWrite = sigPipe_[1];
    struct sigaction sa{};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < 4; ++i) ::sigaction(kSignals[i], &sa, &old_[i]);
    thread_ = std::thread([this] { loop(); });
  }
  ~SignalBridge() {
    if (!thread_.joinable()) return;
    // The old handlers go back first, then the descriptor is withdrawn. The thread is joined
    // before the pipes close because it still polls them.
    for (int i = 0; i < 4; ++i) ::sigaction(kSignals[i], &old_[i], nullptr);
    g_sigPipeWrite = -1;
    char b = 0;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &b, 1);
    thread_.join();
    for (int fd : {sigPipe_[0], sigPipe_[1], wake_[0], wake_[1]}) ::close(fd);
  }

 private:
  static constexpr int kSignals[4] = {SIGTERM, SIGINT, SIGHUP, SIGUSR1};

  void loop() {
    for (;;) {
      pollfd fds[2] = {{sigPipe_[0], POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      // Wake-up is checked before the signal pipe, so signals still queued at shutdown are
      // dropped.
      if (fds[1].revents) return;
      // The read end is non-blocking: the inner loop drains the queued signals and ends when the
      // pipe is empty.
      unsigned char b;
      while (::read(sigPipe_[0], &b, 1) == 1) onSig_(b);
    }
  }

  std::function<void(int)> onSig_;
  int sigPipe_[2] = {-1, -1};
  int wake_[2] = {-1, -1};
  struct sigaction old_[4] {};
  std::thread thread_;
};

}  // namespace

InProcessScm::InProcessScm(bool startedAsService, Observer observer)
    : asService_(startedAsService), observer_(std::move(observer)) {}

bool InProcessScm::startedAsServiceFromEnv() {
  const char* v = std::getenv("CORVEL_SCM");
  return v && std::string_view(v) == "sim";
}

base::Result<bool> InProcessScm::IsWindowsService() { return asService_; }

void InProcessScm::report(const std::string& name, const ServiceStatus& s) {
  {
    auto st = state_.lock();
    st->history.push_back(s);
    st->current = s;
  }
  // Called after the lock is released, so the observer may itself call history() or Control().
  if (observer_) observer_(name, s);
}

bool InProcessScm::Control(ServiceCmd cmd) {
  auto st = state_.lock();
  if (!st->requests) return false;
  // Pushing under the lock keeps the queue alive: Run must take the same lock to clear the pointer
  // before its local queue goes away.
  return st->requests->tryPush(ChangeRequest{cmd, 0, st->current});
}

std::vector<ServiceStatus> InProcessScm::history() const { return state_.lock()->history; }

base::Status InProcessScm::Run(const std::string& serviceName, ServiceHandler& handler) {
  if (!asService_) return base::fail("The service process could not connect to the service controller.");
  ChangeRequestQueue requests(8);
  StatusQueue changes(16);
  {
    auto st = state_.lock();
    // The queue pointer doubles as the running flag, so a second concurrent Run fails here before
    // it starts a thread.
    if (st->requests) return base::fail("An instance of the service is already running.");
    st->requests = &requests;
    st->current = ServiceStatus{ServiceState::StartPending};
  }

  std::thread reporter([&] {
    while (auto s = changes.pop()) report(serviceName, *s);
  });
  std::unique_ptr<SignalBridge> signals;
  if (handleSignals_)
    signals = std::make_unique<SignalBridge>(
        [this](int sig) {
          if (sig == SIGUSR1) {
            if (onUser1_) onUser1_();
            return;
          }
          Control(sig == SIGHUP ? ServiceCmd::Interrogate : ServiceCmd::Stop);
        });

  ExecuteResult res;
  std::thread dispatcher([&] { res = handler.Execute({serviceName}, requests, changes); });
  dispatcher.join();
  // The bridge goes first so that no more signals become controls. Closing the queue then ends the
  // reporter, and joining it keeps Stopped the last entry of this run.
  signals.reset();
  changes.close();
  reporter.join();
  state_.lock()->requests = nullptr;

  ServiceStatus stopped{ServiceState::Stopped};
  // With exit code 5 and the specific flag set, win32ExitCode is the marker
  // ErrorServiceSpecificError and serviceSpecificExitCode is 5; without the flag, win32ExitCode
  // itself is 5.
  if (res.serviceSpecificExitCode) {
    stopped.win32ExitCode = ErrorServiceSpecificError;
    stopped.serviceSpecificExitCode = res.exitCode;
  } else {
    stopped.win32ExitCode = res.exitCode;
  }
  report(serviceName, stopped);
  return {};
}

}  // namespace platform

#include "platform/sim/scm.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

namespace platform::sim {
namespace {

// Self-pipe: the signal handler only writes the signal number.
std::atomic<int> g_sigPipeWrite{-1};

void onSignal(int sig) {
  int fd = g_sigPipeWrite.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
}

void defaultObserver(const std::string& name, const ServiceStatus& s) {
  std::string accepts;
  if (s.accepts & AcceptStop) accepts += " stop";
  if (s.accepts & AcceptShutdown) accepts += " shutdown";
  if (accepts.empty()) accepts = " none";
  std::string line = fmt::format("scm: service {} status {} (accepts{})", name, serviceStateName(s.state), accepts);
  if (s.state == ServiceState::Stopped)
    line += fmt::format(" exit code {} service-specific {}", s.win32ExitCode, s.serviceSpecificExitCode);
  line += "\n";
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

class SignalBridge {
 public:
  explicit SignalBridge(std::function<void(int)> onSig) : onSig_(std::move(onSig)) {
    if (::pipe2(sigPipe_, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) return;
    g_sigPipeWrite = sigPipe_[1];
    struct sigaction sa{};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < 4; ++i) ::sigaction(kSignals[i], &sa, &old_[i]);
    thread_ = std::thread([this] { loop(); });
  }
  ~SignalBridge() {
    if (!thread_.joinable()) return;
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
      if (fds[1].revents) return;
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

SimScm::SimScm(bool startedAsService, Observer observer)
    : asService_(startedAsService), observer_(observer ? std::move(observer) : Observer(defaultObserver)) {}

bool SimScm::startedAsServiceFromEnv() {
  const char* v = std::getenv("CORVEL_SCM");
  return v && std::string_view(v) == "sim";
}

base::Result<bool> SimScm::IsWindowsService() { return asService_; }

void SimScm::report(const std::string& name, const ServiceStatus& s) {
  {
    std::lock_guard lk(mu_);
    history_.push_back(s);
    current_ = s;
  }
  observer_(name, s);
}

bool SimScm::Control(ServiceCmd cmd) {
  std::lock_guard lk(mu_);
  if (!requests_) return false;
  return requests_->tryPush(ChangeRequest{cmd, 0, current_});
}

std::vector<ServiceStatus> SimScm::history() const {
  std::lock_guard lk(mu_);
  return history_;
}

base::Status SimScm::Run(const std::string& serviceName, ServiceHandler& handler) {
  if (!asService_) return base::fail("The service process could not connect to the service controller.");
  ChangeRequestQueue requests(8);
  StatusQueue changes(16);
  {
    std::lock_guard lk(mu_);
    if (requests_) return base::fail("An instance of the service is already running.");
    requests_ = &requests;
    current_ = ServiceStatus{ServiceState::StartPending};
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
  signals.reset();
  changes.close();
  reporter.join();
  {
    std::lock_guard lk(mu_);
    requests_ = nullptr;
  }

  ServiceStatus stopped{ServiceState::Stopped};
  if (res.serviceSpecificExitCode) {
    stopped.win32ExitCode = ErrorServiceSpecificError;
    stopped.serviceSpecificExitCode = res.exitCode;
  } else {
    stopped.win32ExitCode = res.exitCode;
  }
  report(serviceName, stopped);
  return {};
}

}  // namespace platform::sim

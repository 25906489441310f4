#pragma once
// Network namespaces, commands and wireguard-go processes for the Linux
// platform's end-to-end tests. Everything is removed on every way out:
// the objects own what they create and undo it in their destructors.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/tempdir.h"

extern char** environ;

namespace e2e {

using namespace std::chrono_literals;

struct RunResult {
  int status = -1;     // exit status; -1 when it had to be killed
  std::string output;  // standard output and error
};

// Runs a program found in PATH; killed when it outlives `limit`.
inline RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds limit = 20s) {
  RunResult res;
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return res;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    res.output = "cannot start " + argv[0];
    return res;
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  bool killed = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd p{pipefd[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n <= 0) break;
    res.output.append(buf, static_cast<size_t>(n));
  }
  ::close(pipefd[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  res.status = killed ? -1 : (WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
  return res;
}

inline bool inPath(const std::string& prog) {
  const char* path = std::getenv("PATH");
  std::stringstream ss(std::string(path ? path : "") + ":/usr/sbin:/sbin");
  std::string dir;
  while (std::getline(ss, dir, ':'))
    if (!dir.empty() && ::access((dir + "/" + prog).c_str(), X_OK) == 0) return true;
  return false;
}

// What scripts/install-deps (run as root) should have provided and is
// missing, or empty.
inline std::string missingPrerequisite(const std::vector<std::string>& programs) {
  if (::geteuid() != 0) return "needs root (network namespaces)";
  for (const auto& p : programs)
    if (!inPath(p)) return p + " is not installed";
  return "";
}

// A container may lack the device whatever was installed.
inline bool tunAvailable() {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Names unique to this process, so parallel runs and other users' devices
// never meet; interface names stay within 15 characters.
inline std::string uniqueName(const std::string& prefix) {
  static std::atomic<int> n{0};
  return prefix + std::to_string(::getpid()) + "x" + std::to_string(n++);
}

class Netns {
 public:
  Netns() : name_(uniqueName("cvplx")) {
    auto r = run({"ip", "netns", "add", name_});
    created_ = r.status == 0;
    error_ = r.output;
    if (created_) exec({"ip", "link", "set", "lo", "up"});
  }
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;
  ~Netns() {
    if (created_) run({"ip", "netns", "del", name_});
  }
  bool ok() const { return created_; }
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }

  RunResult exec(std::vector<std::string> argv, std::chrono::milliseconds limit = 20s) const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
    return run(argv, limit);
  }
  // `ip -n <ns> ...`
  RunResult ip(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"ip", "-n", name_});
    return run(argv);
  }

 private:
  std::string name_;
  bool created_ = false;
  std::string error_;
};

// Runs `fn` on a thread that has entered the namespace, so that sockets it
// opens live there; the test's own thread stays where it is.
template <typename F>
auto inNetns(const Netns& ns, F fn) -> std::optional<decltype(fn())> {
  std::optional<decltype(fn())> out;
  std::thread t([&] {
    int fd = ::open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    int rc = ::setns(fd, CLONE_NEWNET);
    ::close(fd);
    if (rc == 0) out.emplace(fn());
  });
  t.join();
  return out;
}

// Starts `argv` in the namespace with its output appended to `log`; the
// pid, or -1. `ip netns exec` execs in place, so the pid is the program's.
inline pid_t spawnInNetns(const Netns& ns, std::vector<std::string> argv, const std::filesystem::path& log) {
  argv.insert(argv.begin(), {"ip", "netns", "exec", ns.name()});
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, "ip", &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// A program in a namespace, in the background, its output to a file;
// ended (SIGKILL) when dropped.
class Daemon {
 public:
  Daemon(const Netns& ns, std::vector<std::string> argv, std::filesystem::path log) : log_(std::move(log)) {
    pid_ = spawnInNetns(ns, std::move(argv), log_);
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon() { kill(); }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::string log() const {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
};

// wireguard-go serving one interface inside a namespace, in the foreground
// so it can be ended by its process id.
class WireGuardGo {
 public:
  WireGuardGo(const Netns& ns, std::string ifname, std::string socketDir = "/var/run/wireguard")
      : ifname_(std::move(ifname)), socket_(socketDir + "/" + ifname_ + ".sock"), log_(dir_.path() / "log") {
    // `env` execs in place too: the pid is wireguard-go's.
    pid_ = spawnInNetns(ns, {"env", "WG_PROCESS_FOREGROUND=1", "wireguard-go", ifname_}, log_);
  }
  WireGuardGo(const WireGuardGo&) = delete;
  WireGuardGo& operator=(const WireGuardGo&) = delete;
  ~WireGuardGo() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      if (!reaped(5s)) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    std::error_code ec;
    std::filesystem::remove(socket_, ec);
  }

  // Waits (bounded) for the configuration socket.
  bool waitReady(std::chrono::milliseconds limit = 10s) {
    bool ready = false;
    testsupport::eventually(
        [&] {
          struct stat st {};
          ready = ::stat(socket_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
          if (!ready && (pid_ <= 0 || ::waitpid(pid_, nullptr, WNOHANG) == pid_)) {
            pid_ = -1;
            return true;  // ended without it
          }
          return ready;
        },
        limit);
    return ready;
  }
  const std::string& ifname() const { return ifname_; }
  std::string log() const {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  bool reaped(std::chrono::milliseconds limit) {
    return testsupport::eventually([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, limit);
  }

  testsupport::TempDir dir_;
  std::string ifname_;
  std::string socket_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
};

}  // namespace e2e

#pragma once
// Runs a program of this build as a child process, with its own environment,
// and collects its output and exit status. Every wait is bounded.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/tempdir.h"

namespace testsupport {

inline std::string binDir() {
  const char* d = std::getenv("CORVEL_BIN_DIR");
  return d ? d : "build/bin";
}

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The arguments and environment of a program to exec, made before the
// fork: the tests' processes run many threads, and a forked child may find
// the allocator's (or the environment's) lock held by a thread that does not
// exist in it, so until exec it makes only async-signal-safe calls.
class ExecImage {
 public:
  ExecImage(const std::string& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env, const std::vector<std::string>& unset = {}) {
    strings_.push_back(program);
    for (const auto& a : args) strings_.push_back(a);
    const size_t nargs = strings_.size();
    std::map<std::string, std::string> vars;
    for (char** e = environ; e && *e; ++e) {
      std::string kv(*e);
      auto eq = kv.find('=');
      if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& u : unset) vars.erase(u);
    for (const auto& [k, v] : env) vars[k] = v;
    for (const auto& [k, v] : vars) strings_.push_back(k + "=" + v);
    // Pointers only once the strings stay where they are.
    for (size_t i = 0; i < strings_.size(); ++i) (i < nargs ? argv_ : envp_).push_back(strings_[i].data());
    argv_.push_back(nullptr);
    envp_.push_back(nullptr);
  }
  // In the child: async-signal-safe.
  [[noreturn]] void exec() const {
    ::execve(argv_[0], argv_.data(), envp_.data());
    ::_exit(127);
  }
  // The same, with the program looked up in PATH.
  [[noreturn]] void execPath() const {
    ::execvpe(argv_[0], argv_.data(), envp_.data());
    ::_exit(127);
  }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> argv_, envp_;
};

class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args, const std::map<std::string, std::string>& env)
      : out_(dir_.path() / "stdout"), err_(dir_.path() / "stderr") {
    const ExecImage image(program, args, env, {"CORVEL_SCM", "CORVEL_DATA_ROOT"});
    pid_ = ::fork();
    if (pid_ == 0) {
      int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int n = ::open("/dev/null", O_RDONLY);
      ::dup2(n, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      image.exec();
    }
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }

  // The exit status, or -1 when it did not end in time (it is then killed).
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    int st = 0;
    if (!eventually([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, limit)) return -1;
    exited_ = true;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

  // Waits until standard error contains `text`; false after `limit`.
  bool waitForStderr(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return eventually([&] { return stderrText().find(text) != std::string::npos; }, limit);
  }

  std::string stdoutText() const { return readFile(out_); }
  std::string stderrText() const { return readFile(err_); }

 private:
  TempDir dir_;
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

}  // namespace testsupport

#pragma once
// The console message logger: plain lines on standard error, each starting
// with the local date and time ("2024/05/01 13:45:10 "). What the user must
// see goes here; standard output carries the SSH stream.

#include <string>
#include <string_view>
#include <utility>

#include <unistd.h>

#include <fmt/format.h>

namespace proxytool {

class ConsoleMessageLogger {
 public:
  explicit ConsoleMessageLogger(int fd = STDERR_FILENO) : fd_(fd) {}

  template <typename... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) const {
    Print(fmt::format(f, std::forward<Args>(args)...));
  }
  // One line (a line feed is added unless `message` ends with one), written
  // with one system call so that lines of concurrent callers never mix.
  void Print(std::string_view message) const;

 private:
  int fd_;
};

}  // namespace proxytool

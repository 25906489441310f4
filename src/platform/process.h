#pragma once
// Child processes: one-shot programs (netsh, route, arp, ipconfig) and the
// long-lived PowerShell session.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace platform {

struct ProcessOutput {
  std::string output;  // standard output and standard error, interleaved
  int exitStatus = 0;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs `program` with `args` (never through a shell) and waits for it. An
  // error means it could not be started; a non-zero exit is not an error here.
  virtual base::Result<ProcessOutput> Run(const std::string& program, const std::vector<std::string>& args) = 0;
};

// A PowerShell command that failed: its error stream (or why the instance
// could not run it) and what it had written to standard output all the same.
struct PowerShellError {
  base::Error error;
  std::string output;
  const std::string& text() const { return error.text(); }
};
using PowerShellResult = std::expected<std::string, PowerShellError>;

// One PowerShell process fed commands on its standard input, one line each.
// Not re-entrant: callers serialise Execute.
class PowerShellSession {
 public:
  virtual ~PowerShellSession() = default;
  // Runs one command text; returns its standard output, or an error carrying
  // its error stream together with the standard output it produced.
  virtual PowerShellResult Execute(const std::string& command) = 0;
  // Ends the process; later Execute calls fail.
  virtual void Exit() = 0;
};

class PowerShellFactory {
 public:
  virtual ~PowerShellFactory() = default;
  virtual base::Result<std::unique_ptr<PowerShellSession>> Start() = 0;
};

}  // namespace platform

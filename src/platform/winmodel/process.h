#pragma once
// The simulated command runner: interprets netsh, route, arp and ipconfig
// against the machine state, with Windows-like output and exit statuses.
// Every run is recorded in SimMachine::commandLog; injected command faults
// (ModelHost::injectCommandFault) answer instead of the interpreter, and the
// fault "process.Run" makes the start itself fail.

#include <memory>
#include <span>

#include "platform/paths.h"
#include "platform/process.h"
#include "platform/winmodel/machine.h"

namespace platform::winmodel {

class SimProcessRunner : public ProcessRunner {
 public:
  // `paths` resolves the Windows paths that commands name (settings files).
  SimProcessRunner(std::weak_ptr<ModelHost> host, std::shared_ptr<Paths> paths)
      : host_(std::move(host)), paths_(std::move(paths)) {}
  base::Result<ProcessOutput> Run(const std::string& program, const std::vector<std::string>& args) override;

 private:
  std::weak_ptr<ModelHost> host_;
  std::shared_ptr<Paths> paths_;
};

// The interpreters, on a locked machine; shared with the PowerShell session.
ProcessOutput runNetsh(SimMachine& m, const Paths* paths, std::span<const std::string> args);
ProcessOutput runRoute(SimMachine& m, std::span<const std::string> args);
ProcessOutput runArp(SimMachine& m, std::span<const std::string> args);
ProcessOutput runIpconfig(SimMachine& m, std::span<const std::string> args);

// The program name as Windows finds it: "C:\\Windows\\System32\\NETSH.EXE" -> "netsh".
std::string programName(std::string_view program);

inline constexpr const char* kErrFileSyntax = "The filename, directory name, or volume label syntax is incorrect.";
inline constexpr const char* kErrFileNotFound = "The system cannot find the file specified.";

}  // namespace platform::winmodel

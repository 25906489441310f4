#pragma once
// The command runner: the one place where the service runs host commands
// (netsh, route-free interface settings, the WinHTTP proxy) and its one
// long-lived PowerShell instance (NRPT rules, the DNS client cache).
// Programs get argument vectors and PowerShell values are quoted literals,
// so no configured text can change a command.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/host.h"

namespace service {

class NetshInterface {
 public:
  virtual ~NetshInterface() = default;
  virtual base::Status AddLocalNRPTRules(const std::vector<std::string>& domains, const std::string& dnsServer) = 0;
  virtual bool CheckAdvProxyCmdSupport() = 0;
  virtual base::Status ConfigurePAC(const std::string& settingsFile) = 0;
  virtual base::Status DelAllNRPTRules() = 0;
  virtual base::Status DelIPAddress(const std::string& ifName, const std::string& addr, const std::string& family) = 0;
  virtual base::Result<bool> EnsureIPAddress(const std::vector<std::string>& netshArgs, const std::string& ifName,
                                             const std::string& addr) = 0;
  virtual base::Result<std::string> ExecWinsShellCmd(const std::string& program,
                                                     const std::vector<std::string>& args) = 0;
  virtual base::Status FlushDns() = 0;
  virtual void PsExit() = 0;
  virtual base::Status SetDnsServerByIfIndex(const std::string& ifIndex, const std::vector<std::string>& servers) = 0;
};
using NetshInterfacePtr = std::shared_ptr<NetshInterface>;

inline constexpr const char* kNrptDisplayPrefix = "CVL_";
inline constexpr const char* kPsNotInitialised = "power shell is not initialised";

struct NetshSettings {
  std::chrono::milliseconds addressRecheck{500};
  // How long a newly added address may take to be listed.
  std::chrono::milliseconds addressWaitLimit{10000};
};

// Creates the runner and starts its PowerShell instance (a failure to start
// leaves it without one).
NetshInterfacePtr NetshNew(platform::HostPtr host, NetshSettings settings = {});

// A PowerShell single-quoted literal: no character inside can end it, and
// carriage returns and line feeds become blanks, so the literal never spans
// two lines of the instance's input (each line is a command of its own).
std::string psQuote(const std::string& value);

}  // namespace service

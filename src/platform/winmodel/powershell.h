#pragma once
// The simulated PowerShell instance. It understands the NRPT cmdlets
// (Add-, Get-, Remove-DnsClientNrptRule, with Where-Object filters on
// DisplayName or Name), `ipconfig`, `netsh`, `route` and `arp`; anything
// else fails as PowerShell does. Arguments are parsed strictly: single-quoted
// literals ('' for a quote), bare words, commas and -Parameters; any other
// token is a parse error, so a quoted value can never run as code. Like the
// real instance reading its standard input, every line of a command text
// (carriage return or line feed) runs as a command of its own.
// Faults: "ps.Start" (start), "ps.Execute" (every command), and
// ModelHost::injectPowerShellFault per command text.

#include <memory>

#include "platform/process.h"
#include "platform/winmodel/machine.h"

namespace platform::winmodel {

class SimPowerShellFactory : public PowerShellFactory {
 public:
  explicit SimPowerShellFactory(std::weak_ptr<ModelHost> host) : host_(std::move(host)) {}
  base::Result<std::unique_ptr<PowerShellSession>> Start() override;

 private:
  std::weak_ptr<ModelHost> host_;
};

// Runs one command line against a locked machine: its output, or the error
// stream's text.
base::Result<std::string> runPowerShell(SimMachine& m, const std::string& command);

// The list format of Get-DnsClientNrptRule for these rules ("" for none).
std::string formatNrptRules(const std::vector<SimNrptRule>& rules);

}  // namespace platform::winmodel

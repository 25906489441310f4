/*
 * Changes host settings in two ways: by running programs through the host's process runner, and by
 * sending command lines to one PowerShell session. The netsh commands go through exec, which keeps
 * a failure to run apart from a nonzero exit status; ExecWinsShellCmd turns both into errors. The
 * NRPT and DNS cache commands go through psExecute, which fails when there is no session. The
 * constructor starts that session, PsExit ends it and nothing starts it again, so the PowerShell
 * methods work only between the two.
 */
#include "service/routing/netsh.h"

#include <atomic>
#include <thread>

#include "base/log.h"
#include "base/quote.h"
#include "base/timetext.h"

namespace service {
namespace {

// Text of nothing but blanks returns early, because the first search then finds no position to cut
// from.
std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// Makes text for logs and errors only: {"a", "b"} gives ["a" "b"]. Quotes inside an argument are
// not escaped, so the text is not a command line to run; programs get the vector itself.
std::string quotedList(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) out += (i ? " " : "") + fmt::format("\"{}\"", args[i]);
  return out + "]";
}

class runner : public NetshInterface {
 public:
  // A failed start is only logged. The netsh methods still work then, while the PowerShell ones
  // return kPsNotInitialised.
  runner(platform::HostPtr host, NetshSettings s) : host_(std::move(host)), settings_(s) {
    if (host_->powerShell) {
      auto ps = host_->powerShell->Start();
      if (ps) shellInstance_ = std::move(*ps);
      else LOG_ERROR("failed to start power shell, err:{}", ps.error());
    }
  }

  // Folds two failures into one error: the program could not be run, or it ran and ended with a
  // nonzero status. In the second case the output goes into the error text, since a caller gets no
  // output beside an error.
  base::Result<std::string> ExecWinsShellCmd(const std::string& program, const std::vector<std::string>& args) override {
    auto r = exec(program, args);
    if (!r) return std::unexpected(base::wrapf(r.error(), "out:{}: err:{}", "", r.error()));
    if (r->exitStatus != 0)
      return std::unexpected(base::errorf("out:{}: err:exit status {}", r->output, r->exitStatus));
    return r->output;
  }

  // True means that the address is listed on the interface, whether it was there before or
  // `netshArgs` added it. The caller builds `netshArgs`, which must name the same address and
  // interface as `addr` and `ifName`; otherwise the wait below runs to its limit and fails.
  base::Result<bool> EnsureIPAddress(const std::vector<std::string>& netshArgs, const std::string& ifName,
                                     const std::string& addr) override {
    if (listed(ifName, addr)) {
      LOG_INFO("ip address exists");
      return true;
    }
    auto r = exec("netsh", netshArgs);
    if (!r || r->exitStatus != 0) {
      std::string out = r ? r->output : "";
      std::string err = r ? fmt::format("exit status {}", r->exitStatus) : r.error().text();
      return std::unexpected(base::errorf("error configuring ipv4 address: {}, {}", err, out));
    }
    // The listing may lag behind the add command, so it is polled: with the default settings every
    // 500 ms for about 10 s. The list is checked before the deadline, so even a limit of zero gets
    // one check. On a timeout the address is not taken back.
    auto deadline = std::chrono::steady_clock::now() + settings_.addressWaitLimit;
    while (!listed(ifName, addr)) {
      if (std::chrono::steady_clock::now() >= deadline)
        return std::unexpected(
            base::errorf("ip address {} not listed on interface {} after it was added", addr, ifName));
      std::this_thread::sleep_for(settings_.addressRecheck);
    }
    return true;
  }

  // An empty address counts as success and runs no command, so a caller with nothing configured
  // may still call this.
  base::Status DelIPAddress(const std::string& ifName, const std::string& addr, const std::string& family) override {
    if (addr.empty()) {
      LOG_INFO("no ip address to delete");
      return {};
    }
    std::vector<std::string> args = {"interface", family, "delete", "address", "name=" + ifName, "address=" + addr};
    LOG_INFO("delete ip adddress, cmd:{} {}", "netsh", quotedList(args));
    auto out = ExecWinsShellCmd("netsh", args);
    if (!out)
      return base::fail(fmt::format("failed to delete ipaddress, device name:{}, ip:{}, err:{}, out:{}", ifName, addr,
                                    out.error(), ""));
    return {};
  }

  // Replaces the interface's list: clears it, then adds the servers in the order given. A failed
  // clear is only logged and the adds are still tried; a failed add does not stop the later ones,
  // and their errors come back joined with "; ". With no servers only the clear runs, and the
  // result is success.
  base::Status SetDnsServerByIfIndex(const std::string& ifIndex, const std::vector<std::string>& servers) override {
    LOG_INFO("Set dns servers by interface index, ifIndex:{}, nameservers:[{}]", ifIndex, fmt::join(servers, " "));
    std::vector<std::string> clear = {"interface", "ipv4",       "set",         "dnsservers",
                                      "name=" + ifIndex, "source=static", "validate=no", "address=none"};
    if (auto r = ExecWinsShellCmd("netsh", clear); !r)
      LOG_ERROR("failed to flush dns server, cmd:{} err:{}, out:{}", quotedList(clear), r.error(), "");
    std::string failures;
    for (const auto& server : servers) {
      std::vector<std::string> add = {"interface", "ipv4", "add", "dnsservers", "name=" + ifIndex, "validate=no",
                                      "address=" + server};
      LOG_INFO("cmd: {}", quotedList(add));
      if (auto r = ExecWinsShellCmd("netsh", add); !r)
        failures += fmt::format("{}failed to add dns server, cmd:{} err:{}", failures.empty() ? "" : "; ",
                                quotedList(add), r.error());
    }
    if (!failures.empty()) return base::fail(failures);
    return {};
  }

  // Decides by the exit status of a command that only shows settings. A netsh that cannot be run
  // at all also reads as not supported.
  bool CheckAdvProxyCmdSupport() override {
    LOG_INFO("check if advance proxy cmd is supported");
    std::vector<std::string> args = {"winhttp", "advproxy", "show"};
    auto r = ExecWinsShellCmd("netsh", args);
    if (!r) {
      LOG_WARN("winhttp advance proxy commands are not supported, cmd:{}, err:{}, out:{}", quotedList(args), r.error(),
               "");
      return false;
    }
    return true;
  }

  // netsh reads the settings from the file itself, so the path must be one that it can open; the
  // machine scope applies them to the whole host instead of one user.
  base::Status ConfigurePAC(const std::string& settingsFile) override {
    std::vector<std::string> args = {"winhttp", "set", "advproxy", "setting-scope=machine",
                                     "settings-file=" + settingsFile};
    LOG_INFO("configure PAC, cmd:{}", quotedList(args));
    if (auto r = ExecWinsShellCmd("netsh", args); !r)
      return base::fail(fmt::format("failed to configure PAC file, cmd:{} err:{}, out:{}", quotedList(args), r.error(),
                                    ""));
    return {};
  }

  // Makes one rule for all domains together. A leading dot makes an NRPT namespace match by
  // suffix, so "corp.example" becomes ".corp.example", and a domain that has the dot already stays
  // as it is. Empty entries are dropped; when none remain, no rule is made and the result is
  // success.
  base::Status AddLocalNRPTRules(const std::vector<std::string>& domains, const std::string& dnsServer) override {
    if (domains.empty()) {
      LOG_INFO("no domains configured, domains:[{}], dnsserver:{}", fmt::join(domains, " "), dnsServer);
      return {};
    }
    std::vector<std::string> namespaces;
    for (const auto& d : domains) {
      if (d.empty()) continue;
      namespaces.push_back(d[0] == '.' ? d : "." + d);
    }
    if (namespaces.empty()) {
      LOG_WARN("no valid domains in the configuration, domains:[{}], dnsserver:{}", fmt::join(domains, " "), dnsServer);
      return {};
    }
    std::vector<std::string> quoted;
    for (const auto& n : namespaces) quoted.push_back(psQuote(n));
    // Each namespace is quoted by itself, which leaves the commas outside the literals and gives
    // PowerShell a list. The display name must begin with the prefix, as in "CVL_.corp.example",
    // because DelAllNRPTRules finds the rules by it.
    std::string cmd = fmt::format("Add-DnsClientNrptRule -Namespace {} -NameServers {} -DisplayName {} -PassThru",
                                  fmt::join(quoted, ","), psQuote(dnsServer),
                                  psQuote(std::string(kNrptDisplayPrefix) + namespaces[0]));
    LOG_INFO("cmd:{}", cmd);
    auto out = psExecute(cmd);
    if (!out)
      return std::unexpected(base::wrapf(out.error().error, "failed to add NRPT rule, namespaces:{}, dnsserver:{}, out:{}, err:{}",
                                         fmt::join(namespaces, ","), dnsServer, out.error().output, out.error().error));
    if (!out->empty()) LOG_INFO("{}", *out);
    return {};
  }

  // The result comes from the second query alone. A failed removal and rules that are still listed
  // are logged, and an error is returned only when the remaining rules cannot be listed.
  base::Status DelAllNRPTRules() override {
    LOG_INFO("delete all NRPT rules");
    // The pattern spells out the value of kNrptDisplayPrefix, so the two must change together. It
    // matches by name, so it also takes rules left from an earlier run.
    const std::string list = "Get-DnsClientNrptRule|?{$_.displayname -like 'CVL_*'}";
    if (auto r = psExecute(list + " | Remove-DnsClientNrptRule -Force -PassThru"); !r)
      LOG_ERROR("failed to delete NRPT rules err:{}, out:{}", r.error().error, r.error().output);
    auto left = psExecute(list);
    if (!left) {
      LOG_ERROR("failed to display any lingering NRPT rules err:{}, out:{}", left.error().error, left.error().output);
      return std::unexpected(withOutput(left.error()));
    }
    if (!trim(*left).empty()) LOG_ERROR("lingering NRPT rules: {}", *left);
    return {};
  }

  // ipconfig runs inside the PowerShell session, so this needs a live session even though the
  // command is an ordinary program.
  base::Status FlushDns() override {
    auto start = std::chrono::steady_clock::now();
    auto out = psExecute("ipconfig /flushdns");
    if (!out) {
      auto err = withOutput(out.error());
      LOG_ERROR(err);
      return std::unexpected(err);
    }
    auto took = std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    LOG_INFO("dns flush completed in {}, out:{}", base::durationText(took), base::quote(*out));
    return {};
  }

  // The reset makes a second call do nothing and lets psExecute report the missing session instead
  // of using one that has ended.
  void PsExit() override {
    if (shellInstance_) {
      shellInstance_->Exit();
      shellInstance_.reset();
    }
  }

 private:
  // A nonzero exit status is not an error here, so callers must test exitStatus as well as the
  // result.
  base::Result<platform::ProcessOutput> exec(const std::string& program, const std::vector<std::string>& args) {
    if (!host_->processes) return base::fail(fmt::format("exec: \"{}\": executable file not found", program));
    return host_->processes->Run(program, args);
  }

  // Sends `cmd` as it stands: it must be a single line, and variable text must have gone through
  // psQuote first.
  platform::PowerShellResult psExecute(const std::string& cmd) {
    if (!shellInstance_) return std::unexpected(platform::PowerShellError{base::Error(kPsNotInitialised), {}});
    return shellInstance_->Execute(cmd);
  }

  // The instance's error as one error value, with the output it had written.
  static base::Error withOutput(const platform::PowerShellError& e) {
    if (e.output.empty()) return e.error;
    return base::wrapf(e.error, "{}, out:{}", e.error, e.output);
  }

  // Whether netsh lists `addr` on the interface; a failed check counts as no.
  bool listed(const std::string& ifName, const std::string& addr) {
    auto r = exec("netsh", {"interface", "ipv4", "show", "address", "name=" + ifName});
    if (!r || r->exitStatus != 0) return false;
    size_t start = 0;
    const std::string& out = r->output;
    while (start <= out.size()) {
      size_t end = out.find('\n', start);
      std::string_view line(out.data() + start, (end == std::string::npos ? out.size() : end) - start);
      if (line.find("IP") != std::string_view::npos) {
        auto colon = line.find(':');
        if (colon != std::string_view::npos) {
          // Trimming also removes the carriage return left over when lines end in CRLF; with it
          // the texts would never be equal.
          std::string ip = trim(line.substr(colon + 1));
          if (ip == addr) {
            LOG_INFO("Same ipaddress ip:{}, ipFromNetsh{}", addr, ip);
            return true;
          }
        }
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return false;
  }

  platform::HostPtr host_;
  NetshSettings settings_;
  // Empty when the start failed, when the host offers no PowerShell, or after PsExit.
  std::unique_ptr<platform::PowerShellSession> shellInstance_;
};

}  // namespace

std::string psQuote(const std::string& value) {
  // PowerShell also ends a single-quoted literal at the typographic single
  // quotes U+2018..U+201B, so those are doubled like the ASCII one. The
  // instance reads its commands line by line, so a carriage return or line
  // feed would start a new command whatever the quotes: each becomes a blank.
  std::string out = "'";
  // For example, it's becomes 'it''s', which PowerShell reads back as the original text.
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '\r' || c == '\n') {
      out += ' ';
    } else if (c == '\'') {
      out += "''";
    } else if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < value.size() &&
               static_cast<unsigned char>(value[i + 1]) == 0x80 &&
               static_cast<unsigned char>(value[i + 2]) >= 0x98 && static_cast<unsigned char>(value[i + 2]) <= 0x9B) {
      // Copies the whole three-byte UTF-8 character twice, then skips its other two bytes; the
      // loop's own step skips the first.
      out.append(value, i, 3);
      out.append(value, i, 3);
      i += 2;
    } else {
      out += c;
    }
  }
  return out + "'";
}

NetshInterfacePtr NetshNew(platform::HostPtr host, NetshSettings settings) {
  return std::make_shared<runner>(std::move(host), settings);
}

}  // namespace service

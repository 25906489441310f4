/*
 * Maps the positional arguments and parsed flags to a `Decision`, and builds folder and log file
 * names as plain strings. The argument count and the flags pick the mode first; only then are
 * hosts and ports checked, and the first failed check decides the outcome and its message. A
 * combination that fits no mode ends as the usage outcome. The functions share no state, but
 * `decideMode` needs `Options` that have already been filled from the command line.
 */
#include "proxytool/options.h"

#include <charconv>

#include <fmt/format.h>

namespace proxytool {

// The views point at string literals, so a caller may keep them.
std::string_view modeLookup(int mode) {
  switch (mode) {
    case 0: return "Unknown";
    case 2: return "SSH Proxy";
    case 3: return "TCP Proxy";
    case 4: return "HTTP CONNECT Proxy Daisy Chain";
    case 5: return "SSH CONNECT Proxy Daisy Chain";
    case 6: return "RDP Gateway";
    case 7: return "Tunnel";
    default: return "Illegal";
  }
}

// The flag set is given pointers into `o`, so `o` must stay in place until parsing is over.
void registerOptions(base::FlagSet& flags, Options& o) {
  flags.addUint16(&o.listenPort, "listenport", 'l', 0, "TCP localhost listen port [optional]");
  flags.addBool(&o.connectMode, "connectmode", 'c', false, "Enable CONNECT proxy mode [optional]");
  flags.addBool(&o.daisyChainMode, "daisychainmode", 'd', false, "Enable CONNECT proxy daisy chain mode [optional]");
  flags.addStringList(&o.includeDomains, "includedomain", 'i',
                      "List of Domain Names to be daisy chained; all other domains will be sent directly to "
                      "destination [optional]");
  flags.addBool(&o.rdpGatewayMode, "rdpgatewaymode", 'r', false, "Enable RDP Gateway mode [optional]");
  flags.addString(&o.proxy, "proxy", 'p', "", "HTTPS proxy [optional]");
  flags.addBool(&o.noSystemProxy, "nosystemproxy", 'n', false, "Disable use of system proxy [optional]");
  flags.addBool(&o.help, "help", 0, false, "Usage");
}

// Each `{0}` refers to the same single argument, so `p` is passed once.
std::string usageText(std::string_view p) {
  return fmt::format(
      "Usage:\n\t[SSH proxy] {0} dest_host dest_port\n\t[TCP proxy] {0} -l listen_port dest_host dest_port\n\t"
      "[HTTP CONNECT proxy with bastion] {0} -c -l listen_port bastion_host bastion_port\n\t"
      "[HTTP CONNECT proxy daisy chain] {0} -d -l listen_port -i domain proxy_host proxy_port\n\t"
      "[SSH CONNECT proxy daisy chain]\t{0} -d proxy_host proxy_port dest_host dest_port\n\t"
      "[RDP gateway] {0} -r -l listen_port proxy_host proxy_port\n\n\tGeneral options:\n\t"
      "-p, --proxy: HTTPS proxy [optional]\n\t-n, --nosystemproxy: Disable use of system proxy [optional]\n",
      p);
}

base::Status validatePortNumber(const std::string& text) {
  // The texts of a decimal number parser: syntax first, then range.
  unsigned long long n = 0;
  // Starting from "not empty" makes "" a syntax error; signs and spaces fail the digit test too.
  // Leading zeros pass: "0080" is read as 80.
  bool digits = !text.empty();
  for (char c : text) digits = digits && c >= '0' && c <= '9';
  if (!digits) return base::fail(fmt::format("strconv.ParseUint: parsing \"{}\": invalid syntax", text));
  auto r = std::from_chars(text.data(), text.data() + text.size(), n);
  // Both tests are needed: 65536 fits `n` and fails the bound, while a 30-digit number overflows,
  // leaves `n` at 0 and shows only in the error code. Tested after the zero check, it would be
  // reported as port 0.
  if (r.ec == std::errc::result_out_of_range || n > 0xffff)
    return base::fail(fmt::format("strconv.ParseUint: parsing \"{}\": value out of range", text));
  if (n == 0) return base::fail("invalid port number 0");
  return {};
}

namespace {

// A default `Decision` already has the outcome `Usage`.
Decision usage() { return Decision{}; }

Decision run(Mode m, std::string host, std::string port) {
  Decision d;
  d.outcome = Decision::Outcome::Run;
  d.mode = m;
  d.host = std::move(host);
  d.port = std::move(port);
  return d;
}

// The checks that stop a decision: a bad port or an empty host.
bool badPort(const std::string& port, Decision& out) {
  // `out` is written only on failure, and true means stop, so these checks can be chained with
  // `||`.
  if (auto st = validatePortNumber(port); !st) {
    out.outcome = Decision::Outcome::PortError;
    out.message = st.error().text();
    return true;
  }
  return false;
}

bool emptyHost(const std::string& host, const char* what, Decision& out) {
  if (!host.empty()) return false;
  out.outcome = Decision::Outcome::EmptyHost;
  out.message = fmt::format("empty {} host", what);
  return true;
}

}  // namespace

Decision decideMode(const std::vector<std::string>& a, const Options& o) {
  // Port 0 doubles as "not given", so `-l 0` acts like no `-l`.
  const bool listen = o.listenPort != 0;
  Decision fail;
  if (a.size() == 2) {
    // Connect mode is tested before the others: together with `-d` it gives the usage text,
    // together with `-r` it wins.
    if (o.connectMode) {
      if (o.daisyChainMode || !listen) return usage();
      if (badPort(a[1], fail)) return fail;
      return run(Mode::HttpConnectProxy, a[0], a[1]);
    }
    if (o.daisyChainMode || o.rdpGatewayMode) {
      if (!listen) return usage();
      if (emptyHost(a[0], "proxy", fail) || badPort(a[1], fail)) return fail;
      // With both `-d` and `-r` set, the daisy chain wins.
      return run(o.daisyChainMode ? Mode::HttpConnectDaisyChain : Mode::RdpGateway, a[0], a[1]);
    }
    if (badPort(a[1], fail)) return fail;
    // Without a mode flag the listen port alone decides: `-l 8022 host 22` is the TCP proxy, `host
    // 22` the SSH proxy.
    return run(listen ? Mode::TcpProxy : Mode::SshProxy, a[0], a[1]);
  }
  if (a.size() == 4 && o.daisyChainMode && !listen) {
    // `||` stops at the first failure, so `fail` holds one message: an empty destination host with
    // a bad destination port reports the host.
    if (emptyHost(a[0], "proxy", fail) || badPort(a[1], fail) || emptyHost(a[2], "dest", fail) ||
        badPort(a[3], fail))
      return fail;
    Decision d = run(Mode::SshConnectDaisyChain, a[0], a[1]);
    d.destHost = a[2];
    d.destPort = a[3];
    return d;
  }
  return usage();
}

// Replaces every backslash, including any within the home directory's own name; on Windows the
// path is returned unchanged.
std::string nativePath(std::string path) {
#ifndef _WIN32
  for (char& c : path)
    if (c == '\\') c = '/';
#endif
  return path;
}

std::string configFolder(const std::string& userConfigDir) { return userConfigDir + "/corvelapp"; }

std::string logFolder(const std::string& homeDir) {
  return nativePath(homeDir + "\\AppData\\Roaming\\corvelapp\\logs\\corvelproxy");
}

// Port 8443 gives "proxy-port-8443.log" and port 0 "proxy.log", so listeners on different ports
// get separate files.
std::string logFileName(const std::string& folder, std::uint16_t listenPort) {
  std::string name = folder + "/proxy";
  if (listenPort != 0) name += fmt::format("-port-{}", listenPort);
  return name + ".log";
}

// The trailing separator is part of the result, so a file name can be appended directly.
std::string appFolder(const std::string& homeDir) {
  return nativePath(homeDir + "\\AppData\\Roaming\\corvelapp" + "\\");
}

}  // namespace proxytool

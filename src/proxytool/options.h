#pragma once
// The proxy tool's command line: options, the usage text, the choice of
// mode and the names of its folders and files. No I/O here.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/flags.h"

namespace proxytool {

// `modeType`.
enum class Mode : int {
  Unknown = 0,
  HttpConnectProxy = 1,
  SshProxy = 2,
  TcpProxy = 3,
  HttpConnectDaisyChain = 4,
  SshConnectDaisyChain = 5,
  RdpGateway = 6,
  Tunnel = 7,
};

// `modeLookup`: the display name, "Illegal" for a value without an entry
// (mode 1 has none).
std::string_view modeLookup(int mode);

struct Options {
  std::uint16_t listenPort = 0;
  bool connectMode = false;
  bool daisyChainMode = false;
  std::vector<std::string> includeDomains;
  bool rdpGatewayMode = false;
  std::string proxy;
  bool noSystemProxy = false;
  bool help = false;
};

// Registers the options on `flags`, writing into `opts`.
void registerOptions(base::FlagSet& flags, Options& opts);

// The usage text with `program` in place of each program name.
std::string usageText(std::string_view program);

// Parses a decimal unsigned 16-bit port; 0 is refused.
base::Status validatePortNumber(const std::string& text);

// What the command line asks for.
struct Decision {
  enum class Outcome { Run, Usage, PortError, EmptyHost };
  Outcome outcome = Outcome::Usage;
  Mode mode = Mode::Unknown;
  // Modes 1-3: bastion or destination. Modes 4-6: the access tier. Mode 5
  // also fills dest*.
  std::string host, port;
  std::string destHost, destPort;
  // PortError: the port error; EmptyHost: "empty proxy host" / "empty dest host".
  std::string message;
};
Decision decideMode(const std::vector<std::string>& positional, const Options& opts);

// Folder and file names, formed as the desktop application expects them.
// Backslashes stand for path separators and become "/" on this platform.
std::string nativePath(std::string path);
std::string configFolder(const std::string& userConfigDir);
std::string logFolder(const std::string& homeDir);
std::string logFileName(const std::string& logFolder, std::uint16_t listenPort);
// The folder that holds "api-server.txt".
std::string appFolder(const std::string& homeDir);

inline constexpr std::uint32_t kConfigFolderMode = 0700;
inline constexpr std::uint32_t kLogFolderMode = 0700;
inline constexpr std::uint32_t kLogFileMode = 0600;

}  // namespace proxytool

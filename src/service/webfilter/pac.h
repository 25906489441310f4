#pragma once
// The machine's proxy auto-configuration: the PAC URL of the URL-filter
// configuration stored machine-wide, through the registry or, where netsh
// has the WinHTTP advanced-proxy commands, through a settings file handed
// to netsh. Nothing is remembered: enabling overwrites, disabling deletes
// (registry) or writes an empty URL (WinHTTP). Given the host change
// record, every change goes through it instead: what the machine held
// before is recorded first, and removing the setting gives that back (also
// at the next start after a crash).
//
// Thread rules: called with the tunnel manager's lock held.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/host.h"
#include "service/records/config.h"
#include "service/routing/host_changes.h"
#include "service/routing/netsh.h"

namespace service {

// The method switch, set once at service start before any configuration
// is applied: the settings file's Windows path, and whether the WinHTTP
// method is used (the netsh commands exist).
extern std::string pacConfigPath;
extern std::atomic<bool> configurePACByWinHttp;
inline constexpr const char* kPacConfigPath = "/ProgramData/Corvel/corvelwgs/pacconf";
inline constexpr mode_t kPacFileMode = 0744;

// Registry locations (HKEY_LOCAL_MACHINE).
inline constexpr const char* kInternetSettingsKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
inline constexpr const char* kConnectionsKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
inline constexpr const char* kProxyPolicyKey = "SOFTWARE\\Policies\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// The connection-settings record for `url`, and its hexadecimal text (as
// logged).
std::vector<uint8_t> connectionSettingsRecord(const std::string& url, std::string* hexText = nullptr);

// The WinHTTP settings file (`winsAdvProxyCnf`) for `url`.
std::string winHttpSettingsText(const std::string& url);

class PacConfig {
 public:
  // `byWinHttp` and `configURLFilePath`: the method switch in force.
  // `record` (may be null) outlives this object.
  PacConfig(platform::HostPtr host, NetshInterfacePtr netsh, bool byWinHttp, std::string configURLFilePath,
            HostChanges* record = nullptr);
  // The switch as the service start set it.
  static PacConfig fromGlobals(platform::HostPtr host, NetshInterfacePtr netsh, HostChanges* record = nullptr);

  base::Status lockedConfigurePAC(const std::optional<URLFilterDetails>& cfg);
  // `ifIndex` is not used: the setting is machine-wide. With a record, gives
  // back what the recorded changes replaced, and nothing else.
  base::Status deleteURLForPAC(const std::string& ifIndex);
  base::Status EnablePAC(const std::string& url);
  base::Status DisablePAC();
  base::Status EnablePACByReg(const std::string& url);
  base::Status DisablePACByReg();
  base::Status EnablePACByWinHTTP(const std::string& url);
  base::Status DisablePACByWinHTTP();
  base::Status CreatePAC(const std::string& url);

 private:
  platform::HostPtr host_;
  NetshInterfacePtr netsh_;
  bool byWinHttp_;
  std::string configURLFilePath_;
  HostChanges* record_;
};

}  // namespace service

/*
 * Points the machine at a PAC URL and takes the setting away again, by one of two methods fixed
 * when a PacConfig is built: values under three registry keys, or a JSON file handed to netsh. A
 * configuration comes in through lockedConfigurePAC and leaves through deleteURLForPAC. With a
 * change record, the enable path notes its changes under one scope, kScopePac, and removal undoes
 * that scope instead of running the disable path. Nothing here takes a lock, so calls rely on the
 * caller's.
 */
#include "service/webfilter/pac.h"

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "platform/paths.h"
#include "platform/registry.h"

namespace service {

std::string pacConfigPath;
std::atomic<bool> configurePACByWinHttp{false};

using platform::Hive;

namespace {

// Lowest byte first, as eight hex digits: 14 becomes "0e000000" and 300 becomes "2c010000".
void putLE32(std::string& hex, uint32_t v) {
  for (int i = 0; i < 4; ++i) hex += fmt::format("{:02x}", (v >> (8 * i)) & 0xff);
}

// Keys are opened, never created: a missing one is the Windows error.
base::Status openKey(platform::Registry& reg, const char* path) {
  auto exists = reg.KeyExists(Hive::LocalMachine, path);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return base::fail("The system cannot find the file specified.");
  return {};
}

}  // namespace

std::vector<uint8_t> connectionSettingsRecord(const std::string& url, std::string* hexText) {
  // Version 0x46, change counter 0, flags: direct, script, auto-detect.
  std::string hex = "46000000000000000D000000";
  putLE32(hex, 0);  // proxy server text length
  putLE32(hex, 0);  // bypass list length
  putLE32(hex, static_cast<uint32_t>(url.size()));
  for (unsigned char ch : url) hex += fmt::format("{:02x}", ch);
  hex += std::string(31 * 2, '0');
  std::vector<uint8_t> bytes;
  bytes.reserve(hex.size() / 2);
  // The bytes are read back from the text, so what is logged and what is stored cannot differ.
  // This needs exactly two digits per byte, which the zero-padded formatting above gives.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  if (hexText) *hexText = std::move(hex);
  return bytes;
}

// An empty `url` is allowed and is how DisablePACByWinHTTP clears the setting. Auto-detect is off
// here, while the registry record has its flag set.
std::string winHttpSettingsText(const std::string& url) {
  base::json::Json j = base::json::Json::object();
  j["Proxy"] = "";
  j["ProxyBypass"] = "";
  j["AutoconfigUrl"] = url;
  j["AutoDetect"] = false;
  return base::json::dump(j, 1);
}

// `host` must not be null, since the methods read through it unchecked; a null `netsh` makes the
// WinHTTP methods return an error instead.
PacConfig::PacConfig(platform::HostPtr host, NetshInterfacePtr netsh, bool byWinHttp, std::string configURLFilePath,
                     HostChanges* record)
    : host_(std::move(host)),
      netsh_(std::move(netsh)),
      byWinHttp_(byWinHttp),
      configURLFilePath_(std::move(configURLFilePath)),
      record_(record) {}

// The switch is copied at the call, so a later change of the globals does not reach an object
// already built. An empty pacConfigPath selects kPacConfigPath.
PacConfig PacConfig::fromGlobals(platform::HostPtr host, NetshInterfacePtr netsh, HostChanges* record) {
  return PacConfig(std::move(host), std::move(netsh), configurePACByWinHttp.load(),
                   pacConfigPath.empty() ? kPacConfigPath : pacConfigPath, record);
}

// A missing, disabled or URL-less configuration is a success that changes nothing: a PAC URL set
// earlier stays until it is removed through deleteURLForPAC.
base::Status PacConfig::lockedConfigurePAC(const std::optional<URLFilterDetails>& cfg) {
  if (!cfg) {
    LOG_INFO("URL filtering not configured");
    return {};
  }
  LOG_INFO("configure URL for PAC, {}", fieldsText(*cfg));
  if (cfg->IsURLFilterEnabled && !cfg->URLForPAC.empty()) {
    if (auto r = EnablePAC(cfg->URLForPAC); !r)
      return std::unexpected(
          base::wrapf(r.error(), "PAC: failed to enable URL filtering configuration, err:{}", r.error().text()));
    return {};
  }
  LOG_INFO("PAC URL filtering configuration is not enabled");
  return {};
}

base::Status PacConfig::deleteURLForPAC(const std::string&) {
  LOG_INFO("delete URL for PAC");
  if (!record_) return DisablePAC();
  // Every PAC change was recorded: what is not in the record is the
  // machine's own setting, and stays.
  if (!record_->holds(kScopePac)) {
    LOG_INFO("PAC setting was not changed by the service, nothing to give back");
    return {};
  }
  // The scope covers the changes of both methods, so no choice between registry and WinHTTP is
  // needed here.
  record_->undo(kScopePac);
  return {};
}

base::Status PacConfig::EnablePAC(const std::string& url) {
  return byWinHttp_ ? EnablePACByWinHTTP(url) : EnablePACByReg(url);
}

base::Status PacConfig::DisablePAC() { return byWinHttp_ ? DisablePACByWinHTTP() : DisablePACByReg(); }

// The first failure returns at once, and values written before it stay in place. With a record
// they are held under kScopePac, where deleteURLForPAC finds them.
base::Status PacConfig::EnablePACByReg(const std::string& url) {
  if (url.empty()) return base::fail("PAC URL is empty");
  if (!host_->registry) return base::fail("no registry on this host");
  auto& reg = *host_->registry;
  LOG_INFO("enable pac url registry");
  if (auto r = openKey(reg, kInternetSettingsKey); !r)
    return std::unexpected(base::wrapf(r.error(), "failed to open proxy registry key: {}", r.error().text()));
  auto set = [&](const char* key, const char* name, const platform::RegValue& v) {
    return record_ ? record_->setRegistryValue(kScopePac, key, name, v)
                   : reg.SetValue(Hive::LocalMachine, key, name, v);
  };
  if (auto r = set(kInternetSettingsKey, "AutoConfigURL", url); !r)
    return std::unexpected(base::wrapf(r.error(), "failed to set auto configuration URL: {}", r.error().text()));

  if (auto r = openKey(reg, kConnectionsKey); !r)
    return std::unexpected(base::wrapf(r.error(), "error opening registry key: {}", r.error().text()));
  std::string hex;
  platform::RegBinary record{connectionSettingsRecord(url, &hex)};
  LOG_INFO("default connection entry data:{}", hex);
  for (const char* name : {"DefaultConnectionSettings", "SavedLegacySettings"}) {
    if (auto r = set(kConnectionsKey, name, record); !r)
      return std::unexpected(
          base::wrapf(r.error(), "failed to set default connection settings, data:{}, err:{}", hex, r.error().text()));
  }

  LOG_INFO("enable proxy per user");
  if (auto r = openKey(reg, kProxyPolicyKey); !r)
    return std::unexpected(base::wrapf(r.error(), "error opening registry key: {}", r.error().text()));
  // Binary, not a DWORD: four zero bytes make the settings machine-wide.
  if (auto r = set(kProxyPolicyKey, "ProxySettingsPerUser", platform::RegBinary{{0, 0, 0, 0}}); !r)
    return std::unexpected(
        base::wrapf(r.error(), "failed to enable proxy per user configuration, err:{}", r.error().text()));
  return {};
}

// The three steps are independent: a failure is logged and the next key is still handled, so one
// unreadable key does not keep the others from being cleared. A key or value that does not exist
// counts as cleared, so calling this on a machine with no PAC setting succeeds.
base::Status PacConfig::DisablePACByReg() {
  if (!host_->registry) return base::fail("no registry on this host");
  auto& reg = *host_->registry;
  base::Status step1, step2, step3;

  LOG_INFO("disable pac url registry");
  if (auto r = openKey(reg, kInternetSettingsKey); !r) {
    if (platform::isNotExist(r.error()))
      LOG_INFO("registry key:{} does not exist, err:{}", kInternetSettingsKey, r.error().text());
    else
      step1 = std::unexpected(base::wrapf(r.error(), "failed to open proxy registry key: {}", r.error().text()));
  } else if (auto d = reg.DeleteValue(Hive::LocalMachine, kInternetSettingsKey, "AutoConfigURL"); !d) {
    if (platform::isNotExist(d.error()))
      LOG_INFO("auto configuration URL not configured");
    else
      step1 = std::unexpected(base::wrapf(d.error(), "failed to delete auto configuration URL: {}", d.error().text()));
  }
  if (!step1) LOG_ERROR("{}", step1.error().text());

  LOG_INFO("delete default connections");
  // The results of the two deletions below are dropped, so step2 fails just when opening the key
  // fails for a reason other than its absence.
  if (auto r = openKey(reg, kConnectionsKey); !r) {
    if (platform::isNotExist(r.error()))
      LOG_INFO("registry key:{} does not exists, err:{}", kConnectionsKey, r.error().text());
    else
      step2 = std::unexpected(base::wrapf(r.error(), "error opening registry key: {}", r.error().text()));
  } else {
    (void)reg.DeleteValue(Hive::LocalMachine, kConnectionsKey, "DefaultConnectionSettings");
    (void)reg.DeleteValue(Hive::LocalMachine, kConnectionsKey, "SavedLegacySettings");
  }
  if (!step2) LOG_ERROR("{}", step2.error().text());

  LOG_INFO("disable proxy per user");
  if (auto r = openKey(reg, kProxyPolicyKey); !r) {
    if (platform::isNotExist(r.error()))
      LOG_INFO("registry key:{} does not exist, err:{}", kProxyPolicyKey, r.error().text());
    else
      step3 = std::unexpected(base::wrapf(r.error(), "error opening registry key: {}", r.error().text()));
  } else if (auto d = reg.DeleteValue(Hive::LocalMachine, kProxyPolicyKey, "ProxySettingsPerUser"); !d) {
    if (platform::isNotExist(d.error()))
      LOG_INFO("proxy setting per user key does not exist");
    else
      step3 = std::unexpected(
          base::wrapf(d.error(), "failed to disable proxy per user configuration, err:{}", d.error().text()));
  }
  // One status stands for three steps, and the latest failing step wins: if steps 1 and 3 fail,
  // both are in the log and the caller gets the error of step 3.
  if (!step3) {
    LOG_ERROR("{}", step3.error().text());
    return step3;
  }
  if (!step2) return step2;
  return step1;
}

base::Status PacConfig::CreatePAC(const std::string& url) {
  std::string text;
  try {
    text = winHttpSettingsText(url);
  } catch (const std::exception&) {
    return base::fail(fmt::format("failed to marshal the pac url configuration, url:{}", url));
  }
  // The file is written to the resolved path, while netsh is later given configURLFilePath_ as it
  // stands.
  const std::string path = host_->paths ? host_->paths->resolve(configURLFilePath_) : configURLFilePath_;
  if (auto w = base::writeFileAtomic(path, text, kPacFileMode); !w)
    return std::unexpected(
        base::wrapf(w.error(), "failed to write url:{} config to the file, err:{}", url, w.error().text()));
  LOG_INFO("Done creating config file, url:{}", url);
  return {};
}

base::Status PacConfig::EnablePACByWinHTTP(const std::string& url) {
  LOG_INFO("Enable PAC, url{}", url);
  if (record_) {
    // Recording must come before CreatePAC overwrites the settings file; if it fails, neither the
    // file nor the proxy setting has been touched yet.
    if (auto r = record_->recordWinHttpProxy(kScopePac, configURLFilePath_); !r) return r;
  }
  if (auto r = CreatePAC(url); !r) return r;
  if (!netsh_) return base::fail("no command runner");
  return netsh_->ConfigurePAC(configURLFilePath_);
}

base::Status PacConfig::DisablePACByWinHTTP() {
  LOG_INFO("Disable PAC");
  // The setting is cleared by handing netsh a file with an empty URL. If that file cannot be
  // written, the method stops here, since netsh would otherwise be given whatever the path held
  // before.
  if (auto r = CreatePAC(""); !r) {
    LOG_ERROR("{}", r.error().text());
    return r;
  }
  if (!netsh_) return base::fail("no command runner");
  if (auto r = netsh_->ConfigurePAC(configURLFilePath_); !r) {
    LOG_ERROR("{}", r.error().text());
    return r;
  }
  return {};
}

}  // namespace service

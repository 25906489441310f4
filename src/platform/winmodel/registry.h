#pragma once
// The simulated registry and group policy.
//
// Keys live in a tree of the machine (`SimRegistryTree`), addressed by hive
// and path case-insensitively, with typed values in the order they were
// first written. Windows' rules hold: a value needs an existing key, a key
// with sub-keys cannot be deleted, and a missing key or value fails with
// "The system cannot find the file specified.".
//
// Change notification behaves as RegNotifyChangeKeyValue on a whole
// subtree: a watch is called on a platform thread after any change of a
// value, or a key created or deleted, at or below its key; the caller turns
// the calls into an auto-reset event, so a burst may arrive as one wake-up.
//
// The TCP/IP interface keys (the adapter's GUID under kTcpipInterfacesKey)
// mirror the adapters: whenever an
// adapter's DNS settings change (netsh, the IP helper, a DHCP renewal a test
// plays), the machine rewrites NameServer, DhcpNameServer, DhcpDomain,
// SearchList and EnableDHCP, and watchers of those keys hear of it. An
// adapter without DHCP and without DHCP-given servers or suffix never had a
// lease: its key has no DhcpNameServer and no DhcpDomain.
//
// Group policy: RefreshPolicy applies nothing of its own (the policy keys
// are whatever was written under SOFTWARE\\Policies) and, as on Windows,
// then signals every computer-policy notification.
//
// Faults (ModelHost::injectFault): "reg.<Operation>" for every registry call
// (e.g. "reg.SetValue"), "gp.RefreshPolicy", "gp.NotifyChange".

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/grouppolicy.h"
#include "platform/registry.h"

namespace platform::winmodel {

class ModelHost;
struct SimMachine;

struct SimRegKey {
  std::string path;  // "HKLM\\SOFTWARE\\...", as first created
  std::vector<std::pair<std::string, RegValue>> values;
};

struct SimRegistryTree {
  // By lower-cased full path.
  std::map<std::string, SimRegKey> keys;

  static std::string fullPath(Hive hive, const std::string& path);
  const SimRegKey* find(const std::string& full) const;
  SimRegKey* find(const std::string& full);
  // Direct sub-key names (as created), in alphabetical order.
  std::vector<std::string> subKeys(const std::string& full) const;
  const RegValue* value(const std::string& full, const std::string& name) const;
};

// The text of a registry value type ("REG_SZ", "REG_MULTI_SZ", ...).
std::string regTypeName(const RegValue& v);
// The value as regedit shows it: lists joined by blanks, numbers in decimal.
std::string regValueText(const RegValue& v);

inline constexpr const char* kTcpipInterfacesKey = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";

inline constexpr const char* kDnsClientPolicyKey = "SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient";
// The DNS client ignores an NRPT rule with more names than this.
inline constexpr size_t kNrptMaxNames = 50;

// Brings the TCP/IP interface keys in line with the adapters.
void syncTcpipKeys(SimMachine& m);

// Delivers registry and group-policy notifications on one platform thread.
class SimWatchNotifier {
 public:
  SimWatchNotifier();
  ~SimWatchNotifier();
  // `topic` is a lower-cased full key path (a change there or below calls
  // `cb`) or kPolicyTopic.
  void subscribe(std::string topic, base::Signal stop, std::function<void()> cb);
  void post(std::vector<std::string> changed);
  // Returns once everything posted so far was delivered.
  void drain();

  static constexpr const char* kPolicyTopic = "group policy";

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

class SimRegistry : public Registry {
 public:
  SimRegistry(std::weak_ptr<ModelHost> host, std::shared_ptr<SimWatchNotifier> notifier)
      : host_(std::move(host)), notifier_(std::move(notifier)) {}
  base::Status CreateKey(Hive hive, const std::string& path) override;
  base::Status DeleteKey(Hive hive, const std::string& path) override;
  base::Result<bool> KeyExists(Hive hive, const std::string& path) override;
  base::Result<RegKeyInfo> KeyInfo(Hive hive, const std::string& path) override;
  base::Result<std::vector<std::string>> SubKeyNames(Hive hive, const std::string& path) override;
  base::Result<std::vector<std::string>> ValueNames(Hive hive, const std::string& path) override;
  base::Result<RegValue> GetValue(Hive hive, const std::string& path, const std::string& name) override;
  base::Status SetValue(Hive hive, const std::string& path, const std::string& name, const RegValue& v) override;
  base::Status DeleteValue(Hive hive, const std::string& path, const std::string& name) override;
  base::Status NotifyChange(Hive hive, const std::string& path, base::Signal stop,
                            std::function<void()> onChange) override;

 private:
  template <typename R, typename F>
  R call(const char* op, F&& fn);
  std::weak_ptr<ModelHost> host_;
  std::shared_ptr<SimWatchNotifier> notifier_;
};

class SimGroupPolicy : public GroupPolicy {
 public:
  SimGroupPolicy(std::weak_ptr<ModelHost> host, std::shared_ptr<SimWatchNotifier> notifier)
      : host_(std::move(host)), notifier_(std::move(notifier)) {}
  base::Status RefreshPolicy(bool force) override;
  base::Status NotifyChange(base::Signal stop, std::function<void()> onChange) override;

 private:
  std::weak_ptr<ModelHost> host_;
  std::shared_ptr<SimWatchNotifier> notifier_;
};

}  // namespace platform::winmodel

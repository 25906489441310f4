#pragma once
// The registry, addressed by hive and key path ("SYSTEM\\CurrentControlSet\\...").

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/signal.h"

namespace platform {

enum class Hive { LocalMachine, CurrentUser };

struct RegBinary {
  std::vector<uint8_t> bytes;
  bool operator==(const RegBinary&) const = default;
};
// REG_SZ / REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD, REG_BINARY.
using RegValue = std::variant<std::string, std::vector<std::string>, uint32_t, uint64_t, RegBinary>;

struct RegKeyInfo {
  uint32_t subKeyCount = 0;
  uint32_t valueCount = 0;
};

// Errors carry the Windows text, e.g. "The system cannot find the file
// specified." for a missing key or value; `isNotExist` tells that case.
bool isNotExist(const base::Error& e);

class Registry {
 public:
  virtual ~Registry() = default;
  virtual base::Status CreateKey(Hive hive, const std::string& path) = 0;
  virtual base::Status DeleteKey(Hive hive, const std::string& path) = 0;  // key must have no sub-keys
  virtual base::Result<bool> KeyExists(Hive hive, const std::string& path) = 0;
  virtual base::Result<RegKeyInfo> KeyInfo(Hive hive, const std::string& path) = 0;
  virtual base::Result<std::vector<std::string>> SubKeyNames(Hive hive, const std::string& path) = 0;
  virtual base::Result<std::vector<std::string>> ValueNames(Hive hive, const std::string& path) = 0;
  virtual base::Result<RegValue> GetValue(Hive hive, const std::string& path, const std::string& name) = 0;
  virtual base::Status SetValue(Hive hive, const std::string& path, const std::string& name, const RegValue& v) = 0;
  virtual base::Status DeleteValue(Hive hive, const std::string& path, const std::string& name) = 0;

  // Calls `onChange` (on a platform thread) each time a value of the key or
  // of its sub-keys changes, until `stop` closes.
  virtual base::Status NotifyChange(Hive hive, const std::string& path, base::Signal stop,
                                    std::function<void()> onChange) = 0;
};

}  // namespace platform

/*
 * Keeps registry contents in one flat map from hive and full path to that key's values, with a
 * mutex held for each operation that touches the map. A key has to be created before values can be
 * set in it, and lookups of an absent key or value fail with the same error text. Paths and names
 * are compared exactly, including case, and no path implies its parent.
 */
#pragma once
// An in-memory registry with Windows' answers for missing keys and values,
// for code that writes machine settings through platform::Registry. Keys
// exist only once created; values live in their key.

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/registry.h"

namespace testsupport {

class MemRegistry : public platform::Registry {
 public:
  using Hive = platform::Hive;
  base::Status CreateKey(Hive h, const std::string& path) override {
    std::lock_guard lk(mu_);
    // The subscript inserts an empty key only when absent, so creating an existing key succeeds
    // and keeps its values.
    keys_[{h, path}];
    return {};
  }
  base::Status DeleteKey(Hive h, const std::string& path) override {
    std::lock_guard lk(mu_);
    // Takes the key's values with it, but entries stored under longer paths stay.
    if (!keys_.erase({h, path})) return notFound();
    return {};
  }
  base::Result<bool> KeyExists(Hive h, const std::string& path) override {
    std::lock_guard lk(mu_);
    return keys_.contains({h, path});
  }
  base::Result<platform::RegKeyInfo> KeyInfo(Hive h, const std::string& path) override {
    std::lock_guard lk(mu_);
    auto it = keys_.find({h, path});
    if (it == keys_.end()) return notFound();
    // The second field is the number of values in the key.
    return platform::RegKeyInfo{0, static_cast<uint32_t>(it->second.size())};
  }
  // Answers with an empty list whatever the path, even for a key that was not created.
  base::Result<std::vector<std::string>> SubKeyNames(Hive, const std::string&) override { return std::vector<std::string>{}; }
  base::Result<std::vector<std::string>> ValueNames(Hive h, const std::string& path) override {
    std::lock_guard lk(mu_);
    auto it = keys_.find({h, path});
    if (it == keys_.end()) return notFound();
    std::vector<std::string> out;
    // Names come out in the map's sorted order, not in the order they were set.
    for (const auto& [n, v] : it->second) out.push_back(n);
    return out;
  }
  base::Result<platform::RegValue> GetValue(Hive h, const std::string& path, const std::string& name) override {
    std::lock_guard lk(mu_);
    auto it = keys_.find({h, path});
    if (it == keys_.end() || !it->second.contains(name)) return notFound();
    return it->second.at(name);
  }
  base::Status SetValue(Hive h, const std::string& path, const std::string& name, const platform::RegValue& v) override {
    std::lock_guard lk(mu_);
    auto it = keys_.find({h, path});
    // Does not create the key, so code that skips CreateKey sees the failure here.
    if (it == keys_.end()) return notFound();
    it->second[name] = v;
    return {};
  }
  base::Status DeleteValue(Hive h, const std::string& path, const std::string& name) override {
    std::lock_guard lk(mu_);
    auto it = keys_.find({h, path});
    if (it == keys_.end() || !it->second.erase(name)) return notFound();
    return {};
  }
  base::Status NotifyChange(Hive, const std::string&, base::Signal, std::function<void()>) override {
    return base::fail("change notification is not offered here");
  }

 private:
  // Returned as std::unexpected so that it converts to both Status and Result.
  static std::unexpected<base::Error> notFound() { return base::fail("The system cannot find the file specified."); }
  std::mutex mu_;
  std::map<std::pair<Hive, std::string>, std::map<std::string, platform::RegValue>> keys_;
};

}  // namespace testsupport

#pragma once
// The access-tier name tracker: the organisation's access-tier names and
// addresses (from the desktop application), resolved in the background,
// every address ever seen for them remembered, the list saved to a file.
// The URL filter asks it whether a requested name is an access tier, so
// that access-tier traffic never goes to the web-filtering agent.
//
// Thread rules: every operation may be called from any thread; the
// tracker's own lock guards its tables and is never held while a name is
// resolved. Resolution runs on one task of the tracker at a time; a task
// told to stop notices it between two names.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/lock_guarded.h"
#include "base/log.h"
#include "base/signal.h"
#include "base/task_group.h"
#include "platform/resolver.h"

namespace tracker {

class ResolveFQDNStore {
 public:
  virtual ~ResolveFQDNStore() = default;
  // Replaces the tracked list (names and addresses, in order).
  virtual void FQDNHandler(const std::vector<std::string>& list) = 0;
  // Resolves `name` and answers whether one of its addresses is an access
  // tier's. Blocking.
  virtual bool MatchFQDNWithResolvedFQDNIPs(const std::string& name) = 0;
  virtual base::Status RestoreFQDNsFromFile() = 0;
};
using ResolveFQDNStorePtr = std::shared_ptr<ResolveFQDNStore>;

struct FQDNData {
  std::set<std::string> IPs;
  std::chrono::system_clock::time_point Updated;
};

// The file's content.
struct FQDNStore {
  std::vector<std::string> Fqdns;  // "fqdns"
};
void to_json(base::json::Json& j, const FQDNStore& v);
void from_json(const base::json::Json& j, FQDNStore& v);

inline constexpr mode_t kFQDNsFileMode = 0744;

class resolveFQDNStore : public ResolveFQDNStore {
 public:
  // `flog` null: the process log. `storeToFile`: the resolved file path.
  resolveFQDNStore(base::log::LoggerPtr flog, std::shared_ptr<platform::Resolver> resolver, std::string storeToFile);
  ~resolveFQDNStore() override;  // stops and joins the resolution task
  void FQDNHandler(const std::vector<std::string>& list) override;
  bool MatchFQDNWithResolvedFQDNIPs(const std::string& name) override;
  base::Status RestoreFQDNsFromFile() override;

  // What a test may look at: the tracked names, the unresolved ones, the
  // match set and the listed addresses.
  struct Snapshot {
    std::map<std::string, FQDNData> fqdnData;
    std::set<std::string> unresolved, resolvedIPs, acIPs;
  };
  Snapshot snapshotForTest() const;
  // Waits until no resolution task runs.
  void waitIdleForTest();

 private:
  struct State {
    std::map<std::string, FQDNData> fqdnData;
    std::set<std::string> unresolved;
    std::set<std::string> resolvedIPs;
    std::set<std::string> acIPs;
    std::optional<base::Signal> stopChan;
  };
  void lockedHandle(State& s, const std::vector<std::string>& list);
  void lockedUpdate(State& s, const std::vector<std::string>& names, base::Signal stop);
  void initialResolution(std::vector<std::string> names, base::Signal stop);
  void updateResolution(base::Signal stop);
  void addEntry(const std::string& name, const std::vector<std::string>& ips);
  base::Result<std::vector<std::string>> resolve(const std::string& name, base::Signal cancel);
  void startTask(std::function<void(base::Signal)> fn);
  base::log::Logger& flog() const;

  base::log::LoggerPtr flog_;
  std::shared_ptr<platform::Resolver> resolver_;
  const std::string storeToFile_;
  base::SharedLockGuarded<State> state_;
  // A plain mutex: `runCv_` waits on it for running lookups to end.
  std::mutex runMu_;
  std::condition_variable runCv_;
  int running_ = 0;
  base::TaskGroup tasks_;
};

}  // namespace tracker

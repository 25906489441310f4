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

}  // namespace tracker

#pragma once
// Domains the web-filtering agent never sees: the product's global list and
// the organisation's own, kept in memory and in a JSON file that outlives
// the proxy (the next proxy reads it at start).
//
// Thread rules: every operation may be called from any thread; the store's
// read-write lock serialises updates with lookups.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/lock_guarded.h"
#include "base/log.h"

namespace urlfilter {

// Body of the exclude-domain request and content of the file. An absent
// list stays null (written as null), apart from an empty one.
struct URLFilterExcDomains {
  std::optional<std::vector<std::string>> GlobalExcludeDomains;  // "global_exclude_domains"
  std::optional<std::vector<std::string>> OrgExcludeDomains;     // "org_exclude_domains"
  bool operator==(const URLFilterExcDomains&) const = default;
};
void to_json(base::json::Json& j, const URLFilterExcDomains& v);
void from_json(const base::json::Json& j, URLFilterExcDomains& v);
// The `%+v` text: {GlobalExcludeDomains:[a b] OrgExcludeDomains:[]}.
std::string fieldsText(const URLFilterExcDomains& v);

class ExcludeDomainStore {
 public:
  virtual ~ExcludeDomainStore() = default;
  // Replaces both sets, then saves the lists as received.
  virtual base::Status AddExcDomains(const URLFilterExcDomains& domains) = 0;
  virtual bool MatchFQDNWithExcDomains(const std::string& name) = 0;
  // Loads the file (a missing or empty file is no error).
  virtual base::Status RestoreExcDomains() = 0;
};
using ExcludeDomainStorePtr = std::shared_ptr<ExcludeDomainStore>;

// Permission bits of the exclude-domain file.
inline constexpr mode_t kExcDomainsFileMode = 0744;

}  // namespace urlfilter

#pragma once
// The name-to-address cache: for a set of domain keys, which names under
// each key resolved to which IPv4 addresses, and when. The tunnel manager
// keeps two: the tunnel's public include/exclude domains (what needs allowed
// IPs and routes) and app discovery (every name resolved while DNS filtering
// is on, keyed with the desktop application's Bloom filter).
//
// Every method takes the cache's own lock; callers holding the tunnel
// manager's lock take it first. Maps handed out are copies.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/lock_guarded.h"
#include "base/log.h"
#include "service/records/config.h"
#include "service/routing/bloom.h"

namespace service {

using CacheClock = std::function<std::chrono::system_clock::time_point()>;

struct resolvedIpsInfo {
  std::vector<std::string> ips;  // in the order first seen
  int64_t timestamp = 0;         // Unix seconds of the last change
};

// What recording a resolution found: the matched key (empty: none) and the
// addresses new for that name, each as a /32.
struct FqdnCacheUpdate {
  std::string key;
  std::vector<std::string> cidrs;
};

// Names older than this are expired by dnsCacheCleanup.
inline constexpr std::chrono::seconds kFqdnEntryLifetime{3600};
// CleanupDnsCacheIfNeccessary empties a cache older than this, or holding
// at least kFqdnCacheClearThreshold addresses.
inline constexpr std::chrono::seconds kFqdnCacheMaxAge{8 * 3600};
inline constexpr size_t kFqdnCacheClearThreshold = 300;

class domainFqdnToIPCacheInfo {
 public:
  using DomainMap = std::map<std::string, std::unordered_map<std::string, resolvedIpsInfo>>;

  // `dlog` null: the process log.
  explicit domainFqdnToIPCacheInfo(base::log::LoggerPtr dlog, CacheClock now = std::chrono::system_clock::now);

  void PruneFqdnCache(const std::vector<EnduserFacingAccessTierInfo>& tiers);
  FqdnCacheUpdate UpdateExcDomainCache(const std::string& name, const std::vector<std::string>& ips);
  FqdnCacheUpdate UpdateIncDomainCache(const std::string& name, const std::vector<std::string>& ips,
                                       bool appDiscovery);
  std::map<std::string, std::vector<std::string>> GetExcDomainAndIPList() const;
  std::vector<std::string> GetExcDomainIPList() const;
  std::map<std::string, std::vector<std::string>> GetIncDomainsAndIPList() const;
  // Key -> last update under it, Unix nanoseconds.
  std::map<std::string, int64_t> GetDomainAccessTimes() const;
  void Clear();
  void ClearAccessTimes();
  void SetBloomFilter(std::shared_ptr<const BloomFilter> bf);
  // Expires names older than kFqdnEntryLifetime; false when the budget ran
  // out before the exclude map was reached.
  bool dnsCacheCleanup(std::chrono::milliseconds budget);
  void CleanupDnsCacheIfNeccessary();

  // The app-discovery key of a name (Bloom filter, else its last two labels).
  std::string longestSuffixMatch(const std::string& name) const;

 private:
  struct Data {
    std::map<std::string, int64_t> lastAccess;
    DomainMap excludeDomainFqdnToIPMap;
    DomainMap includeDomainFqdnToIPMap;
    std::shared_ptr<const BloomFilter> bf;
    int64_t lastCacheCleanupTime = 0;
  };
  FqdnCacheUpdate update(DomainMap& map, const std::string& key, const std::string& name,
                         const std::vector<std::string>& ips, const char* side);
  std::string longestSuffixMatchLocked(const Data& d, const std::string& name) const;
  base::log::Logger& log() const;
  int64_t nowSeconds() const;

  base::log::LoggerPtr dlog_;
  CacheClock now_;
  base::SharedLockGuarded<Data> data_;
};

// The last two labels of a name ("x.y.example.org" -> "example.org").
std::string domainName(const std::string& name);

}  // namespace service

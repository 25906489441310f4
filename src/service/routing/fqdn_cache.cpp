/*
 * Remembers which IPv4 addresses names resolved to, grouped under domain keys in an exclude and an
 * include map that share one lock. PruneFqdnCache sets the keys from the configuration; the two
 * Update methods then find the key of a resolved name and pass it to update(), which stores the
 * answer and returns just the addresses not yet held for that name. With app discovery the key is
 * computed from the name, so no key has to exist beforehand. Expiry in dnsCacheCleanup drops names
 * but leaves keys, whereas Clear and the age or size clean-up drop the keys too, and without them
 * an ordinary update matches nothing.
 */
#include "service/routing/fqdn_cache.h"

#include <algorithm>
#include <set>

#include "base/domain.h"
#include "base/quote.h"

namespace service {

namespace lg = base::log;
using std::chrono::system_clock;

namespace {

std::vector<std::string> withHostPrefix(const std::vector<std::string>& ips) {
  std::vector<std::string> out;
  out.reserve(ips.size());
  for (const auto& ip : ips) out.push_back(ip + "/32");
  return out;
}

std::string mapText(const domainFqdnToIPCacheInfo::DomainMap& m) {
  std::string out = "map[";
  bool firstKey = true;
  for (const auto& [key, names] : m) {
    if (!firstKey) out += " ";
    firstKey = false;
    out += key + ":map[";
    bool firstName = true;
    for (const auto& [name, info] : names) {
      if (!firstName) out += " ";
      firstName = false;
      out += fmt::format("{}:{{ips:[{}] timestamp:{}}}", name, fmt::join(info.ips, " "), info.timestamp);
    }
    out += "]";
  }
  return out + "]";
}

// Flattens the names under each key into one address list. An address held by two names of a key
// appears twice, and a key without names still gets an entry, with an empty list.
std::map<std::string, std::vector<std::string>> addressesByKey(const domainFqdnToIPCacheInfo::DomainMap& m) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [key, names] : m) {
    auto& list = out[key];
    for (const auto& [name, info] : names) list.insert(list.end(), info.ips.begin(), info.ips.end());
  }
  return out;
}

// Counts stored addresses, not names: a name with three addresses counts as 3.
size_t addressCount(const domainFqdnToIPCacheInfo::DomainMap& m) {
  size_t n = 0;
  for (const auto& [key, names] : m)
    for (const auto& [name, info] : names) n += info.ips.size();
  return n;
}

}  // namespace

std::string domainName(const std::string& name) {
  auto last = name.rfind('.');
  // A name with no dot, or whose last dot is its first character, comes back unchanged. The second
  // test also keeps last - 1 below from wrapping around.
  if (last == std::string::npos || last == 0) return name;
  auto before = name.rfind('.', last - 1);
  return before == std::string::npos ? name : name.substr(before + 1);
}

domainFqdnToIPCacheInfo::domainFqdnToIPCacheInfo(lg::LoggerPtr dlog, CacheClock now)
    : dlog_(std::move(dlog)), now_(std::move(now)) {
  // Starting point for the age test in CleanupDnsCacheIfNeccessary, which is skipped while this is
  // 0.
  data_.lock()->lastCacheCleanupTime = nowSeconds();
}

lg::Logger& domainFqdnToIPCacheInfo::log() const { return dlog_ ? *dlog_ : lg::Global(); }

int64_t domainFqdnToIPCacheInfo::nowSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
}

// Makes the keys of both maps equal to the domains the tiers list. Keys that stay keep their
// resolved names, so a restart of the tunnel does not lose them; tiers without public domains add
// nothing, and an empty tier list empties both maps.
void domainFqdnToIPCacheInfo::PruneFqdnCache(const std::vector<EnduserFacingAccessTierInfo>& tiers) {
  std::set<std::string> excludeKeys, includeKeys;
  for (const auto& at : tiers) {
    if (!at.PublicDomains) continue;
    for (const auto& d : items(at.PublicDomains->Exclude)) excludeKeys.insert(d);
    for (const auto& d : items(at.PublicDomains->Include)) includeKeys.insert(d);
  }
  auto d = data_.lock();
  auto prune = [&](DomainMap& map, const std::set<std::string>& keep) {
    for (auto it = map.begin(); it != map.end();) {
      if (keep.contains(it->first)) {
        // The iterator is advanced here or taken from erase() below, since erasing invalidates the
        // one in hand.
        ++it;
        continue;
      }
      CLOG_AT(log(), lg::Level::Info, "deleting domain that is not in the configuration: {}", it->first);
      it = map.erase(it);
    }
    // New keys go in with no names yet, because the Update methods match a name against the keys
    // present.
    for (const auto& k : keep) {
      if (map.contains(k)) continue;
      CLOG_AT(log(), lg::Level::Info, "adding domain to cache: {}", k);
      map.emplace(k, DomainMap::mapped_type{});
    }
  };
  prune(d->excludeDomainFqdnToIPMap, excludeKeys);
  prune(d->includeDomainFqdnToIPMap, includeKeys);
  CLOG_AT(log(), lg::Level::Info, "exclude domain fqdn entries during start of the service tunnel {}",
          mapText(d->excludeDomainFqdnToIPMap));
  CLOG_AT(log(), lg::Level::Info, "include domain fqdn entries during start of the service tunnel {}",
          mapText(d->includeDomainFqdnToIPMap));
}

// Stores an answer for `name` under `key` and returns the addresses that were not held before. The
// caller must hold the lock on data_, as `map` is part of it. The map entry for a key is made if
// it is missing, which app discovery depends on.
FqdnCacheUpdate domainFqdnToIPCacheInfo::update(DomainMap& map, const std::string& key,
                                                const std::string& name, const std::vector<std::string>& ips,
                                                const char* side) {
  auto& names = map[key];
  int64_t now = nowSeconds();
  auto it = names.find(name);
  if (it == names.end()) {
    CLOG_AT(log(), lg::Level::Info, "add new fqdn:{} with ips:{} for domain key:{}", name, base::quoteList(ips), key);
    names.emplace(name, resolvedIpsInfo{ips, now});
    return {key, withHostPrefix(ips)};
  }
  auto& stored = it->second;
  // The order counts in this comparison. With [a, b] stored, the answer [a, b] stops here and
  // leaves the timestamp alone, while [b, a] goes on, adds nothing and renews the timestamp.
  if (stored.ips == ips) {
    CLOG_AT(log(), lg::Level::Info, "skip processing, {} domain resolution for fqdn:{} has not changed, ips:{}", side,
            name, base::quoteList(ips));
    return {key, {}};
  }
  CLOG_AT(log(), lg::Level::Info, "append to existing fqdn:{}, ips:{}, previous:{}, domain key:{}", name,
          base::quoteList(ips), base::quoteList(stored.ips), key);
  // Addresses missing from the new answer are kept, so the list only grows until the name is
  // expired or cleared. Stored [a, b] and answer [b, c] give [a, b, c], and c/32 alone is
  // returned.
  std::vector<std::string> added;
  for (const auto& ip : ips)
    if (std::find(stored.ips.begin(), stored.ips.end(), ip) == stored.ips.end()) added.push_back(ip);
  stored.ips.insert(stored.ips.end(), added.begin(), added.end());
  stored.timestamp = now;
  return {key, withHostPrefix(added)};
}

FqdnCacheUpdate domainFqdnToIPCacheInfo::UpdateExcDomainCache(const std::string& name,
                                                              const std::vector<std::string>& ips) {
  // An empty result has an empty key, which tells the caller that nothing matched.
  if (name.empty() || ips.empty()) return {};
  CLOG_AT(log(), lg::Level::Info, "process new fqdn:{} ips:{} by exclude domain cache", name, base::quoteList(ips));
  auto d = data_.lock();
  // The first matching key in sorted order wins, not the longest one. Returning straight from the
  // loop means a name is stored under one exclude key at most.
  for (const auto& [key, names] : d->excludeDomainFqdnToIPMap) {
    if (!base::nameUnderDomain(name, key)) continue;
    CLOG_AT(log(), lg::Level::Info, "matched to domain:{} for fqdn:{}, ips:{}", key, name, base::quoteList(ips));
    return update(d->excludeDomainFqdnToIPMap, key, name, ips, "exclude");
  }
  CLOG_AT(log(), lg::Level::Info, "no matching domain for fqdn:{}, ips:{}", name, base::quoteList(ips));
  return {};
}

FqdnCacheUpdate domainFqdnToIPCacheInfo::UpdateIncDomainCache(const std::string& name,
                                                              const std::vector<std::string>& ips, bool appDiscovery) {
  if (name.empty() || ips.empty()) return {};
  CLOG_AT(log(), lg::Level::Info, "process new fqdn:{} ips:{} by include domain cache", name, base::quoteList(ips));
  auto d = data_.lock();
  std::string key;
  if (appDiscovery) {
    // The Locked variant is needed here: longestSuffixMatch would take the lock this method
    // already holds.
    key = longestSuffixMatchLocked(*d, name);
  } else {
    for (const auto& [k, names] : d->includeDomainFqdnToIPMap) {
      if (!base::nameUnderDomain(name, k)) continue;
      key = k;
      break;
    }
    if (key.empty()) {
      CLOG_AT(log(), lg::Level::Info, "no matching domain for fqdn:{}, ips:{}", name, base::quoteList(ips));
      return {};
    }
  }
  CLOG_AT(log(), lg::Level::Info, "matched to domain:{} for fqdn:{}, ips:{}", key, name, base::quoteList(ips));
  // Set before update() compares addresses, so a repeated answer also counts as an access. The
  // unit is nanoseconds, unlike the seconds in resolvedIpsInfo::timestamp.
  d->lastAccess[key] = std::chrono::duration_cast<std::chrono::nanoseconds>(now_().time_since_epoch()).count();
  return update(d->includeDomainFqdnToIPMap, key, name, ips, "include");
}

std::string domainFqdnToIPCacheInfo::longestSuffixMatch(const std::string& name) const {
  auto d = data_.readLock();
  return longestSuffixMatchLocked(*d, name);
}

std::string domainFqdnToIPCacheInfo::longestSuffixMatchLocked(const Data& d, const std::string& name) const {
  // Without a filter the whole name becomes its own key, so names of one domain are not grouped.
  if (!d.bf) {
    CLOG_AT(log(), lg::Level::Warning, "bloom filter cache not active, using fqdn: {}", name);
    return name;
  }
  // Suffixes from the whole name down to the last two labels; the last
  // label alone is never tried.
  for (size_t start = 0;;) {
    // For a.b.example.org the tries are a.b.example.org, b.example.org and example.org; "org" has
    // no dot and ends the loop. Going from long to short makes the most specific hit win. The view
    // points into `name`, so a hit is copied before it is returned.
    std::string_view suffix(name.data() + start, name.size() - start);
    if (suffix.find('.') == std::string_view::npos) break;
    if (d.bf->Test(suffix)) {
      CLOG_AT(log(), lg::Level::Info, "found {} in bloom filter cache", suffix);
      return std::string(suffix);
    }
    auto dot = name.find('.', start);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  std::string root = domainName(name);
  CLOG_AT(log(), lg::Level::Info, "fqdn not found in cache, using root: {} -> {}", name, root);
  return root;
}

std::map<std::string, std::vector<std::string>> domainFqdnToIPCacheInfo::GetExcDomainAndIPList() const {
  // The guard returned by readLock() lives until the end of this expression, so the lock is held
  // while the copy is built.
  return addressesByKey(data_.readLock()->excludeDomainFqdnToIPMap);
}

std::vector<std::string> domainFqdnToIPCacheInfo::GetExcDomainIPList() const {
  std::vector<std::string> out;
  // Lists of all keys are joined as they are, so an address found under several keys is repeated.
  for (auto& [key, ips] : GetExcDomainAndIPList()) out.insert(out.end(), ips.begin(), ips.end());
  return out;
}

std::map<std::string, std::vector<std::string>> domainFqdnToIPCacheInfo::GetIncDomainsAndIPList() const {
  return addressesByKey(data_.readLock()->includeDomainFqdnToIPMap);
}

std::map<std::string, int64_t> domainFqdnToIPCacheInfo::GetDomainAccessTimes() const {
  return data_.readLock()->lastAccess;
}

// Leaves the access times and the Bloom filter in place; ClearAccessTimes drops the former.
void domainFqdnToIPCacheInfo::Clear() {
  auto d = data_.lock();
  d->excludeDomainFqdnToIPMap.clear();
  d->includeDomainFqdnToIPMap.clear();
}

void domainFqdnToIPCacheInfo::ClearAccessTimes() { data_.lock()->lastAccess.clear(); }

void domainFqdnToIPCacheInfo::SetBloomFilter(std::shared_ptr<const BloomFilter> bf) { data_.lock()->bf = std::move(bf); }

bool domainFqdnToIPCacheInfo::dnsCacheCleanup(std::chrono::milliseconds budget) {
  // Taken before the lock, so time spent waiting for it counts against the budget.
  auto started = now_();
  int64_t noted = std::chrono::duration_cast<std::chrono::seconds>(started.time_since_epoch()).count();
  auto d = data_.lock();
  int deleted = 0;
  auto expire = [&](DomainMap& map) {
    for (auto& [key, names] : map)
      deleted += static_cast<int>(std::erase_if(names, [&](const auto& entry) {
        // With noted = 10000 and a lifetime of 3600, a timestamp of 6399 is expired (9999 < 10000)
        // and one of 6400 is kept. Only names go; their key stays and can still be matched.
        return entry.second.timestamp + kFqdnEntryLifetime.count() < noted;
      }));
  };
  expire(d->includeDomainFqdnToIPMap);
  // The budget is looked at once, between the two maps; a pass over one map is not interrupted.
  // Names already expired stay deleted when this returns false.
  if (now_() > started + budget) {
    CLOG_AT(log(), lg::Level::Info, "dns cache entry cleanup incomplete, deletion count:{}", deleted);
    return false;
  }
  expire(d->excludeDomainFqdnToIPMap);
  CLOG_AT(log(), lg::Level::Info, "Number of entries deleted from dns cache {}", deleted);
  return true;
}

void domainFqdnToIPCacheInfo::CleanupDnsCacheIfNeccessary() {
  CLOG_AT(log(), lg::Level::Info, "dns cache cleanup");
  int64_t now = nowSeconds();
  auto d = data_.lock();
  if (d->lastCacheCleanupTime > 0 && d->lastCacheCleanupTime + kFqdnCacheMaxAge.count() < now) {
    CLOG_AT(log(), lg::Level::Info, "dns cache cleanup, last cleanup time: {}", d->lastCacheCleanupTime);
    d->excludeDomainFqdnToIPMap.clear();
    d->includeDomainFqdnToIPMap.clear();
    return;
  }
  size_t n = addressCount(d->includeDomainFqdnToIPMap);
  // The exclude map is counted only when the include map alone is below the limit of 300. For
  // example 250 and 60 give 310, and both maps are emptied.
  if (n < kFqdnCacheClearThreshold) n += addressCount(d->excludeDomainFqdnToIPMap);
  if (n >= kFqdnCacheClearThreshold) {
    CLOG_AT(log(), lg::Level::Info, "dns cache cleanup, number of entries : {}", n);
    d->excludeDomainFqdnToIPMap.clear();
    d->includeDomainFqdnToIPMap.clear();
  }
}

}  // namespace service

/*
 * Tests the cache that files resolved addresses under configured domain keys, with one map for
 * included and one for excluded domains. PruneFqdnCache sets the keys from the access tiers, the
 * update calls match a name to a key and return the addresses that are new, and cleanup drops
 * names by age. In app discovery mode the key comes from the name itself, guided by a Bloom filter
 * if one is set. Time comes from a clock the tests move by hand, so expiry needs no waiting.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "bloom_fixture.h"
#include "service/routing/fqdn_cache.h"

namespace {

using namespace std::chrono_literals;
using service::domainFqdnToIPCacheInfo;
using service::EnduserFacingAccessTierInfo;
using service::IncludeExclude;
using Strings = std::vector<std::string>;

class FqdnCacheTest : public ::testing::Test {
 protected:
  std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  // The clock reads the fixture's own time variable, so adding to it ages the cache's entries at
  // once.
  domainFqdnToIPCacheInfo cache{nullptr, [this] { return now; }};

  static std::vector<EnduserFacingAccessTierInfo> tiers(Strings include, Strings exclude) {
    EnduserFacingAccessTierInfo at;
    at.PublicDomains = IncludeExclude{include, exclude};
    return {at};
  }
};

TEST_F(FqdnCacheTest, OnlyNewAddressesOfANameComeBack) {
  // Without this call the cache has no keys, and names looked up outside app discovery mode would
  // match nothing.
  cache.PruneFqdnCache(tiers({"example.org"}, {}));
  auto first = cache.UpdateIncDomainCache("a.example.org", {"192.0.2.1", "192.0.2.2"}, false);
  EXPECT_EQ(first.key, "example.org");
  EXPECT_EQ(first.cidrs, (Strings{"192.0.2.1/32", "192.0.2.2/32"}));

  now += 10s;
  // The key still comes back when no address is new, so a caller can tell a known name from one
  // that matches no domain.
  auto same = cache.UpdateIncDomainCache("a.example.org", {"192.0.2.1", "192.0.2.2"}, false);
  EXPECT_EQ(same.key, "example.org");
  EXPECT_TRUE(same.cidrs.empty());
  // The stored time was not refreshed: the name expires an hour after it was recorded.
  now += 3600s - 10s + 1s;
  // The name is now 3601 s old, counted from its first recording. Had the repeated answer
  // refreshed it, its age would be 3591 s and it would stay.
  EXPECT_TRUE(cache.dnsCacheCleanup(3s));
  // Expiry removes the name's addresses but keeps the configured key, so later answers can be
  // filed without another prune.
  EXPECT_TRUE(cache.GetIncDomainsAndIPList().at("example.org").empty());

  cache.UpdateIncDomainCache("a.example.org", {"192.0.2.1", "192.0.2.2"}, false);
  auto partly = cache.UpdateIncDomainCache("a.example.org", {"192.0.2.2", "192.0.2.3"}, false);
  // Of .2 and .3 only .3 is unknown, so only it is returned. The .1 missing from this answer stays
  // in the list, because an update adds and does not replace.
  EXPECT_EQ(partly.cidrs, (Strings{"192.0.2.3/32"}));
  EXPECT_EQ(cache.GetIncDomainsAndIPList().at("example.org"), (Strings{"192.0.2.1", "192.0.2.2", "192.0.2.3"}));
}

// A suffix counts only when it starts at a dot or is the whole name: "badexample.org" ends in
// "example.org" but belongs to another domain. Both maps are asked about each name, which shows
// that they match independently.
TEST_F(FqdnCacheTest, NamesMatchKeysBySuffixOnLabelBoundaries) {
  cache.PruneFqdnCache(tiers({"example.org"}, {"exc.test"}));
  struct Case {
    std::string name;
    bool include, exclude;
  } cases[] = {
      {"example.org", true, false},      {"x.y.example.org", true, false}, {"badexample.org", false, false},
      {"www.exc.test", false, true},     {"notexc.test", false, false},    {"org", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!cache.UpdateIncDomainCache(c.name, {"192.0.2.9"}, false).key.empty(), c.include) << c.name;
    EXPECT_EQ(!cache.UpdateExcDomainCache(c.name, {"192.0.2.9"}).key.empty(), c.exclude) << c.name;
  }
  // One of the six names matched the excluded key, so its address is listed once.
  EXPECT_EQ(cache.GetExcDomainIPList(), (Strings{"192.0.2.9"}));
}

TEST_F(FqdnCacheTest, NothingIsRecordedForAnEmptyNameOrAddressList) {
  cache.PruneFqdnCache(tiers({"example.org"}, {}));
  EXPECT_TRUE(cache.UpdateIncDomainCache("", {"192.0.2.1"}, false).key.empty());
  EXPECT_TRUE(cache.UpdateIncDomainCache("a.example.org", {}, false).key.empty());
  EXPECT_TRUE(cache.GetIncDomainsAndIPList().at("example.org").empty());
  EXPECT_TRUE(cache.GetDomainAccessTimes().empty());
}

TEST_F(FqdnCacheTest, PruningKeepsConfiguredKeysWithTheirNamesAndDropsOthers) {
  cache.PruneFqdnCache(tiers({"keep.org", "old.org"}, {"exc.org"}));
  cache.UpdateIncDomainCache("www.keep.org", {"192.0.2.1"}, false);
  cache.UpdateIncDomainCache("www.old.org", {"192.0.2.2"}, false);
  // The new tiers keep one key, drop one and add one, and name no excluded domain. Addresses
  // already learned for the kept key survive, the new key starts empty and the exclude map is
  // emptied.
  cache.PruneFqdnCache(tiers({"keep.org", "new.org"}, {}));
  auto inc = cache.GetIncDomainsAndIPList();
  EXPECT_EQ(inc, (std::map<std::string, Strings>{{"keep.org", {"192.0.2.1"}}, {"new.org", {}}}));
  EXPECT_TRUE(cache.GetExcDomainAndIPList().empty());
}

TEST_F(FqdnCacheTest, ExpiryKeepsNamesYoungerThanAnHour) {
  cache.PruneFqdnCache(tiers({"inc.org"}, {"exc.org"}));
  cache.UpdateIncDomainCache("old.inc.org", {"192.0.2.1"}, false);
  cache.UpdateExcDomainCache("old.exc.org", {"192.0.2.2"});
  now += 2s;
  cache.UpdateIncDomainCache("young.inc.org", {"192.0.2.3"}, false);
  cache.UpdateExcDomainCache("young.exc.org", {"192.0.2.4"});
  now += 3599s;  // old: 3601 s, young: 3599 s
  // The clock stands still during the call, so the budget of 3 s cannot run out and both maps are
  // cleaned.
  EXPECT_TRUE(cache.dnsCacheCleanup(3s));
  EXPECT_EQ(cache.GetIncDomainsAndIPList().at("inc.org"), (Strings{"192.0.2.3"}));
  EXPECT_EQ(cache.GetExcDomainIPList(), (Strings{"192.0.2.4"}));
}

TEST_F(FqdnCacheTest, ExpiryOutOfBudgetLeavesTheExcludeMap) {
  // A clock that moves a second at every reading: the budget of 0 ends
  // after the include map.
  domainFqdnToIPCacheInfo slow{nullptr, [this] { return now += 1s; }};
  slow.PruneFqdnCache(tiers({"inc.org"}, {"exc.org"}));
  slow.UpdateIncDomainCache("a.inc.org", {"192.0.2.1"}, false);
  slow.UpdateExcDomainCache("a.exc.org", {"192.0.2.2"});
  // Both names are now well past an hour, so an exclude entry that remains was left because of the
  // budget and not because of its age.
  now += 2h;
  EXPECT_FALSE(slow.dnsCacheCleanup(0s));
  EXPECT_TRUE(slow.GetIncDomainsAndIPList().at("inc.org").empty());
  EXPECT_EQ(slow.GetExcDomainIPList(), (Strings{"192.0.2.2"}));
}

TEST_F(FqdnCacheTest, ClearingAfterTearDownByAgeOrSize) {
  cache.PruneFqdnCache(tiers({"inc.org"}, {"exc.org"}));
  cache.UpdateIncDomainCache("a.inc.org", {"192.0.2.1"}, false);
  cache.CleanupDnsCacheIfNeccessary();  // fresh and small: kept
  EXPECT_EQ(cache.GetIncDomainsAndIPList().at("inc.org").size(), 1u);

  // Each name counts its address separately, although all 150 share the same one. With the earlier
  // a.inc.org this makes 151 entries on the include side.
  for (int i = 0; i < 150; ++i) cache.UpdateIncDomainCache("i" + std::to_string(i) + ".inc.org", {"198.51.100.1"}, false);
  for (int i = 0; i < 149; ++i) cache.UpdateExcDomainCache("e" + std::to_string(i) + ".exc.org", {"198.51.100.2"});
  cache.CleanupDnsCacheIfNeccessary();  // 151 + 149 = 300 addresses
  EXPECT_TRUE(cache.GetIncDomainsAndIPList().empty());
  EXPECT_TRUE(cache.GetExcDomainAndIPList().empty());

  // Clearing removed the keys too, so they have to be set again before a name can match.
  cache.PruneFqdnCache(tiers({"inc.org"}, {}));
  cache.UpdateIncDomainCache("a.inc.org", {"192.0.2.1"}, false);
  now += 9h;  // a cache made 9 hours ago is cleared even with one address
  cache.CleanupDnsCacheIfNeccessary();
  EXPECT_TRUE(cache.GetIncDomainsAndIPList().empty());
}

// App discovery needs no configured keys: the cache has not been pruned here, yet the name is
// recorded. Its access time is the clock's reading in nanoseconds since the epoch, 1700000000 s
// times 10^9.
TEST_F(FqdnCacheTest, AppDiscoveryKeysFollowTheBloomFilter) {
  // Without a filter the whole name is the key.
  EXPECT_EQ(cache.UpdateIncDomainCache("x.y.example.org", {"192.0.2.1"}, true).key, "x.y.example.org");
  auto times = cache.GetDomainAccessTimes();
  EXPECT_EQ(times.at("x.y.example.org"),
            std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
}

TEST_F(FqdnCacheTest, AppDiscoveryTriesTheLongestSuffixFirstAndNeverTheLastLabel) {
  // The filter holds "org" and "y.example.org"; "example.org" is not in it.
  cache.SetBloomFilter(bloomtest::filter("bloom_keys"));
  struct Case {
    std::string name, key;
  } cases[] = {
      {"x.y.example.org", "y.example.org"},
      {"y.example.org", "y.example.org"},
      {"www.example.org", "example.org"},  // two-label rule
      {"a.other.org", "other.org"},        // "org" alone is never tried
      {"printer", "printer"},              // a single label is its own key
  };
  for (const auto& c : cases) EXPECT_EQ(cache.UpdateIncDomainCache(c.name, {"192.0.2.1"}, true).key, c.key) << c.name;

  // Setting another filter takes effect at the next update: the name that gave y.example.org above
  // now gives example.org.
  cache.SetBloomFilter(bloomtest::filter("bloom"));  // holds "example.org"
  EXPECT_EQ(cache.UpdateIncDomainCache("x.y.example.org", {"192.0.2.1"}, true).key, "example.org");
}

// A name without a dot has no second label to keep and is returned whole.
TEST(FqdnCacheDomainName, LastTwoLabels) {
  EXPECT_EQ(service::domainName("x.y.example.org"), "example.org");
  EXPECT_EQ(service::domainName("example.org"), "example.org");
  EXPECT_EQ(service::domainName("printer"), "printer");
}

}  // namespace

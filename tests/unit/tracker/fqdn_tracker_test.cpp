/*
 * Feeds lists of names and literal addresses to a file-backed store, then checks which other names
 * count as resolving to a tracked address. Lookups go through a table that each test fills, so an
 * entry has to be set before the call that needs it. An update is finished only after
 * waitIdleForTest, which is why that call stands between FQDNHandler and the checks. The snapshot
 * shows how the store sorted its input, and the restore tests use the saved file as the link
 * between one store and the next.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "base/files.h"
#include "support/table_resolver.h"
#include "support/tempdir.h"
#include "tracker/file_resolve_fqdn_store.h"
#include "tracker/fqdn_tracker.h"

namespace {

using testsupport::TableResolver;

class TrackerTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, and each one here feeds a later one: file
  // needs dir, and store needs resolver and file. Reordering them would hand the store values that
  // are not built yet.
  std::shared_ptr<TableResolver> resolver = std::make_shared<TableResolver>();
  testsupport::TempDir dir;
  std::string file = (dir.path() / "ac_fqdns").string();
  tracker::FileResolveFQDNStore store{nullptr, resolver, file};
};

TEST_F(TrackerTest, AddressOnlyListMatchesNamesResolvingToThem) {
  resolver->set("www.site.test", {"198.51.100.7"});
  resolver->set("other.test", {"198.51.100.8"});
  // Literal addresses of both families land in acIPs and create no fqdnData entry, so an address
  // matches without any tracked name.
  store.FQDNHandler({"198.51.100.7", "2001:db8::1"});
  store.waitIdleForTest();
  auto snap = store.snapshotForTest();
  EXPECT_EQ(snap.acIPs, (std::set<std::string>{"198.51.100.7", "2001:db8::1"}));
  EXPECT_TRUE(snap.fqdnData.empty());
  EXPECT_TRUE(store.MatchFQDNWithResolvedFQDNIPs("www.site.test"));
  EXPECT_FALSE(store.MatchFQDNWithResolvedFQDNIPs("other.test"));
}

TEST_F(TrackerTest, ResolvedNamesMatchAndTheListIsSaved) {
  resolver->set("at1.corp.test", {"203.0.113.1", "203.0.113.2"});
  resolver->set("alias.test", {"203.0.113.2"});
  store.FQDNHandler({"at1.corp.test", "192.0.2.9"});
  store.waitIdleForTest();
  EXPECT_TRUE(store.MatchFQDNWithResolvedFQDNIPs("alias.test"));
  // The text is compared byte for byte: names and addresses share one array in the order given,
  // indented by one space per level, with no newline at the end. Resolved addresses are not saved.
  EXPECT_EQ(*base::readFile(file), "{\n \"fqdns\": [\n  \"at1.corp.test\",\n  \"192.0.2.9\"\n ]\n}");
}

TEST_F(TrackerTest, ShorterListDropsNamesAndTheirAddresses) {
  resolver->set("a.test", {"203.0.113.1"});
  resolver->set("b.test", {"203.0.113.2"});
  store.FQDNHandler({"a.test", "b.test"});
  store.waitIdleForTest();
  EXPECT_TRUE(store.MatchFQDNWithResolvedFQDNIPs("b.test"));
  // The new list replaces the old one instead of adding to it, so b.test has to lose its address
  // as well as its name.
  store.FQDNHandler({"a.test"});
  store.waitIdleForTest();
  EXPECT_FALSE(store.MatchFQDNWithResolvedFQDNIPs("b.test"));
  EXPECT_TRUE(store.MatchFQDNWithResolvedFQDNIPs("a.test"));
  EXPECT_EQ(store.snapshotForTest().resolvedIPs, std::set<std::string>{"203.0.113.1"});
}

TEST_F(TrackerTest, UnresolvedNameIsRetriedAtTheNextUpdate) {
  resolver->set("a.test", {"203.0.113.1"});
  store.FQDNHandler({"a.test", "late.test"});
  store.waitIdleForTest();
  EXPECT_EQ(store.snapshotForTest().unresolved, std::set<std::string>{"late.test"});
  resolver->set("late.test", {"203.0.113.5"});
  // late.test now has an address and leaves the unresolved set, while new.test is not in the table
  // and takes its place there.
  store.FQDNHandler({"a.test", "late.test", "new.test"});
  store.waitIdleForTest();
  auto snap = store.snapshotForTest();
  EXPECT_TRUE(snap.fqdnData.at("late.test").IPs.contains("203.0.113.5"));
  EXPECT_EQ(snap.unresolved, std::set<std::string>{"new.test"});
}

TEST_F(TrackerTest, NameThatDoesNotResolveNeverMatches) {
  store.FQDNHandler({"192.0.2.1"});
  store.waitIdleForTest();
  EXPECT_FALSE(store.MatchFQDNWithResolvedFQDNIPs("nowhere.test"));
}

TEST_F(TrackerTest, RestoreWithoutFileTracksNothing) {
  // A missing file counts as success with nothing to track, unlike the torn file below, which is
  // an error.
  EXPECT_TRUE(store.RestoreFQDNsFromFile());
  EXPECT_TRUE(store.snapshotForTest().fqdnData.empty());
}

TEST_F(TrackerTest, RestoreReadsTheSavedListAfterRestart) {
  resolver->set("a.test", {"203.0.113.1"});
  store.FQDNHandler({"a.test"});
  store.waitIdleForTest();
  // The second store shares only the path and the resolver with the first. The file holds names
  // without their addresses, so a.test has to be looked up again before it can match.
  tracker::FileResolveFQDNStore next(nullptr, resolver, file);
  ASSERT_TRUE(next.RestoreFQDNsFromFile());
  next.waitIdleForTest();
  EXPECT_TRUE(next.MatchFQDNWithResolvedFQDNIPs("a.test"));
}

TEST_F(TrackerTest, TornFileIsAnErrorNotACrash) {
  // The JSON stops inside a string, as after an interrupted write.
  ASSERT_TRUE(base::writeFileAtomic(file, "{\"fqdns\": [\"a.t", 0644));
  EXPECT_FALSE(store.RestoreFQDNsFromFile());
  EXPECT_TRUE(store.snapshotForTest().fqdnData.empty());
}

// An access tier reached over IPv6 is tracked as one reached over IPv4.
TEST_F(TrackerTest, IPv6AddressesOfTrackedNamesAreLearntAndMatched) {
  resolver->set("at.corp.test", {"203.0.113.1", "2001:db8::7"});
  resolver->set("v6only.corp.test", {"2001:db8::8"});
  store.FQDNHandler({"at.corp.test", "v6only.corp.test"});
  store.waitIdleForTest();
  auto snap = store.snapshotForTest();
  EXPECT_EQ(snap.fqdnData.at("at.corp.test").IPs, (std::set<std::string>{"203.0.113.1", "2001:db8::7"}));
  EXPECT_EQ(snap.fqdnData.at("v6only.corp.test").IPs, std::set<std::string>{"2001:db8::8"});
  EXPECT_TRUE(snap.unresolved.empty());

  struct Case {
    const char* name;
    std::vector<std::string> ips;
    bool match;
  } cases[] = {
      {"v6.alias.test", {"2001:db8::7"}, true},       {"v6.other-alias.test", {"2001:db8::8"}, true},
      {"v4.alias.test", {"203.0.113.1"}, true},       {"mixed.test", {"198.51.100.1", "2001:db8::8"}, true},
      {"v6.unrelated.test", {"2001:db8::99"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // These names enter the table after the update and are not on the tracked list, so their
    // addresses are looked up for the match itself.
    resolver->set(c.name, c.ips);
    EXPECT_EQ(store.MatchFQDNWithResolvedFQDNIPs(c.name), c.match);
  }
}

}  // namespace

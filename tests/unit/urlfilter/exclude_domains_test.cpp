/*
 * Checks a store that holds two lists of excluded domains, matches host names against them and
 * keeps them in a JSON file. AddExcDomains replaces the sets in memory and saves them, while
 * RestoreExcDomains loads them into a new store, which knows nothing until that call. The tests
 * cover the matching rule first, then the file's exact form, and then files that are missing,
 * empty, torn or impossible to write.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/files.h"
#include "support/log_capture.h"
#include "support/tempdir.h"
#include "urlfilter/exclude_domains.h"
#include "urlfilter/file_exclude_domain_store.h"

namespace {

using urlfilter::URLFilterExcDomains;

struct MatchCase {
  std::string name;
  bool matches;
};

class ExcludeDomainMatchTest : public ::testing::TestWithParam<MatchCase> {};

// Matching works on whole labels from the right. a.b.example.com matches through example.com, but
// notexample.com does not, although its text ends the same way. x.example.net fails because only
// corp.example.net is listed, and example.com.evil.test fails because the listed name is not at
// its end.
TEST_P(ExcludeDomainMatchTest, MatchesExactNamesAndSuffixes) {
  testsupport::TempDir dir;
  urlfilter::FileExcludeDomainStore store(nullptr, (dir.path() / "exc").string());
  ASSERT_TRUE(store.AddExcDomains(URLFilterExcDomains{std::vector<std::string>{"example.com", "com.test.only"},
                                                      std::vector<std::string>{"corp.example.net", "org"}}));
  EXPECT_EQ(store.MatchFQDNWithExcDomains(GetParam().name), GetParam().matches) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Names, ExcludeDomainMatchTest,
                         ::testing::Values(MatchCase{"a.b.example.com", true}, MatchCase{"example.com", true},
                                           MatchCase{"corp.example.net", true}, MatchCase{"x.example.net", false},
                                           MatchCase{"www.corp.example.net", true},
                                           // the last label alone is in a set
                                           MatchCase{"anything.org", true}, MatchCase{"notexample.com", false},
                                           MatchCase{"example.com.evil.test", false}, MatchCase{"", false}));

TEST(ExcludeDomainStore, WritesAbsentListAsNullAndRestoresAfterRestart) {
  testsupport::TempDir dir;
  const std::string file = (dir.path() / "urlfilter_excdomains").string();
  {
    // The inner scope destroys this store before the file is read, so what follows depends on the
    // disk alone.
    urlfilter::FileExcludeDomainStore store(nullptr, file);
    // The repeated name is kept in the file, and the absent second list is written as null rather
    // than as an empty array.
    ASSERT_TRUE(store.AddExcDomains(URLFilterExcDomains{std::vector<std::string>{"a.test", "a.test"}, std::nullopt}));
  }
  auto text = base::readFile(file);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n \"global_exclude_domains\": [\n  \"a.test\",\n  \"a.test\"\n ],\n \"org_exclude_domains\": null\n}");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode, leaving the permissions: everything for the
  // owner, read for the others.
  EXPECT_EQ(st.st_mode & 0777, 0744u);

  urlfilter::FileExcludeDomainStore next(nullptr, file);
  EXPECT_FALSE(next.MatchFQDNWithExcDomains("x.a.test")) << "nothing before the restore";
  ASSERT_TRUE(next.RestoreExcDomains());
  EXPECT_TRUE(next.MatchFQDNWithExcDomains("x.a.test"));
}

TEST(ExcludeDomainStore, MissingOrEmptyFileRestoresNothing) {
  testsupport::TempDir dir;
  const std::string file = (dir.path() / "exc").string();
  urlfilter::FileExcludeDomainStore store(nullptr, file);
  EXPECT_TRUE(store.RestoreExcDomains());
  // An empty file is not valid JSON, yet it is treated like a missing one and not like a torn one.
  ASSERT_TRUE(base::writeFileAtomic(file, "", 0644));
  EXPECT_TRUE(store.RestoreExcDomains());
  EXPECT_FALSE(store.MatchFQDNWithExcDomains("a.test"));
}

TEST(ExcludeDomainStore, TornFileIsLoggedAndIgnored) {
  // The capture has to exist before the restore, or the message would be logged unseen.
  testsupport::LogCapture logs;
  testsupport::TempDir dir;
  const std::string file = (dir.path() / "exc").string();
  ASSERT_TRUE(base::writeFileAtomic(file, "{\"global_exclude_domains\": [\"a.te", 0644));
  urlfilter::FileExcludeDomainStore store(nullptr, file);
  EXPECT_FALSE(store.RestoreExcDomains());
  EXPECT_TRUE(logs.waitFor("failed to unmarshal exclude domain configurations"));
  EXPECT_FALSE(store.MatchFQDNWithExcDomains("a.test"));
  // Still usable afterwards.
  ASSERT_TRUE(store.AddExcDomains(URLFilterExcDomains{std::vector<std::string>{"a.test"}, std::nullopt}));
  EXPECT_TRUE(store.MatchFQDNWithExcDomains("a.test"));
}

TEST(ExcludeDomainStore, FailedSaveKeepsTheNewSetsAndReportsIt) {
  testsupport::TempDir dir;
  // The parent folder does not exist, so the save fails while the sets in memory can still be
  // replaced.
  urlfilter::FileExcludeDomainStore store(nullptr, (dir.path() / "no-such-folder" / "exc").string());
  auto r = store.AddExcDomains(URLFilterExcDomains{std::nullopt, std::vector<std::string>{"corp.test"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "failed to save the exclude domains to file");
  // An error from AddExcDomains does not mean the old sets are still in force: the new ones
  // already match and merely are not on disk.
  EXPECT_TRUE(store.MatchFQDNWithExcDomains("corp.test"));
}

}  // namespace

/*
 * Checks atomic writing from both ends: a finished write replaces the file and leaves nothing
 * beside it, and a write cut off before the rename leaves the old content readable. The cut is
 * real: a forked child kills itself from the hook passed to writeFileAtomic(), and the parent then
 * inspects the folder they share.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "support/tempdir.h"

namespace {

TEST(WriteFileAtomic, ReplacesContentWithOwnerOnlyMode) {
  testsupport::TempDir dir;
  std::string path = (dir.path() / "cfg").string();
  ASSERT_TRUE(base::writeFileAtomic(path, "first", 0600));
  ASSERT_TRUE(base::writeFileAtomic(path, "second", 0600));
  EXPECT_EQ(base::readFile(path).value(), "second");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits; what stays must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(WriteFileAtomic, AWriterKilledBeforeTheRenameLeavesTheOldFile) {
  testsupport::TempDir dir;
  std::string path = (dir.path() / "cfg").string();
  ASSERT_TRUE(base::writeFileAtomic(path, "{\"complete\": true}", 0600));
  pid_t pid = ::fork();
  // If the hook does not fire, _exit() keeps the child from going on as a second test run; it then
  // ends normally, which the parent's WIFSIGNALED check reports.
  if (pid == 0) {
    (void)base::writeFileAtomic(path, std::string(1 << 20, 'x'), 0600, [] { ::raise(SIGKILL); });
    ::_exit(0);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(base::readFile(path).value(), "{\"complete\": true}");
  // The next writer is not disturbed by what the killed one left.
  ASSERT_TRUE(base::writeFileAtomic(path, "next", 0600));
  EXPECT_EQ(base::readFile(path).value(), "next");
}

TEST(WriteFileAtomic, FailsCleanlyInAMissingFolder) {
  testsupport::TempDir dir;
  auto r = base::writeFileAtomic((dir.path() / "no/such/cfg").string(), "x", 0600);
  ASSERT_FALSE(r);
  auto missing = base::readFile((dir.path() / "nothing").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::isNotExist(missing.error()));
}

TEST(AtomicWriteTemps, NamesAreRecognisedExactly) {
  struct Case {
    const char* name;
    bool temp;
  };
  // A match needs a leading dot, some name, then .tmp- and exactly six letters or digits: a1B2c
  // has five, a1B2c3d seven, a1.2c3 a dot among them, and .tmp-abcdef has no name in front.
  const Case cases[] = {
      {".cwgsconfig.tmp-a1B2c3", true},  {".x.tmp-ZZZZZZ", true},     {"cwgsconfig.tmp-a1B2c3", false},
      {".cwgsconfig.tmp-a1B2c", false},  {".cwgsconfig.tmp-a1B2c3d", false}, {".cwgsconfig.tmp-a1.2c3", false},
      {".tmp-abcdef", false},            {".cwgsconfig", false},       {"settings.json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(base::isAtomicWriteTemp(c.name), c.temp) << c.name;
}

TEST(AtomicWriteTemps, WhatAKilledWriterLeftIsRemovedAndNothingElse) {
  testsupport::TempDir dir;
  const std::string path = (dir.path() / "cwgsconfig").string();
  ASSERT_TRUE(base::writeFileAtomic(path, "{\"key\": \"old\"}", 0600));
  pid_t pid = ::fork();
  if (pid == 0) {
    (void)base::writeFileAtomic(path, "{\"key\": \"secret\"}", 0600, [] { ::raise(SIGKILL); });
    ::_exit(0);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  // Two decoys: this file lacks the leading dot, and the directory below has a matching name but
  // is no file, so both must survive.
  std::ofstream(dir.path() / "notes.tmp-abcdef") << "not ours";
  std::filesystem::create_directory(dir.path() / ".dir.tmp-abcdef");

  auto removed = base::removeStaleAtomicWriteTemps(dir.str());
  ASSERT_TRUE(removed) << removed.error().text();
  ASSERT_EQ(removed->size(), 1u);
  EXPECT_TRUE(std::filesystem::path((*removed)[0]).filename().string().starts_with(".cwgsconfig.tmp-"));
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  // Directory iteration has no set order, so the names are sorted before comparing.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".dir.tmp-abcdef", "cwgsconfig", "notes.tmp-abcdef"}));
  EXPECT_EQ(base::readFile(path).value(), "{\"key\": \"old\"}");
  // A folder that does not exist yet has nothing to clean.
  auto none = base::removeStaleAtomicWriteTemps((dir.path() / "missing").string());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace

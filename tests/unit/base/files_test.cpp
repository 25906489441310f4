#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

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
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(WriteFileAtomic, AWriterKilledBeforeTheRenameLeavesTheOldFile) {
  testsupport::TempDir dir;
  std::string path = (dir.path() / "cfg").string();
  ASSERT_TRUE(base::writeFileAtomic(path, "{\"complete\": true}", 0600));
  pid_t pid = ::fork();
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

}  // namespace

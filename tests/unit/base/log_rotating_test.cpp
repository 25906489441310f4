/*
 * Checks the rotating log file writer by driving it with a settable clock and reading the results
 * back from a temporary folder. Most tests build a writer on app.log, push it past its byte limit,
 * and compare the folder's file names and contents with what rotation should leave. The clock
 * decides the stamp in a backup's name and the age of older backups, so it has to be moved before
 * the write or rotation it is meant to affect. Further tests cover reopening, file modes,
 * failures, threads sharing one writer and a lack of descriptors.
 */
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/rotating_writer.h"
#include "support/no_descriptors.h"
#include "unit/base/log_test_support.h"

namespace base::log {
namespace {

using testing::FakeClock;
using testing::utcTime;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

TEST(RotatingFileWriterName, UtcStampGoesBeforeTheExtension) {
  struct Case {
    const char* path;
    std::chrono::system_clock::time_point at;
    const char* want;
  };
  // The milliseconds are padded to three digits, so 7 becomes 007. Only the last dot of the file
  // name starts the extension: a.b.log is stamped after a.b, and the dot in the folder da.ta does
  // not count.
  const Case cases[] = {
      {"/data/corvelwgs-port-8119.log", utcTime(2024, 5, 1, 13, 45, 10, 123),
       "/data/corvelwgs-port-8119-2024-05-01T13-45-10.123.log"},
      {"dnsactivity.log", utcTime(2024, 12, 31, 23, 59, 59, 7), "dnsactivity-2024-12-31T23-59-59.007.log"},
      {"/data/noext", utcTime(2024, 5, 1, 0, 0, 0), "/data/noext-2024-05-01T00-00-00.000"},
      {"/data/a.b.log", utcTime(2024, 5, 1, 0, 0, 0, 999), "/data/a.b-2024-05-01T00-00-00.999.log"},
      {"/da.ta/wg", utcTime(2024, 5, 1, 0, 0, 0), "/da.ta/wg-2024-05-01T00-00-00.000"},
  };
  for (const auto& c : cases) EXPECT_EQ(RotatingFileWriter::BackupName(c.path, c.at), c.want) << c.path;
}

class RotatingFileWriterTest : public testing::TempDirTest {
 protected:
  // The writer reads time through clock_, so it must not be used after the fixture is gone. A
  // backup count of 0 sets no limit on the number, which leaves removal to maxAge.
  std::shared_ptr<RotatingFileWriter> make(int backups, std::chrono::seconds maxAge,
                                           std::uint64_t maxSize = 100) {
    RotationOptions o;
    o.maxSizeBytes = maxSize;
    o.maxBackups = backups;
    o.maxAge = maxAge;
    o.clock = clock_.fn();
    return std::make_shared<RotatingFileWriter>(path("app.log"), o);
  }
  // Two chunks of the default 60 bytes make 120, which is over the default limit of 100, so each
  // further chunk forces a rotation.
  static std::string chunk(char c, size_t n = 60) { return std::string(n, c); }

  FakeClock clock_{utcTime(2024, 5, 1, 13, 45, 0)};
};

TEST_F(RotatingFileWriterTest, AppendsToAnExistingFileWhileUnderTheLimit) {
  writeFile(path("app.log"), "old\n");
  auto w = make(2, 28 * 24h);
  ASSERT_TRUE(w->Write("new\n"));
  ASSERT_TRUE(w->Write("more\n"));
  ASSERT_TRUE(w->Close());
  EXPECT_EQ(readFile(path("app.log")), "old\nnew\nmore\n");
  EXPECT_THAT(listDir(), ElementsAre("app.log"));
}

TEST_F(RotatingFileWriterTest, RotationKeepsTheNewestBackupsNamedByUtcTime) {
  // Neither file may be pruned or counted as a backup. The first has the right prefix and
  // extension but no time stamp, the second a valid stamp but another log's prefix.
  writeFile(path("app-notes.log"), "not a backup");
  writeFile(path("other-2024-05-01T13-45-10.123.log"), "another log's backup");
  auto w = make(2, 28 * 24h);
  ASSERT_TRUE(w->Write(chunk('A')));
  // The stamp is the time of the rotation, not of the first write: A is written at 13:45:00 but
  // ends up in the backup named 13-45-10.123.
  clock_.set(utcTime(2024, 5, 1, 13, 45, 10, 123));
  ASSERT_TRUE(w->Write(chunk('B')));
  EXPECT_EQ(readFile(path("app-2024-05-01T13-45-10.123.log")), chunk('A'));

  clock_.set(utcTime(2024, 5, 1, 14, 0, 0));
  ASSERT_TRUE(w->Write(chunk('C')));
  // This third rotation would leave three backups where two are allowed, so the oldest one,
  // holding A, is removed.
  clock_.set(utcTime(2024, 5, 2, 0, 0, 0, 7));
  ASSERT_TRUE(w->Write(chunk('D')));
  ASSERT_TRUE(w->Close());

  EXPECT_THAT(listDir(), ElementsAre("app-2024-05-01T14-00-00.000.log", "app-2024-05-02T00-00-00.007.log",
                                     "app-notes.log", "app.log", "other-2024-05-01T13-45-10.123.log"));
  EXPECT_EQ(readFile(path("app-2024-05-01T14-00-00.000.log")), chunk('B'));
  EXPECT_EQ(readFile(path("app-2024-05-02T00-00-00.007.log")), chunk('C'));
  EXPECT_EQ(readFile(path("app.log")), chunk('D'));
}

TEST_F(RotatingFileWriterTest, WriteThatFitsExactlyDoesNotRotate) {
  auto w = make(2, 28 * 24h);
  // 40 + 60 is exactly the limit of 100. Only a write that would go beyond the limit rotates.
  ASSERT_TRUE(w->Write(chunk('A', 40)));
  ASSERT_TRUE(w->Write(chunk('B', 60)));
  ASSERT_TRUE(w->Close());
  EXPECT_THAT(listDir(), ElementsAre("app.log"));
  EXPECT_EQ(readFile(path("app.log")).size(), 100u);
}

TEST_F(RotatingFileWriterTest, BackupsOlderThanTheMaximumAgeAreRemoved) {
  writeFile(path("app-2020-01-01T00-00-00.000.log"), "ancient");
  // With no limit on the count, age alone decides what is removed here.
  auto w = make(0, 1h);
  const auto t0 = utcTime(2024, 5, 1, 13, 0, 0);

  clock_.set(t0);
  ASSERT_TRUE(w->Write("one\n"));
  // Rotated by hand, because these few bytes never reach the size limit.
  ASSERT_TRUE(w->Rotate());
  EXPECT_THAT(listDir(), ElementsAre("app-2024-05-01T13-00-00.000.log", "app.log"));

  clock_.set(t0 + 50min);
  ASSERT_TRUE(w->Write("two\n"));
  ASSERT_TRUE(w->Rotate());
  EXPECT_THAT(listDir(), ElementsAre("app-2024-05-01T13-00-00.000.log", "app-2024-05-01T13-50-00.000.log",
                                     "app.log"));

  // At 14:40 the 13:00 backup is 100 minutes old and goes, while the 13:50 one is 50 minutes old
  // and stays within the hour.
  clock_.set(t0 + 100min);
  ASSERT_TRUE(w->Write("three\n"));
  ASSERT_TRUE(w->Rotate());
  ASSERT_TRUE(w->Close());
  EXPECT_THAT(listDir(), ElementsAre("app-2024-05-01T13-50-00.000.log", "app-2024-05-01T14-40-00.000.log",
                                     "app.log"));
  EXPECT_EQ(readFile(path("app-2024-05-01T14-40-00.000.log")), "three\n");
}

TEST_F(RotatingFileWriterTest, RotationsWithinOneMillisecondKeepEveryBackup) {
  clock_.set(utcTime(2024, 5, 1, 13, 45, 10, 123));
  auto w = make(0, 28 * 24h);
  // The clock stands still, so all three rotations ask for the stamp .123. The later two move on
  // to the next free millisecond, .124 and .125, instead of replacing an earlier backup.
  for (char c : {'A', 'B', 'C', 'D'}) ASSERT_TRUE(w->Write(chunk(c)));
  ASSERT_TRUE(w->Close());
  EXPECT_THAT(listDir(), ElementsAre("app-2024-05-01T13-45-10.123.log", "app-2024-05-01T13-45-10.124.log",
                                     "app-2024-05-01T13-45-10.125.log", "app.log"));
  EXPECT_EQ(readFile(path("app-2024-05-01T13-45-10.123.log")), chunk('A'));
  EXPECT_EQ(readFile(path("app-2024-05-01T13-45-10.124.log")), chunk('B'));
  EXPECT_EQ(readFile(path("app-2024-05-01T13-45-10.125.log")), chunk('C'));
  EXPECT_EQ(readFile(path("app.log")), chunk('D'));
}

TEST_F(RotatingFileWriterTest, AWriteLargerThanTheLimitGoesWholeIntoAFreshFile) {
  clock_.set(utcTime(2024, 5, 1, 13, 45, 10, 123));
  auto w = make(2, 28 * 24h);
  ASSERT_TRUE(w->Write("small\n"));
  // 6 + 250 bytes exceed the limit, so the small line is rotated out first. The large write is
  // then not split, and the new file may be bigger than the limit.
  ASSERT_TRUE(w->Write(chunk('X', 250)));
  ASSERT_TRUE(w->Close());
  EXPECT_EQ(readFile(path("app-2024-05-01T13-45-10.123.log")), "small\n");
  EXPECT_EQ(readFile(path("app.log")), chunk('X', 250));
}

TEST_F(RotatingFileWriterTest, AFileLeftAtTheLimitIsRotatedOnTheFirstWrite) {
  // Bytes from an earlier run count towards the limit: 90 + 20 is 110, so the old content is moved
  // away before the first write lands.
  writeFile(path("app.log"), chunk('P', 90));
  clock_.set(utcTime(2024, 5, 1, 13, 45, 10, 123));
  auto w = make(2, 28 * 24h);
  ASSERT_TRUE(w->Write(chunk('N', 20)));
  ASSERT_TRUE(w->Close());
  EXPECT_EQ(readFile(path("app-2024-05-01T13-45-10.123.log")), chunk('P', 90));
  EXPECT_EQ(readFile(path("app.log")), chunk('N', 20));
}

TEST_F(RotatingFileWriterTest, WriteAfterCloseOpensTheFileAgain) {
  auto w = make(2, 28 * 24h);
  ASSERT_TRUE(w->Write("a"));
  ASSERT_TRUE(w->Close());
  // Closing twice succeeds, and the next write appends to the same file rather than truncating it.
  ASSERT_TRUE(w->Close());
  ASSERT_TRUE(w->Write("b"));
  ASSERT_TRUE(w->Close());
  EXPECT_EQ(readFile(path("app.log")), "ab");
}

TEST_F(RotatingFileWriterTest, TheNewFileKeepsTheBitsOfTheRotatedOne) {
  auto w = make(2, 28 * 24h);
  ASSERT_TRUE(w->Write("a"));
  // The mode changes while the writer has the file open, so it must be taken from the file at
  // rotation. Under a common umask of 022, creating the new file with 0606 would yield only 0604.
  ASSERT_EQ(::chmod(path("app.log").c_str(), 0606), 0);
  ASSERT_TRUE(w->Rotate());
  ASSERT_TRUE(w->Close());
  EXPECT_EQ(modeOf(path("app.log")) & 07777, 0606u);
}

TEST_F(RotatingFileWriterTest, AFileInAMissingFolderIsAnError) {
  RotationOptions o;
  RotatingFileWriter w(path("missing/app.log"), o);
  // The constructor has no status to return, so a missing folder is reported by the first write.
  auto st = w.Write("x");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), StartsWith("open " + path("missing/app.log") + ": "));
  EXPECT_THAT(st.error().text(), HasSubstr("No such file or directory"));
}

TEST_F(RotatingFileWriterTest, ConcurrentWritersShareOneFileWithoutLosingBytes) {
  clock_.set(utcTime(2024, 5, 1, 13, 45, 10, 123));
  // The threads write 8000 bytes in total, so with 1000 per file there are several rotations under
  // load. No backup is pruned, which lets the test add up all the bytes.
  auto w = make(0, 28 * 24h, 1000);
  std::vector<std::thread> threads;
  for (char c : {'a', 'b', 'c', 'd'})
    threads.emplace_back([w, c] {
      // The status can be dropped, since a lost write shows up in the byte total below.
      for (int i = 0; i < 200; ++i) (void)w->Write(std::string(9, c) + "\n");
    });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(w->Close());
  std::string all;
  for (const auto& name : listDir()) all += readFile(path(name));
  EXPECT_EQ(all.size(), 4u * 200u * 10u);
  std::istringstream lines(all);
  // The total alone would miss interleaved writes; a line mixing two threads' letters differs from
  // nine copies of its first one.
  for (std::string l; std::getline(lines, l);) EXPECT_EQ(l, std::string(9, l[0])) << "torn line";
  for (const auto& name : listDir()) EXPECT_LE(readFile(path(name)).size(), 1000u) << name;
}

// Out of descriptors, a rotation can neither list the folder nor open a new
// file: the writer keeps appending to the file it has, never exceeds its
// backups, and rotates once descriptors are back.
TEST_F(RotatingFileWriterTest, OutOfDescriptorsItKeepsWritingAndItsBackupCount) {
  auto w = make(2, 28 * 24h);
  // Leaves A and B as the two allowed backups and C in app.log. The second between writes gives
  // the backups different stamps.
  for (char c : {'A', 'B', 'C'}) {
    ASSERT_TRUE(w->Write(chunk(c)));
    clock_.advance(1s);
  }
  ASSERT_THAT(listDir(), ::testing::SizeIs(3));
  std::string written = chunk('C');
  std::vector<std::string> errors;
  std::string during;
  std::vector<std::string> namesDuring;
  bool exhausted = false;
  {
    // Nothing in here may need a descriptor, the test's checks included.
    testsupport::NoDescriptors none;
    exhausted = none.ok();
    for (char c : {'D', 'E', 'F', 'G', 'H'}) {
      // The writes come 400, 800, 1200, 1600 and 2000 ms after the start. D fails to rotate at
      // 400, the next attempt is due a second later and so falls to G at 1600, and H comes too
      // early for a third.
      clock_.advance(400ms);
      // An error here tells of the failed rotation, not of a lost record, so the chunk is added to
      // the expected text either way.
      if (auto st = w->Write(chunk(c)); !st) errors.push_back(st.error().text());
      written += chunk(c);
    }
    // Reading the file and listing the folder need descriptors, so they have to be given back
    // first.
    none.release();
    during = readFile(path("app.log"));
    namesDuring = listDir();
  }
  ASSERT_TRUE(exhausted);
  EXPECT_EQ(during, written) << "every record stays in the open file";
  EXPECT_THAT(namesDuring, ::testing::SizeIs(3));
  // Reported when tried: at once and a second later, not at every write.
  ASSERT_THAT(errors, ::testing::SizeIs(2));
  for (const auto& e : errors) EXPECT_THAT(e, HasSubstr("rotate"));
  // Moves past the retry delay, so the next write attempts the rotation again and moves the 360
  // bytes of C to H into one backup.
  clock_.advance(2s);
  ASSERT_TRUE(w->Write(chunk('I')));
  ASSERT_TRUE(w->Close());
  const auto names = listDir();
  ASSERT_THAT(names, ::testing::SizeIs(3)) << "two backups and the file";
  EXPECT_EQ(readFile(path("app.log")), chunk('I'));
  // The names are sorted and '-' comes before '.', so the backups precede app.log in time order
  // and index 1 is the newer of the two.
  EXPECT_EQ(readFile(path(names[1])), written) << "the newest backup holds what was written meanwhile";
}

}  // namespace
}  // namespace base::log

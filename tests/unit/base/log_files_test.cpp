/*
 * Tests the functions that set up log files and folders, working on real files in a temporary
 * directory. The fixture clears the umask and fixes the time zone, so that modes and time stamps
 * can be compared exactly. Loggers hand their records to a separate writing thread, so the tests
 * close them before reading a file or a recording writer. Failures are checked on two paths: the
 * status given back to the caller and the record sent to a logger.
 */
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <sched.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "base/log_writers.h"
#include "base/logfiles.h"
#include "base/perm.h"
#include "unit/base/log_test_support.h"

namespace base::log {
namespace {

using testing::RecordingWriter;
using testing::ScopedTimeZone;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Strictly later: nanoseconds count only when the seconds are equal, so 6 s + 100 ns is after 5 s
// + 900 ns. Equal times give false, which keeps passFileSystemTime looping until the clock really
// moves.
bool after(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// Uses EXPECT because gtest's fatal assertions need a void function. If stat fails, the zeroed
// struct gives back the epoch and the test goes on, already marked as failed.
timespec ctimeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ctim;
}

// A final line feed adds no empty entry: "a\nb\n" gives two lines. Blank lines in between are
// kept.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Modes are checked exactly, so the umask is cleared for each test.
class LogFilesTest : public testing::TempDirTest {
 protected:
  // The mask changes after the base set-up and is put back before the base tear-down, so the base
  // class runs under the original one. The umask belongs to the whole process and would otherwise
  // leak into later tests.
  void SetUp() override {
    TempDirTest::SetUp();
    oldMask_ = ::umask(0);
  }
  void TearDown() override {
    ::umask(oldMask_);
    TempDirTest::TearDown();
  }

  // Returns once the file system's clock has moved past `t`, so that any
  // later status change of a file shows as a newer ctime.
  void passFileSystemTime(const timespec& t) {
    // Made with the same path helper as the files under test, so that its stamps come from the
    // same file system's clock.
    std::string scratch = path(".clock");
    int fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    struct stat st {};
    // File stamps can come from a coarse clock that stands still for some milliseconds. Touching
    // the scratch file until its own ctime is newer proves that the clock has ticked.
    do {
      ::sched_yield();
      ASSERT_EQ(::futimens(fd, nullptr), 0);
      ASSERT_EQ(::fstat(fd, &st), 0);
    } while (!after(st.st_ctim, t));
    ::close(fd);
    ::unlink(scratch.c_str());
  }

  mode_t oldMask_ = 0;
  // Log lines carry local time; the fixed zone makes the +0000 in the expected patterns hold on
  // any machine.
  ScopedTimeZone tz_{"UTC0"};
};

// ---- EnsureFilePermissions --------------------------------------------------

TEST_F(LogFilesTest, EnsureFilePermissionsSetsBitsThatDiffer) {
  struct Case {
    mode_t initial;
    std::uint32_t wanted;
  };
  // The pairs add bits, remove bits and, with 04755 to 0755, differ in the set-user-ID bit alone.
  // A comparison of just the lowest nine bits would miss that last difference.
  const Case cases[] = {{0600, 0644}, {0644, 0744}, {0755, 0700}, {04755, 0755}, {0644, 0444}};
  for (const auto& c : cases) {
    std::string f = path("file");
    writeFile(f, "x");
    ASSERT_EQ(::chmod(f.c_str(), c.initial), 0);
    ASSERT_TRUE(EnsureFilePermissions(f, c.wanted)) << std::oct << c.initial;
    EXPECT_EQ(modeOf(f), S_IFREG | c.wanted) << std::oct << c.initial << " -> " << c.wanted;
  }
}

TEST_F(LogFilesTest, EnsureFilePermissionsLeavesAFileWithTheWantedBitsAlone) {
  std::string f = path("saved");
  writeFile(f, "{}");
  ASSERT_EQ(::chmod(f.c_str(), 0744), 0);
  // Read after the chmod, which changes the ctime itself.
  timespec before = ctimeOf(f);
  // Without this wait a needless chmod could fall in the same clock tick, leave an equal ctime and
  // go unnoticed.
  passFileSystemTime(before);
  ASSERT_TRUE(EnsureFilePermissions(f, 0744));
  timespec now = ctimeOf(f);
  EXPECT_EQ(now.tv_sec, before.tv_sec);
  EXPECT_EQ(now.tv_nsec, before.tv_nsec) << "the file's status was changed";
}

TEST_F(LogFilesTest, EnsureFilePermissionsAlwaysSetsAFoldersBits) {
  std::string d = path("logs");
  ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  timespec before = ctimeOf(d);
  passFileSystemTime(before);
  ASSERT_TRUE(EnsureFilePermissions(d, 0755));
  // A chmod to the same bits still renews the ctime, which is how a set without a visible change
  // is detected.
  EXPECT_TRUE(after(ctimeOf(d), before)) << "a folder's bits must be set even when equal";
  EXPECT_EQ(modeOf(d), S_IFDIR | 0755);
}

TEST_F(LogFilesTest, EnsureFilePermissionsOnAMissingPathIsAnError) {
  auto st = EnsureFilePermissions(path("nothing"), 0644);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "stat " + path("nothing") + ": No such file or directory");
}

// ---- setupLogging ----------------------------------------------------------

TEST_F(LogFilesTest, SetupLoggingCreatesTheFolderAndFileAndRoutesByLevel) {
  // None of the three nested folders exists yet, so each one's mode below shows how setupLogging
  // creates it.
  std::string root = path("ProgramData");
  std::string folder = root + "/Corvel/corvelwgs";
  std::string file = folder + "/corvelwgs-port-8119.log";
  Logger logger;

  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(setupLogging(logger, file));
  EXPECT_EQ(modeOf(root), S_IFDIR | 0755);
  EXPECT_EQ(modeOf(root + "/Corvel"), S_IFDIR | 0755);
  EXPECT_EQ(modeOf(folder), S_IFDIR | 0755);
  EXPECT_EQ(modeOf(file), S_IFREG | 0644);
  // Info accepted and Trace, the level just below it, refused puts the lowest threshold exactly at
  // Info.
  EXPECT_TRUE(logger.Enabled(Level::Info));
  EXPECT_FALSE(logger.Enabled(Level::Trace));

  // The Info call must stay on the very next line and the Critical call two lines after it,
  // because the expected sources use line and line + 2.
  const int line = __LINE__ + 1;
  CLOG_AT(logger, Level::Info, "listening on port {}", 8119);
  CLOG_AT(logger, Level::Debug, "not written anywhere");
  CLOG_AT(logger, Level::Critical, "adapter lost");
  // Close waits for the queued records, so the captured console text and the file are complete
  // afterwards.
  logger.Close();
  std::string console = ::testing::internal::GetCapturedStdout();

  const std::string src = fmt::format("unit/base.TestBody:{}", line);
  const std::string crit = fmt::format("unit/base.TestBody:{}", line + 2);
  auto got = lines(readFile(file));
  ASSERT_THAT(got, SizeIs(2));
  const std::string stamp = R"(\[\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \+0000\])";
  EXPECT_TRUE(std::regex_match(got[0], std::regex(stamp + R"( \[INFO\] \()" + src + R"(\) listening on port 8119)")))
      << got[0];
  EXPECT_TRUE(std::regex_match(got[1], std::regex(stamp + R"( \[CRIT\] \()" + crit + R"(\) adapter lost)")))
      << got[1];
  // The whole console text must match, so an Info record printed there would fail the test. The
  // line feed comes after the colour reset.
  std::regex consoleLine("\x1b\\[1;31m\\[\\d\\d:\\d\\d:\\d\\d \\d{4}/\\d\\d/\\d\\d UTC\\] \\[CRIT\\] \\(" + crit +
                         "\\) adapter lost\x1b\\[0m\n");
  EXPECT_TRUE(std::regex_match(console, consoleLine)) << console;
}

TEST_F(LogFilesTest, SetupLoggingSetsTheBitsOfAnExistingFolder) {
  std::string folder = path("corvelwgs");
  // Starts at 0700, so reaching 0755 shows that a folder which was already there is changed too.
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  Logger logger;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(setupLogging(logger, folder + "/main.log"));
  logger.Close();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(modeOf(folder), S_IFDIR | 0755);
}

TEST_F(LogFilesTest, SetupLoggingFailuresAreLoggedAndReturned) {
  struct Case {
    const char* name;
    std::string logPath;
    std::string wantError;
    std::string wantLogged;
  };
  writeFile(path("plain"), "a file, not a folder");
  ASSERT_EQ(::mkdir(path("taken.log").c_str(), 0755), 0);
  // The error names the path component that is not a folder, while the logged text names the whole
  // folder that was wanted.
  const std::string notDir = "mkdir " + path("plain") + ": Not a directory";
  const std::string isDir = "open " + path("taken.log") + ": Is a directory";
  const Case cases[] = {
      {"folder under a file", path("plain/sub/main.log"), notDir,
       "Failed to create logging directory " + path("plain/sub") + ": " + notDir},
      {"log path is a folder", path("taken.log"), isDir,
       isDir + ": Error in opening log file: " + path("taken.log")},
  };
  for (const auto& c : cases) {
    Logger logger;
    auto seen = std::make_shared<RecordingWriter>();
    logger.AddFilter("seen", Level::Finest, seen);
    auto st = setupLogging(logger, c.logPath);
    logger.Close();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().text(), c.wantError) << c.name;
    auto recs = seen->records();
    // Exactly one record: a failure must not be reported a second time on its way out.
    ASSERT_THAT(recs, SizeIs(1)) << c.name;
    EXPECT_EQ(recs[0].level, Level::Error) << c.name;
    EXPECT_EQ(recs[0].message, c.wantLogged) << c.name;
    // rfind with position 0 is a prefix test; the line number after the colon is left open.
    EXPECT_EQ(recs[0].source.rfind("base.setupLogging:", 0), 0u) << recs[0].source;
  }
}

TEST_F(LogFilesTest, TheMainLogRotatesAtOneMegabyteKeepingTwoBackups) {
  std::string file = path("corvelwgs-port-8119.log");
  Logger logger;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(setupLogging(logger, file));
  const std::string filler(1000, 'x');
  // A line takes roughly 1,070 bytes, so about 980 records fill one megabyte and 3400 make three
  // full files and a part.
  const int records = 3400;  // about 3.5 MB: three rotations
  for (int i = 0; i < records; ++i) CLOG_AT(logger, Level::Info, "record {} {}", i, filler);
  logger.Close();
  ::testing::internal::GetCapturedStdout();

  auto names = listDir();
  // Three rotations make three backups; two of them plus the live file means that the oldest was
  // deleted.
  ASSERT_THAT(names, SizeIs(3));
  const std::regex backup(R"(corvelwgs-port-8119-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log)");
  // Relies on names in sorted order: '-' comes before '.', so backups precede the live file, and
  // fixed-width time stamps put the older backup first.
  EXPECT_TRUE(std::regex_match(names[0], backup)) << names[0];
  EXPECT_TRUE(std::regex_match(names[1], backup)) << names[1];
  EXPECT_EQ(names[2], "corvelwgs-port-8119.log");
  for (const auto& n : names) EXPECT_LE(readFile(path(n)).size(), LOGSIZE * 1024 * 1024) << n;
  auto live = lines(readFile(file));
  ASSERT_FALSE(live.empty());
  EXPECT_THAT(live.back(), HasSubstr(fmt::format("record {} x", records - 1)));
  // The older kept backup ends where the newer one starts.
  auto older = lines(readFile(path(names[0])));
  auto newer = lines(readFile(path(names[1])));
  ASSERT_FALSE(older.empty());
  ASSERT_FALSE(newer.empty());
  // Skips the 7 characters of "record "; stoi then stops at the space before the filler.
  auto number = [](const std::string& l) { return std::stoi(l.substr(l.find("record ") + 7)); };
  // Consecutive numbers across each file change show that no record is lost or repeated by a
  // rotation.
  EXPECT_EQ(number(older.back()) + 1, number(newer.front()));
  EXPECT_EQ(number(newer.back()) + 1, number(live.front()));
}

// ---- initLogger ------------------------------------------------------------

TEST_F(LogFilesTest, InitLoggerWritesInfoRecordsToItsFile) {
  std::string file = path("dnsactivity.log");
  Logger report;
  auto [logger, st] = initLogger(file, report);
  ASSERT_TRUE(st);
  ASSERT_NE(logger, nullptr);
  EXPECT_EQ(modeOf(file), S_IFREG | 0644);
  EXPECT_TRUE(logger->Enabled(Level::Info));
  EXPECT_FALSE(logger->Enabled(Level::Debug));
  logger->Log(Level::Info, "dns.serve:7", "resolved example.com");
  logger->Log(Level::Debug, "dns.serve:8", "too chatty");
  logger->Close();
  auto got = lines(readFile(file));
  ASSERT_THAT(got, SizeIs(1));
  EXPECT_TRUE(std::regex_match(
      got[0], std::regex(R"(\[\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \+0000\] \[INFO\] \(dns\.serve:7\) resolved example\.com)")))
      << got[0];
}

TEST_F(LogFilesTest, InitLoggerFailureGivesAnEmptyLoggerAndTheError) {
  // The parent folder does not exist, and initLogger, unlike setupLogging, does not create it.
  std::string file = path("missing/localproxy.log");
  Logger report;
  auto seen = std::make_shared<RecordingWriter>();
  report.AddFilter("seen", Level::Finest, seen);
  auto [logger, st] = initLogger(file, report);
  report.Close();
  ASSERT_FALSE(st);
  const std::string err = "open " + file + ": No such file or directory";
  EXPECT_EQ(st.error().text(), err);
  ASSERT_NE(logger, nullptr);
  // The logger is not null but takes no level, so a caller can go on logging without a null check.
  EXPECT_FALSE(logger->Enabled(Level::Critical));
  EXPECT_THAT(seen->messages(), ElementsAre(err + ": error in opening log file: " + file));
}

// ---- initDeviceLogFile ------------------------------------------------------

TEST_F(LogFilesTest, InitDeviceLogFileMakesAnOwnerOnlyFolderAndASharedSink) {
  // Both folder levels are missing at first, and both must come out as 0700, not the 0755 that
  // setupLogging uses.
  std::string folder = path("adapters/corvel");
  std::string file = folder + "/corvel-tun.log";
  Logger report;
  auto sink = initDeviceLogFile(file, report);
  ASSERT_TRUE(sink) << sink.error().text();
  EXPECT_EQ(modeOf(path("adapters")), S_IFDIR | 0700);
  EXPECT_EQ(modeOf(folder), S_IFDIR | 0700);
  EXPECT_EQ(modeOf(file), S_IFREG | 0666);

  // Two loggers write through one sink, each with its own prefix, and their lines keep the order
  // of the calls.
  LineLogger info(*sink, "INFO: ", "corvel-tun");
  LineLogger error(*sink, "ERROR: ", "corvel-tun");
  auto at = testing::utcTime(2024, 5, 1, 13, 45, 10);
  // A given time, together with the fixture's UTC zone, allows an exact comparison of the whole
  // file.
  ASSERT_TRUE(info.LogAt(at, "/x/src/service/adapter.cpp", 10, "created"));
  ASSERT_TRUE(error.LogAt(at, "/x/src/service/adapter.cpp", 11, "set up failed"));
  ASSERT_TRUE((*sink)->Close());
  EXPECT_EQ(readFile(file),
            "INFO: 2024/05/01 13:45:10 adapter.cpp:10: (corvel-tun) created\n"
            "ERROR: 2024/05/01 13:45:10 adapter.cpp:11: (corvel-tun) set up failed\n");
}

TEST_F(LogFilesTest, InitDeviceLogFileFailuresAreLoggedAndReturned) {
  struct Case {
    const char* name;
    std::string file;
    std::string wantError;
    std::string wantLogged;
  };
  writeFile(path("plain"), "a file, not a folder");
  ASSERT_EQ(::mkdir(path("taken.log").c_str(), 0700), 0);
  const std::string notDir = "mkdir " + path("plain") + ": Not a directory";
  const std::string isDir = "open " + path("taken.log") + ": Is a directory";
  // The two texts are built differently: the folder failure puts the error last, the open failure
  // puts it first.
  const Case cases[] = {
      {"folder under a file", path("plain/a/wg.log"), notDir,
       "failed to create logging directory " + path("plain/a") + ": " + notDir},
      {"log path is a folder", path("taken.log"), isDir,
       isDir + ": Error in opening log file: " + path("taken.log")},
  };
  for (const auto& c : cases) {
    Logger report;
    auto seen = std::make_shared<RecordingWriter>();
    report.AddFilter("seen", Level::Finest, seen);
    auto sink = initDeviceLogFile(c.file, report);
    report.Close();
    ASSERT_FALSE(sink) << c.name;
    EXPECT_EQ(sink.error().text(), c.wantError) << c.name;
    EXPECT_THAT(seen->messages(), ElementsAre(c.wantLogged)) << c.name;
  }
}

}  // namespace
}  // namespace base::log

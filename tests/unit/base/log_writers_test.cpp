/*
 * Checks how log records and messages become text on their way to a descriptor or a byte sink. The
 * console tests read the output back through a pipe, the others through a sink that records every
 * successful write. Tests that compare a printed time as exact text fix the zone first, because
 * the times are rendered in local time. Batching, failed writes and the ownership of the
 * descriptor are covered as well.
 */
#include <regex>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/log_writers.h"
#include "unit/base/log_test_support.h"

namespace base::log {
namespace {

using testing::RecordingSink;
using testing::ScopedTimeZone;
using testing::utcTime;

// Takes the place of the console. Nothing reads until drain(), so a test must write no more than
// the pipe can buffer or the write would block.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0); }
  ~Pipe() {
    ::close(fds_[0]);
    // drain() marks the write end with -1, which keeps the destructor from closing the same number
    // twice.
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  int writeEnd() const { return fds_[1]; }
  // Everything written so far (closes the write end).
  std::string drain() {
    ::close(fds_[1]);
    fds_[1] = -1;
    std::string out;
    char buf[4096];
    // The loop ends only because the write end is already closed: read then returns 0 after the
    // last byte instead of waiting for more.
    for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
};

TEST(ConsoleLogWriter, WrapsEachLineInItsLevelColourWhenColourIsOn) {
  ScopedTimeZone tz("UTC0");
  struct Case {
    Level level;
    bool color;
    const char* want;
  };
  // The reset code comes before the line feed, so no colour runs into the next line. Finest and
  // Fine share one colour, and Critical is Error's red with bold added.
  const Case cases[] = {
      {Level::Info, false, "INFO hi\n"},
      {Level::Critical, false, "CRIT hi\n"},
      {Level::Finest, true, "\x1b[90mFNST hi\x1b[0m\n"},
      {Level::Fine, true, "\x1b[90mFINE hi\x1b[0m\n"},
      {Level::Debug, true, "\x1b[36mDEBG hi\x1b[0m\n"},
      {Level::Trace, true, "\x1b[34mTRAC hi\x1b[0m\n"},
      {Level::Info, true, "\x1b[32mINFO hi\x1b[0m\n"},
      {Level::Warning, true, "\x1b[33mWARN hi\x1b[0m\n"},
      {Level::Error, true, "\x1b[31mEROR hi\x1b[0m\n"},
      {Level::Critical, true, "\x1b[1;31mCRIT hi\x1b[0m\n"},
  };
  for (const auto& c : cases) {
    Pipe p;
    ConsoleLogWriter w("%L %M", c.color, p.writeEnd());
    w.LogWrite(Record{c.level, utcTime(2024, 5, 1, 0, 0, 0), "m.f:1", "hi"});
    w.Close();
    EXPECT_EQ(p.drain(), c.want) << levelText(c.level) << " colour " << c.color;
  }
}

TEST(ConsoleLogWriter, CloseLeavesTheDescriptorOpen) {
  Pipe p;
  ConsoleLogWriter w("%M", false, p.writeEnd());
  w.Close();
  // F_GETFD fails with -1 on a closed descriptor, so this tests it without writing anything.
  EXPECT_NE(::fcntl(p.writeEnd(), F_GETFD), -1);
}

TEST(IOWriterLogger, LogWriteFormatsIntoTheSinkAndCloseClosesIt) {
  ScopedTimeZone tz("UTC0");
  auto sink = std::make_shared<RecordingSink>();
  IOWriterLogger w(sink, "[%D %T %z] [%L] (%S) %M");
  EXPECT_EQ(w.w, sink);
  EXPECT_EQ(w.format, "[%D %T %z] [%L] (%S) %M");

  w.LogWrite(Record{Level::Info, utcTime(2024, 5, 1, 13, 45, 10), "service.Run:9", "started"});
  // Write passes its bytes on as they are; only LogWrite applies the format.
  ASSERT_TRUE(w.Write("raw bytes\n"));
  w.Close();
  EXPECT_EQ(sink->data(), "[2024/05/01 13:45:10 +0000] [INFO] (service.Run:9) started\nraw bytes\n");
  EXPECT_EQ(sink->closes(), 1);
}

// A run of records goes to the sink in as few writes as its size allows,
// each ending on a line boundary.
TEST(IOWriterLogger, ARunOfRecordsIsWrittenInPiecesOfWholeLines) {
  // In the second case each message fills a batch by itself and its line feed goes one byte over,
  // yet the line is not split, so two records make two pieces. In the third, 20000 lines of 41
  // bytes make 820000 bytes, which is divided by the batch size and rounded up.
  struct Case {
    const char* name;
    size_t records, messageBytes, wantPieces;
  } cases[] = {
      {"few", 3, 10, 1},
      {"one past a piece", 2, kLogBatchBytes, 2},
      {"many small", 20000, 40, (20000 * 41 + kLogBatchBytes - 1) / kLogBatchBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<RecordingSink>();
    IOWriterLogger w(sink, "%M");
    std::vector<Record> recs;
    std::string want;
    for (size_t i = 0; i < c.records; ++i) {
      // The letter repeats every 26 records and the leading digit every 10, so the same message
      // returns only after 130 records. Lost or swapped neighbours therefore change the text.
      std::string m(c.messageBytes, static_cast<char>('a' + i % 26));
      m[0] = static_cast<char>('0' + i % 10);
      recs.push_back(Record{Level::Info, {}, "m.f:1", m});
      want += m + "\n";
    }
    w.LogWriteBatch(recs);
    EXPECT_EQ(sink->data(), want);
    auto pieces = sink->pieces();
    EXPECT_EQ(pieces.size(), c.wantPieces);
    for (const auto& p : pieces) EXPECT_EQ(p.back(), '\n');
  }
}

TEST(IOWriterLogger, SinkFailuresReachWriteCallersButNotLogWrite) {
  auto sink = std::make_shared<RecordingSink>();
  sink->failWrites = true;
  IOWriterLogger w(sink, "%M");
  // LogWrite returns nothing, so the sink's failure ends there and the record is lost without a
  // report.
  w.LogWrite(Record{Level::Info, {}, "m.f:1", "dropped"});
  auto st = w.Write("x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "disk full");
  EXPECT_EQ(sink->data(), "");
}

TEST(LineLogger, WritesPrefixLocalTimeShortFileAndAdapter) {
  // In a POSIX zone the sign is reversed: -05:30 lies east of UTC, so 13:45:10 is printed as
  // 19:15:10. The 900 ms are cut off, not rounded up.
  ScopedTimeZone tz("XST-05:30");
  auto sink = std::make_shared<RecordingSink>();
  LineLogger info(sink, "INFO: ", "corvel-tun");
  LineLogger error(sink, "ERROR: ", "corvel-tun");
  auto at = utcTime(2024, 5, 1, 13, 45, 10, 900);
  ASSERT_TRUE(info.LogAt(at, "/work/main/src/service/adapter.cpp", 42, "adapter created"));
  // A message that already ends in a line feed does not get a second one.
  ASSERT_TRUE(error.LogAt(at, "driver.cpp", 7, "ended with a line feed\n"));
  EXPECT_EQ(sink->data(),
            "INFO: 2024/05/01 19:15:10 adapter.cpp:42: (corvel-tun) adapter created\n"
            "ERROR: 2024/05/01 19:15:10 driver.cpp:7: (corvel-tun) ended with a line feed\n");
}

TEST(LineLogger, PrintfFormatsItsArgumentsAtTheCurrentTime) {
  auto sink = std::make_shared<RecordingSink>();
  LineLogger info(sink, "INFO: ", "wg0");
  info.Printf("/x/src/service/adapter.cpp", 5, "mtu {} set on {}", 1420, "wg0");
  // Must stay directly above the LINE_LOG call, whose own line number is expected in the output.
  const int line = __LINE__ + 1;
  LINE_LOG(info, "peer {} added", 2);
  // The time is the current one, so only its shape can be checked.
  const std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)";
  std::regex want("INFO: " + stamp + R"( adapter\.cpp:5: \(wg0\) mtu 1420 set on wg0\n)" +  //
                  "INFO: " + stamp + " log_writers_test\\.cpp:" + std::to_string(line) +
                  R"(: \(wg0\) peer 2 added\n)");
  EXPECT_TRUE(std::regex_match(sink->data(), want)) << sink->data();
}

}  // namespace
}  // namespace base::log

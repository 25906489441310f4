/*
 * Tests the path of a record from a log call to its writer. A Logger offers the record to its
 * filters by level, and each Filter queues what it takes for a thread that calls the writer.
 * Closing drains the queues and closes the writers, so most tests close first and then read what a
 * RecordingWriter has kept. A record that comes too late goes to standard error, and the racing
 * tests add up written and reported records to show that none is missing. The rest covers source
 * names, the macros and the process-wide loggers.
 */
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "base/log_detail.h"
#include "base/log_writers.h"
#include "base/logfiles.h"
#include "support/eventually.h"
#include "unit/base/log_test_support.h"

namespace base::log {
namespace {

using testing::RecordingWriter;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Listed from lowest to highest; the expected message order in the first test follows from it.
constexpr Level kAllLevels[] = {Level::Finest, Level::Fine,    Level::Debug, Level::Trace,
                                Level::Info,   Level::Warning, Level::Error, Level::Critical};

std::vector<std::string> stderrLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST(Logger, ARecordReachesEveryFilterAtOrBelowItsLevel) {
  auto file = std::make_shared<RecordingWriter>();
  auto console = std::make_shared<RecordingWriter>();
  {
    Logger logger;
    // The test keeps its own shared pointers, so the recorded messages can be read after the
    // logger is gone.
    logger.AddFilter("file", Level::Info, file);
    logger.AddFilter("stdout", Level::Critical, console);
    // Each message is its level's own text, so the recorded list shows directly which levels
    // passed: four of eight for the Info filter, one for the Critical filter.
    for (Level l : kAllLevels) logger.Log(l, "m.f:1", std::string(levelText(l)));
    logger.Close();
  }
  EXPECT_THAT(file->messages(), ElementsAre("INFO", "WARN", "EROR", "CRIT"));
  EXPECT_THAT(console->messages(), ElementsAre("CRIT"));
}

TEST(Logger, EnabledWhenSomeFilterTakesTheLevel) {
  struct Case {
    std::vector<Level> filterLevels;
    Level asked;
    bool want;
  };
  // The pairs of filters put the lower threshold second, so an answer taken from the first filter
  // alone would be wrong. A logger without filters takes nothing, not even Critical.
  const Case cases[] = {
      {{}, Level::Critical, false},
      {{Level::Info}, Level::Debug, false},
      {{Level::Info}, Level::Info, true},
      {{Level::Info}, Level::Critical, true},
      {{Level::Critical, Level::Debug}, Level::Debug, true},
      {{Level::Critical, Level::Debug}, Level::Fine, false},
  };
  for (const auto& c : cases) {
    Logger logger;
    // The names must differ, because adding a filter under a name in use replaces the earlier one.
    for (size_t i = 0; i < c.filterLevels.size(); ++i)
      logger.AddFilter("w" + std::to_string(i), c.filterLevels[i], std::make_shared<RecordingWriter>());
    EXPECT_EQ(logger.Enabled(c.asked), c.want)
        << "filters: " << c.filterLevels.size() << " asked: " << levelText(c.asked);
  }
}

TEST(Logger, RecordsCarryLevelSourceAndCreationTime) {
  auto w = std::make_shared<RecordingWriter>();
  Logger logger;
  logger.AddFilter("w", Level::Finest, w);
  auto before = std::chrono::system_clock::now();
  logger.Log(Level::Trace, "service.SetupTunnels:12", "hello");
  // Taken before Close, so the creation time has to be set during Log; a stamp set later by the
  // writing thread could fall after it.
  auto after = std::chrono::system_clock::now();
  logger.Close();
  auto recs = w->records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, Level::Trace);
  EXPECT_EQ(recs[0].source, "service.SetupTunnels:12");
  EXPECT_EQ(recs[0].message, "hello");
  EXPECT_GE(recs[0].created, before);
  EXPECT_LE(recs[0].created, after);
}

TEST(Logger, RecordsAreWrittenInQueueOrderPastTheQueueCapacity) {
  auto w = std::make_shared<RecordingWriter>();
  Logger logger;
  logger.AddFilter("w", Level::Finest, w);
  // Three times the capacity lets the queue run full whenever the writer falls behind; neither
  // order nor count may suffer.
  const int n = static_cast<int>(Filter::kQueueCapacity) * 3;
  for (int i = 0; i < n; ++i) logger.Log(Level::Info, "m.f:1", std::to_string(i));
  logger.Close();
  auto got = w->messages();
  ASSERT_EQ(got.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) ASSERT_EQ(got[i], std::to_string(i));
}

TEST(Logger, ReplacingAFilterClosesTheOldWriterAfterItsRecords) {
  auto oldW = std::make_shared<RecordingWriter>();
  auto newW = std::make_shared<RecordingWriter>();
  Logger logger;
  logger.AddFilter("file", Level::Finest, oldW);
  logger.Log(Level::Info, "m.f:1", "one");
  logger.Log(Level::Info, "m.f:1", "two");
  logger.AddFilter("file", Level::Finest, newW);
  // Checked with no wait after AddFilter, so the call itself must have drained and closed the old
  // writer before returning.
  EXPECT_EQ(oldW->closes(), 1) << "replacing waits for the old filter to close";
  EXPECT_THAT(oldW->messages(), ElementsAre("one", "two"));
  logger.Log(Level::Info, "m.f:1", "three");
  logger.Close();
  EXPECT_THAT(newW->messages(), ElementsAre("three"));
  // The final Close must not reach the replaced writer again.
  EXPECT_EQ(oldW->closes(), 1);
  EXPECT_EQ(newW->closes(), 1);
}

TEST(Logger, CloseDrainsClosesEveryWriterOnceAndRemovesTheFilters) {
  auto a = std::make_shared<RecordingWriter>();
  auto b = std::make_shared<RecordingWriter>();
  Logger logger;
  logger.AddFilter("a", Level::Finest, a);
  logger.AddFilter("b", Level::Error, b);
  logger.Log(Level::Error, "m.f:1", "last words");
  logger.Close();
  EXPECT_THAT(a->messages(), ElementsAre("last words"));
  EXPECT_THAT(b->messages(), ElementsAre("last words"));
  EXPECT_EQ(a->closes(), 1);
  EXPECT_EQ(b->closes(), 1);

  ::testing::internal::CaptureStderr();
  logger.Close();
  // Both filters would have taken this record, yet the expected text has a single line: the report
  // is made once, not once for each removed filter.
  logger.Log(Level::Critical, "m.f:1", "after close");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(a->closes(), 1);
  EXPECT_EQ(b->closes(), 1);
  EXPECT_THAT(a->messages(), ElementsAre("last words"));
  EXPECT_THAT(b->messages(), ElementsAre("last words"));
  EXPECT_EQ(err, "LogWriter: channel has been closed. Message is [after close]\n");
}

TEST(Logger, RecordsAfterCloseGoToStandardErrorUntilAFilterIsAdded) {
  auto first = std::make_shared<RecordingWriter>();
  auto second = std::make_shared<RecordingWriter>();
  Logger logger;
  logger.AddFilter("file", Level::Info, first);
  logger.Close();

  ::testing::internal::CaptureStderr();
  // No closed filter would have taken this Debug record, so it is dropped without a report, while
  // the Warning below is reported.
  logger.Log(Level::Debug, "m.f:1", "below every closed filter");
  logger.Log(Level::Warning, "m.f:1", "late");
  // Adding a filter puts the closed logger back to work: "again" reaches the new writer and leaves
  // nothing on standard error.
  logger.AddFilter("file", Level::Info, second);
  logger.Log(Level::Info, "m.f:1", "again");
  logger.Log(Level::Debug, "m.f:1", "below the new filter");
  logger.Close();
  std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(err, "LogWriter: channel has been closed. Message is [late]\n");
  EXPECT_THAT(first->messages(), IsEmpty());
  EXPECT_THAT(second->messages(), ElementsAre("again"));
}

TEST(Logger, DestructionDrainsAndClosesTheWriters) {
  auto w = std::make_shared<RecordingWriter>();
  {
    Logger logger;
    logger.AddFilter("w", Level::Finest, w);
    // There is no Close here, so the destructor alone has to write this record and close the
    // writer.
    logger.Log(Level::Info, "m.f:1", "pending");
  }
  EXPECT_THAT(w->messages(), ElementsAre("pending"));
  EXPECT_EQ(w->closes(), 1);
}

TEST(Logger, ConcurrentClosesBothReturnOnlyAfterTheWriterIsClosed) {
  auto w = std::make_shared<RecordingWriter>();
  Logger logger;
  logger.AddFilter("w", Level::Finest, w);
  // The backlog gives the first Close something to drain, which makes it likely that the second
  // one arrives in the meantime.
  for (int i = 0; i < 2000; ++i) logger.Log(Level::Info, "m.f:1", "x");
  std::atomic<int> closedSeen{0};
  auto closer = [&] {
    logger.Close();
    // Runs right after this thread's own Close. If the second caller returned while the first was
    // still draining, it would see 0 closes and closedSeen would stay at 1.
    if (w->closes() == 1) ++closedSeen;
  };
  std::thread t1(closer), t2(closer);
  t1.join();
  t2.join();
  EXPECT_EQ(closedSeen.load(), 2);
  EXPECT_EQ(w->closes(), 1);
  EXPECT_EQ(w->messages().size(), 2000u);
}

// A writer that logs into its own logger (as a failing sink reporting its
// error might) must not wait on its own full queue.
TEST(Logger, AWriterLoggingToItsOwnLoggerDoesNotWaitForItself) {
  class Echo : public RecordingWriter {
   public:
    // Holds a plain reference, so the logger has to exist for as long as the writer can be called.
    explicit Echo(Logger& l) : logger_(l) {}
    void LogWrite(const Record& rec) override {
      RecordingWriter::LogWrite(rec);
      // Only "ping" is answered. Answering each record would make every pong cause another and the
      // queue would never drain.
      if (rec.message == "ping") logger_.Log(Level::Info, "m.f:2", "pong");
    }

   private:
    Logger& logger_;
  };
  // With more pings than the queue holds, the writing thread is likely to log its pong while the
  // queue is full. If it waited for room there, nobody would be left to make room.
  const int pings = static_cast<int>(Filter::kQueueCapacity) * 3;
  Logger logger;
  auto w = std::make_shared<Echo>(logger);
  logger.AddFilter("echo", Level::Finest, w);
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < pings; ++i) logger.Log(Level::Info, "m.f:1", "ping");
  logger.Close();
  auto late = stderrLines(::testing::internal::GetCapturedStderr());

  auto got = w->messages();
  // A pong logged while Close is draining may find the queue closed and go to standard error
  // instead, so the split varies from run to run and only the sum is fixed.
  auto written = std::count(got.begin(), got.end(), "pong");
  EXPECT_EQ(std::count(got.begin(), got.end(), "ping"), pings);
  for (const auto& l : late) EXPECT_EQ(l, "LogWriter: channel has been closed. Message is [pong]");
  EXPECT_EQ(written + static_cast<long>(late.size()), pings) << "every pong written or reported";
}

TEST(Filter, ARecordSentAfterCloseGoesToStandardError) {
  auto w = std::make_shared<RecordingWriter>();
  Filter f(Level::Finest, w);
  f.Close();
  ::testing::internal::CaptureStderr();
  // The brackets inside the message are kept as they are, which gives the nested brackets in the
  // expected line.
  f.Send(Record{Level::Info, std::chrono::system_clock::now(), "m.f:1", "lost [record]"});
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "LogWriter: channel has been closed. Message is [lost [record]]\n");
  EXPECT_THAT(w->records(), IsEmpty());
  EXPECT_EQ(w->closes(), 1);
}

// A writer that holds its first run of records until released.
class GatedWriter : public RecordingWriter {
 public:
  // Holds the writing thread inside its first run, so a test can fill the queue behind it. The
  // lock is given up before the base call, and passed_ lets later runs straight through.
  void LogWriteBatch(std::span<const Record> recs) override {
    {
      std::unique_lock lk(mu_);
      if (!passed_) {
        entered_ = true;
        cv_.notify_all();
        // The predicate covers a release that came before this wait: released_ is then already
        // true and the thread does not sleep.
        cv_.wait(lk, [&] { return released_; });
        passed_ = true;
      }
    }
    RecordingWriter::LogWriteBatch(recs);
  }
  // Returns false after 20 seconds, so a writer that is never called fails the assertion and does
  // not hang the test.
  bool waitEntered() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return entered_; });
  }
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // All three are guarded by mu_ and only ever go from false to true, so one release opens the
  // gate for good.
  bool entered_ = false, released_ = false, passed_ = false;
};

// The writing thread reuses its records' storage from one run to the next:
// every record of a later run still carries exactly its own texts, whatever
// the sizes of those written before it.
TEST(Filter, RecordsKeepTheirOwnTextsFromRunToRun) {
  auto w = std::make_shared<GatedWriter>();
  Filter f(Level::Finest, w);
  const auto t0 = std::chrono::system_clock::time_point{} + std::chrono::seconds(1700000000);
  // Long, short and empty texts follow each other, and each record has its own second. Leftovers
  // from reused storage would show, such as part of the 5000 x's behind the later "b" or an old
  // source where an empty one belongs.
  const std::vector<Record> runs[] = {
      {{Level::Info, t0, "m.f:1", "first"}},
      {{Level::Error, t0 + std::chrono::seconds(1), "platform/sim.Run:3", std::string(5000, 'x')},
       {Level::Info, t0 + std::chrono::seconds(2), "", "no source"},
       {Level::Warning, t0 + std::chrono::seconds(3), "m.f:3", ""},
       {Level::Debug, t0 + std::chrono::seconds(4), "dns.serve:4", "four"}},
      {{Level::Critical, t0 + std::chrono::seconds(5), "a:5", "b"},
       {Level::Trace, t0 + std::chrono::seconds(6), "dns.serve:4", std::string(300, 'y')},
       {Level::Info, t0 + std::chrono::seconds(7), "", ""}},
  };
  // The polling accepts n or more and the exact comparison follows, so a surplus record is a
  // failure too.
  auto written = [&](size_t n) {
    testsupport::eventually([&] { return w->records().size() >= n; });
    return w->records().size() == n;
  };
  // Sent alone and awaited at the gate, so that the first run holds just this record and the next
  // four cannot join it.
  f.Send(runs[0][0]);
  ASSERT_TRUE(w->waitEntered());
  for (const auto& r : runs[1]) f.Send(r);  // queued together behind the gate
  w->release();
  // Waiting here keeps the third run from being taken together with the second.
  ASSERT_TRUE(written(1 + runs[1].size()));
  for (const auto& r : runs[2]) f.Send(r);
  f.Close();
  std::vector<Record> want;
  for (const auto& run : runs) want.insert(want.end(), run.begin(), run.end());
  auto got = w->records();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].level, want[i].level);
    EXPECT_EQ(got[i].created, want[i].created);
    EXPECT_EQ(got[i].source, want[i].source);
    EXPECT_EQ(got[i].message, want[i].message);
  }
}

// With no wait allowed, records that find the queue full (by count or by
// bytes) are dropped at once and the writer reports how many, after the
// records it kept.
TEST(Filter, AFullQueueThatMayNotWaitDropsAndCountsTheRecords) {
  // A queued record counts its source and message: "m.f:1" and "r0" make 5 + 2 = 7 bytes. A limit
  // of 21 bytes therefore holds three, and a fourth would need 28. In the first case the byte
  // limit of 0 means no limit, since four records are kept.
  struct Case {
    const char* name;
    QueueLimits limits;
    int sent;        // while the writer is held
    int kept;        // of those
  } cases[] = {
      {"by count", QueueLimits{4, 0, std::chrono::microseconds(0)}, 7, 4},
      {"by bytes", QueueLimits{100, 3 * 7, std::chrono::microseconds(0)}, 5, 3},  // 7 bytes a record
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = std::make_shared<GatedWriter>();
    Filter f(Level::Finest, w, c.limits);
    f.Send(Record{Level::Info, {}, "m.f:1", "first"});
    // The writer now holds "first", so the queue is empty and its whole limit is free for the
    // records below.
    ASSERT_TRUE(w->waitEntered());
    for (int i = 0; i < c.sent; ++i) f.Send(Record{Level::Info, {}, "m.f:1", fmt::format("r{}", i)});
    w->release();
    f.Close();
    std::vector<std::string> want{"first"};
    // The earliest records survive: a full queue turns away the newcomer and does not push out
    // what it already holds.
    for (int i = 0; i < c.kept; ++i) want.push_back(fmt::format("r{}", i));
    // The count is 7 - 4 = 3 in the first case and 5 - 3 = 2 in the second.
    want.push_back(droppedRecordsText(static_cast<std::uint64_t>(c.sent - c.kept)));
    EXPECT_EQ(w->messages(), want);
    EXPECT_EQ(w->records().back().level, Level::Warning);
  }
}

// A filter allowed to wait keeps every record once the writer catches up.
TEST(Filter, AFullQueueThatMayWaitLosesNothingWhenTheWriterCatchesUp) {
  auto w = std::make_shared<GatedWriter>();
  // Room for four records, no byte limit, and up to 20 seconds of waiting, far more than the
  // writer needs once released.
  Filter f(Level::Finest, w, QueueLimits{4, 0, std::chrono::seconds(20)});
  f.Send(Record{Level::Info, {}, "m.f:1", "first"});
  ASSERT_TRUE(w->waitEntered());
  // Ten records do not fit into four places, so a sender may block until the gate opens. It has
  // its own thread to leave this one free to call release.
  std::thread sender([&] {
    for (int i = 0; i < 10; ++i) f.Send(Record{Level::Info, {}, "m.f:1", fmt::format("r{}", i)});
  });
  w->release();
  // Joined before Close, because a record sent to a closed filter would go to standard error and
  // be missing from the writer.
  sender.join();
  f.Close();
  std::vector<std::string> want{"first"};
  for (int i = 0; i < 10; ++i) want.push_back(fmt::format("r{}", i));
  EXPECT_EQ(w->messages(), want);
}

// Senders racing a Close: every record is either written (in each sender's
// order) or reported on standard error; none is lost or written twice.
TEST(Filter, SendsRacingCloseAreWrittenOrReportedNeverLost) {
  auto w = std::make_shared<RecordingWriter>();
  constexpr int kSenders = 4;
  constexpr int kEach = 3000;
  ::testing::internal::CaptureStderr();
  {
    // A queue of only 8 records keeps the senders running into a full queue, so Close can also
    // meet senders that are waiting for room.
    Filter f(Level::Finest, w, 8);
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&f, s] {
        for (int i = 0; i < kEach; ++i)
          f.Send(Record{Level::Info, {}, "m.f:1", fmt::format("{}-{}", s, i)});
      });
    }
    // Called while the senders are still running, which is the race under test. The second call
    // must change nothing; the close count at the end is still 1.
    f.Close();
    f.Close();
    // The threads refer to f, so they have to end before the block destroys it.
    for (auto& t : senders) t.join();
  }
  std::string err = ::testing::internal::GetCapturedStderr();

  // Shared by written and reported records, so one that shows up twice on either path, or on both,
  // fails to insert.
  std::set<std::string> seen;
  std::map<int, int> lastIndex;
  for (const auto& m : w->messages()) {
    EXPECT_TRUE(seen.insert(m).second) << "written twice: " << m;
    int s = 0, i = 0;
    ASSERT_EQ(std::sscanf(m.c_str(), "%d-%d", &s, &i), 2);
    // Order holds within one sender only; records of different senders may mix freely.
    auto it = lastIndex.find(s);
    if (it != lastIndex.end()) {
      EXPECT_GT(i, it->second) << "out of order: " << m;
    }
    lastIndex[s] = i;
  }
  // Captures the "sender-index" part of a report, which is the same key that the written messages
  // use.
  const std::regex line(R"(LogWriter: channel has been closed\. Message is \[(\d+-\d+)\])");
  for (const auto& l : stderrLines(err)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    EXPECT_TRUE(seen.insert(m[1]).second) << "reported and written: " << m[1];
  }
  // 4 senders times 3000 records make 12000 distinct keys. With duplicates already ruled out, a
  // smaller number means a lost record.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kSenders * kEach));
  EXPECT_EQ(w->closes(), 1);
}

// Every record logged while another thread closes the logger is either
// written or reported on standard error.
TEST(Logger, LoggingRacingCloseLosesNoRecord) {
  auto w = std::make_shared<RecordingWriter>();
  Logger logger;
  logger.AddFilter("w", Level::Finest, w);
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> loggers;
  for (int s = 0; s < 3; ++s)
    loggers.emplace_back([&logger] {
      for (int i = 0; i < 2000; ++i) logger.Log(Level::Info, "m.f:1", "r");
    });
  std::thread closer([&logger] { logger.Close(); });
  closer.join();
  for (auto& t : loggers) t.join();
  std::string err = ::testing::internal::GetCapturedStderr();
  // A whole-line comparison, so reports from several threads that ran into each other would be
  // noticed as well.
  for (const auto& l : stderrLines(err))
    EXPECT_EQ(l, "LogWriter: channel has been closed. Message is [r]");
  // The messages are all alike, so only their number can be checked: 3 threads times 2000 records,
  // written or reported.
  EXPECT_EQ(w->messages().size() + stderrLines(err).size(), 6000u);
  EXPECT_EQ(w->closes(), 1);
}

TEST(MakeSource, ModuleIsTheFolderBelowTheSourceTree) {
  struct Case {
    const char* file;
    const char* func;
    int line;
    const char* want;
  };
  // The module starts below the last src, apps or tests folder in the path. One folder is normally
  // enough, so service/tunnel becomes "service", while platform/sim and unit/base keep two. Folder
  // names count as a whole: servicex is not taken for service.
  const Case cases[] = {
      {"/work/main/src/service/provider.cpp", "SetupTunnels", 12, "service.SetupTunnels:12"},
      // A program's subsystem folders belong to the program's module.
      {"/work/main/src/service/tunnel/setup.cpp", "SetupTunnels", 12, "service.SetupTunnels:12"},
      {"/work/main/src/proxytool/dial/dial.cpp", "dial", 3, "proxytool.dial:3"},
      {"/work/main/src/servicex/a.cpp", "f", 1, "servicex.f:1"},
      {"/work/main/src/platform/sim/scm.cpp", "Run", 3, "platform/sim.Run:3"},
      {"/work/main/apps/corvelwgs/main.cpp", "main", 40, "corvelwgs.main:40"},
      {"/work/main/tests/unit/base/log_test.cpp", "TestBody", 7, "unit/base.TestBody:7"},
      {"src/dns/proxy.cpp", "serve", 1, "dns.serve:1"},
      // The last marker counts, whatever is above it.
      {"/home/src/checkout/tests/unit/dns/codec_test.cpp", "TestBody", 2, "unit/dns.TestBody:2"},
      {"/opt/apps/x/src/net/http.cpp", "dial", 5, "net.dial:5"},
      // No marker: the file's folder.
      {"/usr/include/boost/asio/impl.hpp", "post", 9, "asio.post:9"},
      {"lib/thing.cpp", "go", 4, "lib.go:4"},
      // Nothing to take a folder from: the file's stem.
      {"/work/main/src/main.cpp", "main", 1, "main.main:1"},
      {"thing.cpp", "go", 8, "thing.go:8"},
  };
  for (const auto& c : cases) EXPECT_EQ(makeSource(c.file, c.func, c.line), c.want) << c.file;
}

TEST(MakeSource, ShortSourceIsTheLastFolderOfTheModule) {
  // makeSource gives "platform/sim.Run:3" and the short form drops everything up to the last
  // slash. The empty time does not matter, as the format has no time code.
  Record rec{Level::Info, {}, makeSource("/r/src/platform/sim/scm.cpp", "Run", 3), ""};
  EXPECT_EQ(formatRecord("%s", rec), "sim.Run:3\n");
}

TEST(LogMacros, FormatTheMessageAndNameTheCallSite) {
  auto w = std::make_shared<RecordingWriter>();
  Logger logger;
  logger.AddFilter("w", Level::Info, w);
  // The first macro call has to stay on the line directly below, because its line number is part
  // of the expected source.
  const int line = __LINE__ + 1;
  CLOG_AT(logger, Level::Warning, "peer {} down after {}s", "at-1", 30);
  // When the first argument is an Error and not a format string, its text and the other values are
  // joined with single spaces.
  CLOG_AT(logger, Level::Error, Error("dial failed"), 42, "again");
  CLOG_AT(logger, Level::Error, Error("plain"));
  // Below the filter's Info level, so three records are expected from four calls.
  CLOG_AT(logger, Level::Debug, "below the level {}", 1);
  logger.Close();
  auto recs = w->records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].message, "peer at-1 down after 30s");
  EXPECT_EQ(recs[0].source, fmt::format("unit/base.TestBody:{}", line));
  EXPECT_EQ(recs[0].level, Level::Warning);
  EXPECT_EQ(recs[1].message, "dial failed 42 again");
  EXPECT_EQ(recs[2].message, "plain");
}

// Runs in a fresh process: standard output goes to standard error for the
// death-test matcher, and the record is flushed by the exit itself.
[[noreturn]] void logThroughFreshGlobal() {
  // Anything still buffered has to leave through the old descriptor first; otherwise it would land
  // in the text that the matcher checks.
  std::fflush(stdout);
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  // Debug accepted and Fine, the next lower level, refused puts the starting threshold exactly at
  // Debug. The result travels as the exit code, which the parent process checks.
  bool levels = Global().Enabled(Level::Debug) && !Global().Enabled(Level::Fine);
  LOG_FINE("not shown");
  LOG_INFO("global {}", 7);
  // std::exit runs the destructors of static objects, and no Close is called here, so the Info
  // line appears only if the exit itself drains the logger.
  std::exit(levels ? 0 : 1);
}

// Other tests change the process-wide logger, so its starting state is
// checked in a new process.
TEST(GlobalLoggerDeathTest, StartsWithADebugConsoleWriterDrainedAtExit) {
  // This style runs the test binary again for the child, so its global logger is untouched by
  // earlier tests; a plain fork would copy the parent's state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is anchored at both ends, so any extra output, such as the LOG_FINE text, makes it
  // fail.
  EXPECT_EXIT(logThroughFreshGlobal(), ::testing::ExitedWithCode(0),
              "^[0-9]{2}:[0-9]{2}:[0-9]{2} INFO base\\.logThroughFreshGlobal:[0-9]+ global 7\n$");
}

TEST(DnsActivityLogger, IsSharedUntilReplaced) {
  // The logger is shared by the whole process, so the earlier one is kept and put back at the end
  // for the other tests.
  auto previous = DnsActivity();
  auto l = std::make_shared<Logger>();
  SetDnsActivity(l);
  EXPECT_EQ(DnsActivity(), l);
  // Null is a permitted value and is handed back as null, so callers of DnsActivity have to expect
  // it.
  SetDnsActivity(nullptr);
  EXPECT_EQ(DnsActivity(), nullptr);
  SetDnsActivity(previous);
}

}  // namespace
}  // namespace base::log

/*
 * Checks how a record becomes a line of text: the level names, the format codes, the conversion to
 * local time and the cached time texts that records of one second share. Expected strings are
 * exact, so tests that depend on local time set the zone first. Zones are written in POSIX form,
 * where the sign is reversed: XST-05:30 lies ahead of UTC and prints as +0530.
 */
#include <string>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/log_detail.h"
#include "base/logfiles.h"
#include "unit/base/log_test_support.h"

namespace base::log {
namespace {

using testing::ScopedTimeZone;
using testing::utcTime;

// The numbers are fixed as well as the texts, because filters go by the order of the levels; Trace
// ranks above Debug here.
TEST(LevelText, EveryLevelHasItsFourLetterText) {
  struct Case {
    Level level;
    int value;
    const char* text;
  };
  const Case cases[] = {
      {Level::Finest, 0, "FNST"}, {Level::Fine, 1, "FINE"},    {Level::Debug, 2, "DEBG"},
      {Level::Trace, 3, "TRAC"},  {Level::Info, 4, "INFO"},    {Level::Warning, 5, "WARN"},
      {Level::Error, 6, "EROR"},  {Level::Critical, 7, "CRIT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(c.level), c.value) << c.text;
    EXPECT_EQ(levelText(c.level), c.text) << c.value;
  }
}

class FormatRecordTest : public ::testing::Test {
 protected:
  // UTC+05:30 has a half-hour offset, so a wrong minute part shows.
  ScopedTimeZone tz_{"XST-05:30"};
  // 13:45:10 UTC plus 5 h 30 min gives the 19:15:10 expected below; the fraction of a second shows
  // in no text.
  Record rec_{Level::Warning, utcTime(2024, 5, 1, 13, 45, 10, 250), "platform/sim.Run:3",
              "tunnel up"};
};

TEST_F(FormatRecordTest, EveryCodeWithAFixedRecordTime) {
  struct Case {
    std::string format;
    std::string want;
  };
  // Besides the known codes, the table fixes what stays untouched: an unknown code, a lone percent
  // sign and a doubled one, which is not reduced to one. An empty format still gives a line feed.
  const Case cases[] = {
      {"%T", "19:15:10\n"},
      {"%t", "19:15\n"},
      {"%D", "2024/05/01\n"},
      {"%d", "01/05/24\n"},
      {"%Z", "XST\n"},
      {"%z", "+0530\n"},
      {"%L", "WARN\n"},
      {"%S", "platform/sim.Run:3\n"},
      {"%s", "sim.Run:3\n"},
      {"%M", "tunnel up\n"},
      {"", "\n"},
      {"plain text", "plain text\n"},
      {"%q and %", "%q and %\n"},
      {"100%%", "100%%\n"},
      {std::string(kFileLogFormat), "[2024/05/01 19:15:10 +0530] [WARN] (platform/sim.Run:3) tunnel up\n"},
      {std::string(kConsoleLogFormat), "[19:15:10 2024/05/01 XST] [WARN] (platform/sim.Run:3) tunnel up\n"},
      {std::string(kDefaultConsoleFormat), "19:15:10 WARN sim.Run:3 tunnel up\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatRecord(c.format, rec_), c.want) << c.format;
}

TEST_F(FormatRecordTest, MessageAndSourceAreNotInterpreted) {
  // Inserted text must not be scanned again for codes. The source has no slash, so its short and
  // full forms are the same.
  rec_.message = "%T %M 100%";
  rec_.source = "service.run";
  EXPECT_EQ(formatRecord("%s|%S|%M", rec_), "service.run|service.run|%T %M 100%\n");
}

TEST_F(FormatRecordTest, ALineFeedIsAddedEvenAfterOne) {
  rec_.message = "two\n";
  EXPECT_EQ(formatRecord("%M", rec_), "two\n\n");
}

TEST(FormatRecordZones, DateTimeAndZoneFollowTheLocalZone) {
  struct Case {
    const char* tz;
    std::chrono::system_clock::time_point at;
    const char* want;  // "%D %T %t %d %Z %z"
  };
  // The last case crosses midnight the other way: 20:30 plus 5:30 is 02:00 on 1 March, as 2009 has
  // no 29 February. The two EST5EDT cases differ in daylight saving time, -0400 in July and -0500
  // in December.
  const Case cases[] = {
      {"UTC0", utcTime(2024, 5, 1, 13, 45, 10), "2024/05/01 13:45:10 13:45 01/05/24 UTC +0000"},
      // West of UTC: the local date is still the previous day and year.
      {"YST3", utcTime(2024, 1, 1, 1, 2, 3), "2023/12/31 22:02:03 22:02 31/12/23 YST -0300"},
      {"EST5EDT,M3.2.0,M11.1.0", utcTime(2024, 7, 4, 12, 0, 0), "2024/07/04 08:00:00 08:00 04/07/24 EDT -0400"},
      {"EST5EDT,M3.2.0,M11.1.0", utcTime(2024, 12, 4, 12, 0, 0), "2024/12/04 07:00:00 07:00 04/12/24 EST -0500"},
      {"XST-05:30", utcTime(2009, 2, 28, 20, 30, 0), "2009/03/01 02:00:00 02:00 01/03/09 XST +0530"},
  };
  for (const auto& c : cases) {
    ScopedTimeZone tz(c.tz);
    Record rec{Level::Info, c.at, "m.f:1", ""};
    EXPECT_EQ(formatRecord("%D %T %t %d %Z %z", rec), std::string(c.want) + "\n") << c.tz;
  }
}

TEST(TimeTextCache, RecordsOfOneSecondShareTheTimeText) {
  ScopedTimeZone tz("UTC0");
  // The two records lie at the opposite ends of one second.
  Record first{Level::Info, utcTime(2024, 5, 1, 13, 45, 10, 1), "m.f:1", "a"};
  Record second{Level::Info, utcTime(2024, 5, 1, 13, 45, 10, 999), "m.f:2", "b"};
  EXPECT_EQ(formatRecord("%T %M", first), "13:45:10 a\n");
  EXPECT_EQ(formatRecord("%T %M", second), "13:45:10 b\n");

  auto a = detail::timeTexts(first.created);
  auto b = detail::timeTexts(second.created);
  // Compares pointers, since texts computed afresh would be equal as well.
  EXPECT_EQ(a.get(), b.get()) << "the second record must reuse the cached texts";
}

TEST(TimeTextCache, ANewSecondReplacesTheCachedTextsWithoutChangingThem) {
  ScopedTimeZone tz("UTC0");
  // This pointer is held while the cache moves on. Rewriting the cached object in place would turn
  // its text into 13:45:11.
  auto before = detail::timeTexts(utcTime(2024, 5, 1, 13, 45, 10, 500));
  auto after = detail::timeTexts(utcTime(2024, 5, 1, 13, 45, 11, 0));
  EXPECT_NE(before.get(), after.get());
  EXPECT_EQ(before->T, "13:45:10") << "a holder of the old texts still sees its second";
  EXPECT_EQ(after->T, "13:45:11");
  EXPECT_EQ(detail::timeTexts(utcTime(2024, 5, 1, 13, 45, 11, 700)).get(), after.get());
}

TEST(TimeTextCache, TimesBeforeASecondBoundaryBelongToTheEarlierSecond) {
  ScopedTimeZone tz("UTC0");
  // 1969-12-31T23:59:59.500: flooring, not truncation towards zero.
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(-500));
  EXPECT_EQ(detail::timeTexts(t)->T, "23:59:59");
  EXPECT_EQ(detail::timeTexts(t)->D, "1969/12/31");
}

}  // namespace
}  // namespace base::log

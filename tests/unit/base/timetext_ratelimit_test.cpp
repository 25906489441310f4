#include <gtest/gtest.h>

#include <cstdlib>

#include "base/ratelimit.h"
#include "base/timetext.h"

namespace {

using namespace std::chrono;

TEST(DurationText, GoStyle) {
  struct Case {
    nanoseconds d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},           {999ns, "999ns"},         {1500ns, "1.5µs"},       {1234567ns, "1.234567ms"},
      {250ms, "250ms"},      {1500ms, "1.5s"},         {60s, "1m0s"},           {150500ms, "2m30.5s"},
      {3723s, "1h2m3s"},     {-1500ms, "-1.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::durationText(c.d), c.text) << c.d.count();
}

TEST(TimeText, LocalLongFormAndZeroTime) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(base::timeText(system_clock::time_point{}), "0001-01-01 00:00:00 +0000 UTC");
  auto t = system_clock::time_point{seconds{1714571110}} + milliseconds{120};
  EXPECT_EQ(base::timeText(t), "2024-05-01 13:45:10.12 +0000 UTC");
  EXPECT_EQ(base::timeText(system_clock::time_point{seconds{1714571110}}), "2024-05-01 13:45:10 +0000 UTC");
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  EXPECT_EQ(base::timeText(system_clock::time_point{seconds{1714571110}}), "2024-05-01 15:45:10 +0200 CEST");
  ::unsetenv("TZ");
  ::tzset();
}

TEST(TokenBucket, OneTokenPerPeriodFullAtStart) {
  steady_clock::time_point now{};
  base::TokenBucket b(1.0 / 120, 1, [&] { return now; });
  EXPECT_TRUE(b.allow());
  EXPECT_FALSE(b.allow());
  now += 119s;
  EXPECT_FALSE(b.allow());
  now += 1s;
  EXPECT_TRUE(b.allow());
  // Room for one only: a long quiet period does not bank more.
  now += 3600s;
  EXPECT_TRUE(b.allow());
  EXPECT_FALSE(b.allow());
}

}  // namespace

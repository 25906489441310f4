/*
 * Checks the delay sequence of Backoff through its stateful next() and reset(), and the range
 * limits of nominal() and delay(), which take the attempt number as an argument.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "base/backoff.h"

namespace {

using namespace std::chrono_literals;
using base::Backoff;

TEST(Backoff, GrowsByItsFactorFromTheInitialDelayUpToTheCap) {
  struct Case {
    const char* name;
    Backoff b;
    std::vector<std::chrono::milliseconds> want;
  };
  const Case cases[] = {
      {"doubling, capped", Backoff(5ms, 2.0, 40ms), {5ms, 10ms, 20ms, 40ms, 40ms, 40ms}},
      {"a cap below the initial delay holds from the start", Backoff(50ms, 2.0, 20ms), {20ms, 20ms, 20ms}},
      {"one and a half, uncapped, rounded down", Backoff(2000ms, 1.5), {2000ms, 3000ms, 4500ms, 6750ms, 10125ms}},
      {"factor one: a constant pause", Backoff(7ms, 1.0), {7ms, 7ms, 7ms}},
  };
  // Taken by value, because next() and reset() change the Backoff while the table is const.
  for (auto c : cases) {
    std::vector<std::chrono::milliseconds> got;
    for (std::size_t i = 0; i < c.want.size(); ++i) got.push_back(c.b.next());
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(c.b.attempts(), static_cast<int>(c.want.size())) << c.name;
    c.b.reset();
    EXPECT_EQ(c.b.next(), c.want.front()) << c.name << ": reset starts over";
  }
}

TEST(Backoff, ALongOutageStaysFiniteAndNegativeAttemptsCountAsTheFirst) {
  const Backoff uncapped(1000ms, 2.0);
  EXPECT_TRUE(std::isfinite(uncapped.nominal(1'000'000)));
  // 2 to the power 1,000,000 is far beyond a double, so equality with attempt 64 shows that growth
  // stops at or before that attempt.
  EXPECT_EQ(uncapped.nominal(1'000'000), uncapped.nominal(64));
  EXPECT_EQ(uncapped.delay(-3), 1000ms);
  const Backoff capped(1ms, 10.0, 1h);
  EXPECT_EQ(capped.delay(1'000'000), std::chrono::milliseconds(1h));
}

}  // namespace

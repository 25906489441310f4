/*
 * Drives the cache with a hand-set clock to tell expiry on reading apart from removal by a sweep.
 */
#include <gtest/gtest.h>

#include "base/expiring_cache.h"

namespace base {
namespace {

TEST(ExpiringCache, ExpiresEntriesAndSweeps) {
  auto now = std::chrono::steady_clock::time_point{};
  ExpiringCache<int> c(std::chrono::seconds(300), std::chrono::seconds(600), [&] { return now; });
  c.Set("a", 1);
  now += std::chrono::seconds(299);
  EXPECT_EQ(c.Get("a"), 1);
  now += std::chrono::seconds(2);
  EXPECT_EQ(c.Get("a"), std::nullopt);
  EXPECT_EQ(c.SizeForTest(), 1u);  // expired, not yet swept
  now += std::chrono::seconds(600);
  // At 901 s a sweep is due, so this Set removes a and leaves b alone.
  c.Set("b", 2);
  EXPECT_EQ(c.SizeForTest(), 1u);
  EXPECT_EQ(c.Get("b"), 2);
}

}  // namespace
}  // namespace base

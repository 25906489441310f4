/*
 * Table and property checks for three small helpers: matching a host name against a domain,
 * replaceable random sources, and turning UUID text into bytes.
 */
#include <gtest/gtest.h>

#include <set>

#include "base/domain.h"
#include "base/random.h"
#include "base/uuid.h"

namespace {

TEST(NameUnderDomain, TheDomainItselfAndNamesBelowItButNoLookAlikes) {
  struct Case {
    const char* name;
    const char* domain;
    bool want;
  };
  // A match below a domain needs a dot at the boundary: badexample.com ends with the text
  // example.com but has a d before it. An empty domain matches nothing, not even an empty name.
  const Case cases[] = {
      {"example.com", "example.com", true},
      {"www.example.com", "example.com", true},
      {"a.b.example.com", "example.com", true},
      {"badexample.com", "example.com", false},
      {"example.com.evil", "example.com", false},
      {"com", "example.com", false},
      // A leading dot: the names below only.
      {"www.example.com", ".example.com", true},
      {"example.com", ".example.com", false},
      {"badexample.com", ".example.com", false},
      {".example.com", ".example.com", true},
      {"example.com", "", false},
      {"", "", false},
      {"", "example.com", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(base::nameUnderDomain(c.name, c.domain), c.want) << c.name << " in " << c.domain;
}

TEST(RandomSource, SystemDrawsStayInTheUnitIntervalAndVary) {
  auto r = base::systemRandom();
  std::set<double> seen;
  for (int i = 0; i < 1000; ++i) {
    const double d = r();
    ASSERT_GE(d, 0.0);
    ASSERT_LT(d, 1.0);
    seen.insert(d);
  }
  // Leaves room for some equal draws while still catching a source that is stuck or has few
  // values.
  EXPECT_GT(seen.size(), 900u);
  EXPECT_NE(base::systemBits(), base::systemBits());
}

TEST(RandomSource, AGivenSourceIsKeptAndNoneFallsBackToTheSystem) {
  auto fixed = base::orSystem([] { return 0.25; });
  EXPECT_EQ(fixed(), 0.25);
  auto fallback = base::orSystem(nullptr);
  ASSERT_TRUE(fallback);
  const double d = fallback();
  EXPECT_TRUE(d >= 0.0 && d < 1.0);
}

TEST(Uuid, TextToGuidLayoutBytes) {
  // The first three groups are stored in little-endian order, so 00112233 becomes 33 22 11 00 and
  // 4455 becomes 55 44; the last eight bytes keep the order of the text.
  const base::UuidBytes want = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                                0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  struct Case {
    const char* in;
    bool ok;
    const char* error;
  };
  // The third row shows that the four separator positions may hold other characters; the fourth is
  // one digit short and is refused.
  const Case cases[] = {
      {"00112233-4455-6677-8899-aabbccddeeff", true, ""},
      {"00112233-4455-6677-8899-AABBCCDDEEFF", true, ""},
      {"00112233x4455_6677 8899{aabbccddeeff", true, ""},
      {"00112233-4455-6677-8899-aabbccddeef", false, "invalid UUID"},
      {"", false, "invalid UUID"},
      {"0011223g-4455-6677-8899-aabbccddeeff", false, "encoding/hex: invalid byte: U+0067 'g'"},
  };
  for (const auto& c : cases) {
    auto r = base::UUIDv4StringToByteArray(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok)
      EXPECT_EQ(*r, want) << c.in;
    else
      EXPECT_EQ(r.error().text(), c.error) << c.in;
  }
}

}  // namespace

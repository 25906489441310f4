// MurmurHash3 and the Bloom filter reader against vectors made by an
// independent implementation (tools/bloom/make_vectors.js).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "bloom_fixture.h"
#include "service/routing/bloom.h"
#include "service/routing/murmur3.h"

namespace {

using service::BloomFilter;

using bloomtest::fixture;

// Takes two digits at a time, so "0aff" gives the bytes 0A and FF; an odd last digit is dropped.
std::string fromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Big-endian: the lowest byte goes last, so 258 becomes six zero bytes followed by 01 02.
std::string be64(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<char>(v & 0xff);
  return out;
}

// Builds the serialised form by hand: three 8-byte header fields, then the bit set in 8-byte
// words. The header fields are not checked against the words, which lets tests describe filters
// that contradict themselves.
std::string filterBytes(uint64_t m, uint64_t k, uint64_t length, const std::vector<uint64_t>& words) {
  std::string out = be64(m) + be64(k) + be64(length);
  for (auto w : words) out += be64(w);
  return out;
}

TEST(Murmur3, MatchesTheIndependentImplementation) {
  auto vectors = fixture().at("murmur3_x64_128");
  // Without a minimum size, an empty vector list would let the loop pass without testing anything.
  ASSERT_GT(vectors.size(), 40u);
  for (const auto& v : vectors) {
    auto h = service::murmur3x64_128(fromHex(v.at("input_hex").get<std::string>()));
    // Padding to 16 digits matches the fixture's text form, where leading zeros count.
    EXPECT_EQ(fmt::format("{:016x}", h[0]), v.at("h1").get<std::string>()) << v.at("input_hex");
    EXPECT_EQ(fmt::format("{:016x}", h[1]), v.at("h2").get<std::string>()) << v.at("input_hex");
  }
}

TEST(BloomFilter, AnswersAsTheFilterThatBuiltIt) {
  for (const char* which : {"bloom", "bloom_keys"}) {
    auto spec = fixture().at(which);
    auto f = bloomtest::filter(which);
    ASSERT_TRUE(f) << which;
    EXPECT_EQ(f->m(), spec.at("m").get<uint64_t>());
    for (const auto& p : spec.at("probes"))
      EXPECT_EQ(f->Test(p.at("text").get<std::string>()), p.at("member").get<bool>()) << which << " " << p.at("text");
  }
}

// The word count is the bit length divided by 64, rounded up: 129 bits need 3 words, or 24 bytes,
// but two words supply 16. For UINT64_MAX the answer is 2^58 words; adding 63 before dividing
// would wrap round to 62 and give 0 words. The torn word leaves 8 + 3 = 11 bytes, which must not
// be rounded down to one valid word.
TEST(BloomFilter, RefusesHeadersThatDescribeNoUsableFilter) {
  struct Case {
    const char* what;
    std::string data;
    std::string error;
  } cases[] = {
      {"shorter than the header", std::string(16, '\0'), "bloom filter is 16 bytes long, its header alone takes 24"},
      {"no bits", filterBytes(0, 3, 64, {1}), "bloom filter has no bits (m = 0)"},
      {"no hash functions", filterBytes(64, 0, 64, {1}), "bloom filter has no hash functions (k = 0)"},
      {"too many hash functions", filterBytes(64, 1u << 20, 64, {1}),
       "bloom filter asks for 1048576 hash functions, at most 256 are accepted"},
      {"length beyond the words", filterBytes(128, 3, 129, {1, 2}),
       "bloom filter bit set of 129 bits needs 3 words, the data holds 16 bytes after the header"},
      {"words beyond the length", filterBytes(128, 3, 64, {1, 2}),
       "bloom filter bit set of 64 bits needs 1 words, the data holds 16 bytes after the header"},
      {"a length whose word count would overflow", filterBytes(64, 3, UINT64_MAX, {1}),
       "bloom filter bit set of 18446744073709551615 bits needs 288230376151711744 words, the data holds 8 bytes "
       "after the header"},
      {"a torn word", filterBytes(64, 3, 64, {1}) + "abc",
       "bloom filter bit set of 64 bits needs 1 words, the data holds 11 bytes after the header"},
  };
  for (const auto& c : cases) {
    auto f = BloomFilter::read(c.data);
    ASSERT_FALSE(f) << c.what;
    EXPECT_EQ(f.error().text(), c.error) << c.what;
  }
}

// Positions at or beyond the bit set's length are "not set", whatever m says.
TEST(BloomFilter, BitsBeyondTheBitSetAreNotSet) {
  // All 64 stored bits are set, but m spreads the probes over 1048576 positions, so one probe hits
  // the stored part about once in 16384 tries. Members among 200 names should therefore be next to
  // none, while reading past the words could give any answer.
  auto full = BloomFilter::read(filterBytes(1 << 20, 2, 64, {~0ULL}));
  ASSERT_TRUE(full);
  int members = 0;
  for (int i = 0; i < 200; ++i) members += (*full)->Test("name" + std::to_string(i) + ".example");
  // Both probes must land in the first 64 of 2^20 bits.
  EXPECT_LT(members, 3);
  // With m equal to the stored length every position falls on a set bit, so any name is a member.
  // This shows that the low count above comes from the length and not from the data.
  auto small = BloomFilter::read(filterBytes(64, 2, 64, {~0ULL}));
  ASSERT_TRUE(small);
  EXPECT_TRUE((*small)->Test("anything.example"));
}

}  // namespace

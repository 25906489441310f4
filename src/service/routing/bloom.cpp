/*
 * Decodes a serialised Bloom filter and answers membership queries on it. read checks the header
 * against the data before it allocates the word vector, and the queries rely on those checks: Test
 * divides by m, so it must not be zero, and bit trusts length_ when it indexes words_. The
 * constructor checks nothing itself, so a direct caller has to keep the same rules.
 */
#include "service/routing/bloom.h"

#include <array>
#include <string>

#include "service/routing/murmur3.h"

namespace service {
namespace {

constexpr size_t kHeaderSize = 24;

// Works byte by byte, so host byte order and alignment do not matter: six zero bytes, then 01 02,
// give 0x0102 = 258.
uint64_t loadBE(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

BloomFilter::BloomFilter(uint64_t m, uint64_t k, uint64_t length, std::vector<uint64_t> words)
    : m_(m), k_(k), length_(length), words_(std::move(words)) {}

base::Result<std::shared_ptr<const BloomFilter>> BloomFilter::read(std::string_view data) {
  if (data.size() < kHeaderSize)
    return base::fail(fmt::format("bloom filter is {} bytes long, its header alone takes {}", data.size(), kHeaderSize));
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  uint64_t m = loadBE(p), k = loadBE(p + 8), length = loadBE(p + 16);
  if (m == 0) return base::fail("bloom filter has no bits (m = 0)");
  if (k == 0) return base::fail("bloom filter has no hash functions (k = 0)");
  if (k > kMaxHashFunctions)
    return base::fail(fmt::format("bloom filter asks for {} hash functions, at most {} are accepted", k,
                                  kMaxHashFunctions));
  // Division first: a length near 2^64 must not wrap into a small word count.
  uint64_t words = length / 64 + (length % 64 != 0 ? 1 : 0);
  // The header check above keeps the subtraction from wrapping. Requiring words == present also
  // bounds the allocation below by the input size: a length of 65 needs 2 words, so exactly 16
  // bytes must follow the header.
  uint64_t present = (data.size() - kHeaderSize) / 8;
  if ((data.size() - kHeaderSize) % 8 != 0 || words != present)
    return base::fail(fmt::format("bloom filter bit set of {} bits needs {} words, the data holds {} bytes after the "
                                  "header",
                                  length, words, data.size() - kHeaderSize));
  std::vector<uint64_t> w(words);
  for (uint64_t i = 0; i < words; ++i) w[i] = loadBE(p + kHeaderSize + i * 8);
  return std::make_shared<const BloomFilter>(m, k, length, std::move(w));
}

// read does not compare m with the length, so a position below m can lie past the bit set; it
// counts as unset.
bool BloomFilter::bit(uint64_t i) const {
  if (i >= length_) return false;
  return (words_[i / 64] >> (i % 64)) & 1;
}

bool BloomFilter::Test(std::string_view text) const {
  std::array<uint64_t, 4> h{};
  auto first = murmur3x64_128(text);
  std::string withOne(text);
  withOne.push_back('\x01');
  auto second = murmur3x64_128(withOne);
  h = {first[0], first[1], second[0], second[1]};
  for (uint64_t i = 0; i < k_; ++i) {
    // For i = 0 to 3 the sums are h[0], h[1] + h[3], h[0] + 2*h[3] and h[1] + 3*h[2]; the choice
    // of words then repeats every four steps. They wrap modulo 2^64 before % m_, and the writer of
    // the filter must have used the same positions.
    uint64_t pos = (h[i % 2] + i * h[2 + ((i + (i % 2)) % 4) / 2]) % m_;
    if (!bit(pos)) return false;
  }
  return true;
}

}  // namespace service

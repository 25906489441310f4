#pragma once
// The app-discovery Bloom filter as the desktop application serialises it:
// m, k and the bit-set length as big-endian 64-bit numbers, then the bit
// set's 64-bit words (big-endian, lowest word first). Membership hashes with
// MurmurHash3 x64-128 the way the application's filter library does.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace service {

class BloomFilter {
 public:
  // The most hash functions a filter may ask for: each membership test
  // costs k bit probes, and the input comes from outside.
  static constexpr uint64_t kMaxHashFunctions = 256;

  // Reads a serialised filter; refuses a header that cannot describe a
  // usable filter and a bit set whose size does not match its length.
  static base::Result<std::shared_ptr<const BloomFilter>> read(std::string_view data);
  BloomFilter(uint64_t m, uint64_t k, uint64_t length, std::vector<uint64_t> words);

  bool Test(std::string_view text) const;
  uint64_t m() const { return m_; }
  uint64_t k() const { return k_; }

 private:
  bool bit(uint64_t i) const;
  uint64_t m_, k_, length_;
  std::vector<uint64_t> words_;
};

}  // namespace service

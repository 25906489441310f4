// The app-discovery Bloom filter as a local client posts it: any bytes. The
// reader must accept exactly the well-formed filters (a 24-byte header of
// m, k and the bit-set length, then as many 64-bit words as the length
// needs) and refuse the rest with a reason; a filter it accepts must answer
// membership without reading past its bits.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "service/routing/bloom.h"

#include "fuzz/fuzz_check.h"

namespace {

uint64_t be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// The wire format's rule, written out independently of the reader.
bool wellFormed(const uint8_t* data, size_t size) {
  if (size < 24) return false;
  const uint64_t m = be64(data), k = be64(data + 8), length = be64(data + 16);
  if (m == 0 || k == 0 || k > service::BloomFilter::kMaxHashFunctions) return false;
  const size_t body = size - 24;
  if (body % 8 != 0) return false;
  // Words needed for `length` bits, without overflow.
  const uint64_t words = length / 64 + (length % 64 ? 1 : 0);
  return words == body / 8;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto bf = service::BloomFilter::read(in);
  check(bf.has_value() == wellFormed(data, size));
  if (!bf) {
    check(!bf.error().text().empty());
    return 0;
  }
  const auto& f = **bf;
  check(f.m() == be64(data) && f.k() == be64(data + 8));

  // Bits all clear: nothing is a member. Bits all set over at least m
  // positions: everything is.
  bool allClear = true, allSet = true;
  for (size_t i = 24; i < size; ++i) {
    allClear = allClear && data[i] == 0;
    allSet = allSet && data[i] == 0xff;
  }
  const uint64_t length = be64(data + 16);
  const std::string tail(in.substr(size > 24 + 32 ? size - 32 : 24));
  for (const std::string& name : {std::string("example.org"), std::string(), tail}) {
    const bool member = f.Test(name);
    if (allClear) check(!member);
    if (allSet && length >= f.m() && size > 24) check(member);
  }
  return 0;
}

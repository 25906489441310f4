#pragma once
// The random source of jitter: uniform doubles in [0, 1). Settings carry
// one so that tests fix the draws; code that is given none uses
// systemRandom().

#include <cstdint>
#include <functional>

namespace base {

using RandomSource = std::function<double()>;

// Draws from an engine seeded by the system, one per thread.
double systemUniform();
RandomSource systemRandom();
// 64 bits from the same engine (identifiers, tokens that need no secrecy).
std::uint64_t systemBits();

// `source` when it is set, otherwise systemRandom().
inline RandomSource orSystem(RandomSource source) { return source ? std::move(source) : systemRandom(); }

}  // namespace base

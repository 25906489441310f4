/*
 * Keeps one Mersenne Twister per thread, seeded at that thread's first draw, so drawing doubles or
 * raw bits needs no lock.
 */
#include "base/random.h"

#include <random>

namespace base {

namespace {

std::mt19937_64& engine() {
  thread_local std::mt19937_64 e{std::random_device{}()};
  return e;
}

}  // namespace

double systemUniform() { return std::uniform_real_distribution<double>(0.0, 1.0)(engine()); }

RandomSource systemRandom() { return &systemUniform; }

std::uint64_t systemBits() { return engine()(); }

}  // namespace base

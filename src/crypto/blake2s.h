/*
 * Declares a streaming hasher: construct it, pass data to update() in pieces, then call finish()
 * once.
 */
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace crypto {

// Incremental unkeyed BLAKE2s-256.
class Blake2s256 {
 public:
  Blake2s256();
  ~Blake2s256();
  Blake2s256(const Blake2s256&) = delete;
  Blake2s256& operator=(const Blake2s256&) = delete;
  void update(std::string_view bytes);
  base::Result<std::array<uint8_t, 32>> finish();

 private:
  struct Impl;
  // Owned and deleted by the destructor, hence no copying.
  Impl* impl_;
};

}  // namespace crypto

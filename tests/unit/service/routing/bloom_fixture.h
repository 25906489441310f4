/*
 * Loads the shared Bloom filter fixture for the routing tests: the JSON is read from the source
 * tree, a named filter's base64 data is decoded, and BloomFilter::read turns it into a filter.
 */
#pragma once
// The vectors tools/bloom/make_vectors.js made with an independent
// MurmurHash3 implementation.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "crypto/base64.h"
#include "service/routing/bloom.h"

namespace bloomtest {

// A missing or invalid file marks the test as failed and yields an empty object, so the cause is
// reported first.
inline base::json::Json fixture() {
  auto text = base::readFile(std::string(CORVEL_SOURCE_DIR) + "/tests/unit/service/routing/fixtures/murmur3_bloom.json");
  EXPECT_TRUE(text) << (text ? "" : text.error().text());
  auto j = base::json::parse(text ? *text : "{}");
  EXPECT_TRUE(j);
  return j ? *j : base::json::Json::object();
}

// The serialised filter named `which` ("bloom", "bloom_keys").
inline std::string filterData(const std::string& which) {
  auto data = crypto::base64Decode(fixture().at(which).at("data_base64").get<std::string>());
  EXPECT_TRUE(data);
  return data ? *data : std::string();
}

// Returns null after a failed read, so callers must check before use.
inline std::shared_ptr<const service::BloomFilter> filter(const std::string& which) {
  auto f = service::BloomFilter::read(filterData(which));
  EXPECT_TRUE(f) << (f ? "" : f.error().text());
  return f ? *f : nullptr;
}

}  // namespace bloomtest

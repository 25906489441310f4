/*
 * Tests the file that records excluded routes, one per line, so that they can be removed later.
 * Init opens it for appending, Append adds lines, Close removes it, and Delete hands each recorded
 * line to a callback before removing the file. Append needs a preceding Init, whereas Delete works
 * from the file alone.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "service/routing/exc_route_store.h"
#include "support/tempdir.h"

namespace {

using service::excRouteStore;
using Strings = std::vector<std::string>;

class ExcRouteStoreTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  std::string path = (dir.path() / "excroute").string();
  excRouteStore store{path};

  // The marker keeps a missing file distinct from an empty one, which would otherwise compare
  // equal.
  std::string content() {
    auto t = base::readFile(path);
    return t ? *t : "<missing>";
  }
};

TEST_F(ExcRouteStoreTest, AppendWithoutInitFailsAndCreatesNoFile) {
  auto r = store.Append({"192.0.2.1/32"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "exclude route file writer is not initialised, ips:[192.0.2.1/32]");
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(ExcRouteStoreTest, LinesAreAppendedAndNeverTruncated) {
  base::writeFileAtomic(path, "198.51.100.0/24\n", 0644);  // left by an earlier run
  ASSERT_TRUE(store.Init());
  ASSERT_TRUE(store.Append({"192.0.2.1/32", "192.0.2.2/32"}));
  ASSERT_TRUE(store.Append({"192.0.2.3/32"}));
  EXPECT_EQ(content(), "198.51.100.0/24\n192.0.2.1/32\n192.0.2.2/32\n192.0.2.3/32\n");
  store.Close();
  EXPECT_FALSE(std::filesystem::exists(path));
  // Close ends the writer as well as the file, so a later Append fails just as it does before
  // Init.
  EXPECT_FALSE(store.Append({"192.0.2.4/32"}));
}

TEST_F(ExcRouteStoreTest, ABatchLargerThanTheWriterIsWrittenWhole) {
  ASSERT_TRUE(store.Init());
  Strings many;
  std::string want;
  for (int i = 0; i < 1000; ++i) {
    many.push_back(fmt::format("10.{}.{}.1/32", i / 256, i % 256));
    want += many.back() + "\n";
  }
  ASSERT_TRUE(store.Append(many));
  // The file is read while the store is still open, so Append must have flushed the whole batch
  // before it returned.
  EXPECT_EQ(content(), want);
}

TEST_F(ExcRouteStoreTest, DeleteReplaysEveryLineAndRemovesTheFileEvenAfterAFailure) {
  // The leading space, the carriage return and the blank line must not reach the callback, which
  // expects a bare destination. Init is not called, as after a restart that finds an old file.
  base::writeFileAtomic(path, " 192.0.2.1/32\r\n\n192.0.2.2/32\n", 0644);
  Strings seen;
  auto r = store.Delete([&](const std::string& dest) -> base::Status {
    seen.push_back(dest);
    if (dest == "192.0.2.1/32") return base::fail("The route deletion failed: Element not found.");
    return {};
  });
  // The second route is still tried after the first has failed; stopping early would leave it in
  // place with its record deleted.
  EXPECT_EQ(seen, (Strings{"192.0.2.1/32", "192.0.2.2/32"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "The route deletion failed: Element not found.");
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(ExcRouteStoreTest, DeleteWithoutAFileIsNotFound) {
  int calls = 0;
  auto r = store.Delete([&](const std::string&) -> base::Status {
    ++calls;
    return {};
  });
  ASSERT_FALSE(r);
  // A missing file has its own kind of error, so callers can tell "nothing recorded" from a failed
  // deletion.
  EXPECT_TRUE(base::isNotExist(r.error()));
  EXPECT_EQ(calls, 0);
}

TEST_F(ExcRouteStoreTest, ASecondInitClosesAndRemovesTheFirstFile) {
  ASSERT_TRUE(store.Init());
  ASSERT_TRUE(store.Append({"192.0.2.1/32"}));
  ASSERT_TRUE(store.Init());
  ASSERT_TRUE(store.Append({"192.0.2.2/32"}));
  EXPECT_EQ(content(), "192.0.2.2/32\n");
}

}  // namespace

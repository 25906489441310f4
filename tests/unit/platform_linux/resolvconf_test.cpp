// Taking over the namespace's resolv.conf and giving it back exactly.

#include <gtest/gtest.h>

#include <fstream>

#include "platform/linux/resolvconf.h"
#include "support/subprocess.h"
#include "support/tempdir.h"

namespace {

using namespace platform;
using namespace platform::linux_;

// The comment and options lines matter for the restore tests: a file rebuilt from the parsed
// servers alone would fail the byte comparison.
const std::string kOriginal =
    "# from the network's DHCP server\nsearch example.net\nnameserver 192.0.2.53\nnameserver 198.51.100.53\n"
    "options edns0 trust-ad\n";

class ResolvConfTest : public ::testing::Test {
 protected:
  // The temporary stream closes at the end of the statement, so the text is on disk before a test
  // calls take().
  void SetUp() override { std::ofstream(file_) << kOriginal; }
  std::string text() const { return testsupport::readFile(file_); }

  // Members are built in this order: the folder, then the paths inside it, then conf_, which takes
  // both paths.
  testsupport::TempDir dir_;
  std::string file_ = (dir_.path() / "resolv.conf").string();
  std::string kept_ = (dir_.path() / "resolv.conf.original").string();
  ResolvConf conf_{file_, kept_};
};

TEST_F(ResolvConfTest, TakeOverListsExactlyTheGivenServers) {
  ASSERT_TRUE(conf_.take({"127.0.0.5"}, {"corp.example"}));
  EXPECT_TRUE(conf_.taken());
  EXPECT_EQ(conf_.servers().value(), std::vector<IPv4>{*IPv4::parse("127.0.0.5")});
  EXPECT_NE(text().find("search corp.example\n"), std::string::npos) << text();
  // These are the two servers of kOriginal, although the file itself now names 127.0.0.5.
  EXPECT_EQ(conf_.originalServers().value(),
            (std::vector<IPv4>{*IPv4::parse("192.0.2.53"), *IPv4::parse("198.51.100.53")}));
}

TEST_F(ResolvConfTest, RestoreGivesBackTheFirstOriginalByteForByte) {
  ASSERT_TRUE(conf_.take({"127.0.0.5"}, {}));
  ASSERT_TRUE(conf_.take({"10.0.0.53", "10.0.0.54"}, {}));  // a second take keeps the first original
  ASSERT_TRUE(conf_.restore());
  EXPECT_EQ(text(), kOriginal);
  EXPECT_FALSE(conf_.taken());
  ASSERT_TRUE(conf_.restore()) << "nothing kept: nothing to do";
  EXPECT_EQ(text(), kOriginal);
}

TEST_F(ResolvConfTest, ALaterRunRestoresWhatAKilledOneTookOver) {
  ASSERT_TRUE(conf_.take({"127.0.0.5"}, {}));
  // It shares nothing with conf_ but the two paths, so taken() has to find its answer on disk.
  ResolvConf later(file_, kept_);
  EXPECT_TRUE(later.taken());
  ASSERT_TRUE(later.restore());
  EXPECT_EQ(text(), kOriginal);
}

TEST_F(ResolvConfTest, ARefusedServerChangesNothing) {
  EXPECT_FALSE(conf_.take({"not-an-address"}, {}));
  // The original is kept before anything is written; the file is untouched.
  EXPECT_EQ(text(), kOriginal);
  // restore() must succeed after a refused take too, and leave the same bytes.
  ASSERT_TRUE(conf_.restore());
  EXPECT_EQ(text(), kOriginal);
}

TEST(NameServersIn, ReadsIPv4NameServerLinesOnly) {
  auto got = nameServersIn("nameserver 10.0.0.1\n# nameserver 10.0.0.9\nnameserver ::1\nsearch a\nnameserver  10.0.0.2\n");
  EXPECT_EQ(got, (std::vector<IPv4>{*IPv4::parse("10.0.0.1"), *IPv4::parse("10.0.0.2")}));
}

}  // namespace

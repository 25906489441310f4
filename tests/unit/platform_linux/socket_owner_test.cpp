// Who owns the client side of a loopback connection: rows of the kernel's
// TCP tables, and live connections of this user, of another user, and of a
// socket its process has let go of.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/linux/socket_owner.h"
#include "support/requirements.h"

namespace {

using platform::TcpEndpoint;
using platform::linux_::ProcSocketOwners;
using platform::linux_::tcpTableOwner;

// Rows as the kernel prints them: 127.0.0.1 is 0100007F, ports in hex;
// tcp6 words are printed the same way (::1, ::ffff:127.0.0.1).
const std::string kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1001 1 0 100 0 0 10 0\n"
    "   1: 0100007F:1F90 0100007F:D2B4 01 00000000:00000000 00:00000000 00000000     0        0 1002 1 0 20 4 30 10 "
    "-1\n"
    "   2: 0100007F:D2B4 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 1003 1 0 20 4 30 10 "
    "-1\n"
    "   3: 0100007F:D2B5 0100007F:1F90 06 00000000:00000000 03:00000E4C 00000000     0        0 0 3 0\n"
    "   4: 0100007F:D2B6 0100007F:1F90 05 00000000:00000000 00:00000000 00000000     0        0 0 1 0 20 4 30 10 -1\n"
    "   5: 0A00020F:D2B7 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1001        0 1004 1 0 20 4 30 10 "
    "-1\n"
    "   6: garbage\n";
// Each 32-bit word is printed as a little-endian number, so the last word of ::1 reads 01000000
// and the FFFF of a mapped address shows up as FFFF0000. C350 is port 50000, C351 is 50001 and
// 1F90 is 8080.
const std::string kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:C350 00000000000000000000000001000000:1F90 01 00000000:00000000 "
    "00:00000000 00000000  2000        0 2001 1 0 20 4 30 10 -1\n"
    "   1: 0000000000000000FFFF00000100007F:C351 0000000000000000FFFF00000100007F:1F90 01 00000000:00000000 "
    "00:00000000 00000000  3000        0 2002 1 0 20 4 30 10 -1\n";

struct Row {
  const char* name;
  const std::string* table;
  // Both ends as seen from the socket whose owner is wanted: sockLocal is compared with the
  // local_address column, sockRemote with rem_address.
  TcpEndpoint sockLocal, sockRemote;
  std::string owner;  // empty: an error
  std::string error;  // part of the error text
};
class TcpTableOwner : public ::testing::TestWithParam<Row> {};

TEST_P(TcpTableOwner, Row) {
  const Row& r = GetParam();
  auto got = tcpTableOwner(*r.table, r.sockLocal, r.sockRemote);
  if (r.owner.empty()) {
    // The streamed *got is evaluated only when the assertion fails, which is when there is a value
    // to print.
    ASSERT_FALSE(got) << *got;
    EXPECT_NE(got.error().text().find(r.error), std::string::npos) << got.error().text();
  } else {
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, r.owner);
  }
}

// Both ends must match a row: 8081 instead of 8080 finds nothing. 0A00020F is read byte by byte
// from the right, 0F 02 00 0A, giving 15.2.0.10. The two ownerless rows show uid 0 with inode 0,
// which must not be taken for root; the ServerSide row also has uid 0, but with inode 1002, and
// its answer is "0".
INSTANTIATE_TEST_SUITE_P(
    Table, TcpTableOwner,
    ::testing::Values(
        Row{"ClientSide", &kTcp, {"127.0.0.1", 0xD2B4}, {"127.0.0.1", 8080}, "1000", ""},
        // The server's own socket of the same connection is the other row.
        Row{"ServerSide", &kTcp, {"127.0.0.1", 8080}, {"127.0.0.1", 0xD2B4}, "0", ""},
        Row{"TimeWaitHasNoOwner", &kTcp, {"127.0.0.1", 0xD2B5}, {"127.0.0.1", 8080}, "", "has no owner"},
        Row{"OrphanHasNoOwner", &kTcp, {"127.0.0.1", 0xD2B6}, {"127.0.0.1", 8080}, "", "has no owner"},
        Row{"OtherAddress", &kTcp, {"15.2.0.10", 0xD2B7}, {"127.0.0.1", 8080}, "1001", ""},
        Row{"PortMismatch", &kTcp, {"127.0.0.1", 0xD2B4}, {"127.0.0.1", 8081}, "", "no socket"},
        Row{"AddressMismatch", &kTcp, {"127.0.0.2", 0xD2B4}, {"127.0.0.1", 8080}, "", "no socket"},
        Row{"Ipv6Loopback", &kTcp6, {"::1", 50000}, {"::1", 8080}, "2000", ""},
        Row{"MappedIpv4", &kTcp6, {"127.0.0.1", 50001}, {"127.0.0.1", 8080}, "3000", ""},
        Row{"MappedIpv4Spelled", &kTcp6, {"::ffff:127.0.0.1", 50001}, {"::ffff:127.0.0.1", 8080}, "3000", ""},
        Row{"NotAnAddress", &kTcp, {"localhost", 0xD2B4}, {"127.0.0.1", 8080}, "", "not a numeric address"}),
    [](const auto& i) { return std::string(i.param.name); });

// A loopback listener and connections to it; the owner asked of the
// kernel (true) or read from its tables in /proc/net (false).
class LiveOwner : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener_, 0);
    // The port stays 0, so the kernel picks a free one at bind; getsockname below reads it back
    // for connectTo().
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The backlog lets the kernel finish a handshake before accept is called. The tests that
    // connect and then accept on one thread depend on this.
    ASSERT_EQ(::listen(listener_, 8), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
  }
  // TearDown runs even when an assertion in SetUp failed, so listener_ may still be -1.
  void TearDown() override {
    if (listener_ >= 0) ::close(listener_);
  }
  // Returns a connected socket that the caller must close, or -1. It makes no test assertions, so
  // the forked child can call it as well.
  static int connectTo(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // Accepts one connection and asks who owns its client side.
  base::Result<std::string> acceptAndAsk(int* acceptedFd = nullptr) {
    sockaddr_in peer{}, self{};
    socklen_t plen = sizeof peer, slen = sizeof self;
    // This blocks until a client is there, so callers connect first.
    int fd = ::accept(listener_, reinterpret_cast<sockaddr*>(&peer), &plen);
    if (fd < 0) return base::fail("accept failed");
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &slen);
    char pa[INET_ADDRSTRLEN], sa[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &peer.sin_addr, pa, sizeof pa);
    ::inet_ntop(AF_INET, &self.sin_addr, sa, sizeof sa);
    // The parameter picks the way of asking: true takes the default constructor, false names the
    // folder of the tables.
    auto owners = GetParam() ? ProcSocketOwners() : ProcSocketOwners("/proc/net");
    // Our own end goes first and the client's second; the answer is the user at the second. In the
    // tables that is the row with the client's address as its local one, the reverse of what this
    // socket sees.
    auto owner = owners.peerUser({sa, ntohs(self.sin_port)}, {pa, ntohs(peer.sin_port)});
    // The accepted socket is closed or handed to the caller only after the lookup, as closing it
    // would change the state of the connection being asked about.
    if (acceptedFd)
      *acceptedFd = fd;
    else
      ::close(fd);
    return owner;
  }
  int listener_ = -1;
  uint16_t port_ = 0;
};

TEST_P(LiveOwner, OwnConnectionBelongsToThisUser) {
  int c = connectTo(port_);
  ASSERT_GE(c, 0);
  auto owner = acceptAndAsk();
  ::close(c);
  ASSERT_TRUE(owner) << owner.error().text();
  // The effective uid is what counts, as a decimal string, the same form the table rows give.
  EXPECT_EQ(*owner, std::to_string(::geteuid()));
  EXPECT_EQ(*ProcSocketOwners().currentUser(), std::to_string(::geteuid()));
}

TEST_P(LiveOwner, ASocketLetGoOfHasNoOwner) {
  int c = connectTo(port_);
  ASSERT_GE(c, 0);
  // Closed before the server looks: the kernel keeps the half-closed socket
  // without a process (and shows uid 0 for it).
  ::close(c);
  auto owner = acceptAndAsk();
  EXPECT_FALSE(owner) << *owner;
}

TEST_P(LiveOwner, AnotherUsersConnectionNamesThatUser) {
  if (!testsupport::isRoot()) SKIP_UNPROVIDED("needs root to connect as user nobody (65534)");
  // go carries one byte from the child once it has tried to connect; done carries one back when
  // the parent has asked. Without the second, the child could exit and leave a socket with no
  // owner.
  int go[2], done[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first: after setuid the process is no longer root and may not change its
    // group. _exit ends the child without running the exit handlers or flushing the output buffers
    // copied from the test process.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int c = connectTo(port_);
    char b = c >= 0 ? 'c' : 'x';
    (void)!::write(go[1], &b, 1);
    // Holds the socket until the parent has looked.
    (void)!::read(done[0], &b, 1);
    ::_exit(c >= 0 ? 0 : 3);
  }
  char b = 0;
  ASSERT_EQ(::read(go[0], &b, 1), 1);
  ASSERT_EQ(b, 'c');
  auto owner = acceptAndAsk();
  (void)!::write(done[1], "x", 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  for (int fd : {go[0], go[1], done[0], done[1]}) ::close(fd);
  // Status 0 means that the child changed its ids and connected; 3 stands for a failed connect.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(owner) << owner.error().text();
  EXPECT_EQ(*owner, "65534");
}

INSTANTIATE_TEST_SUITE_P(Ways, LiveOwner, ::testing::Bool(),
                         [](const auto& i) { return std::string(i.param ? "Kernel" : "Tables"); });

TEST(ProcSocketOwnersFiles, MissingTablesAreAnError) {
  // The error has to name the table file inside the given folder, not just the folder.
  ProcSocketOwners owners("/nonexistent-proc-net");
  auto owner = owners.peerUser({"127.0.0.1", 1}, {"127.0.0.1", 2});
  ASSERT_FALSE(owner);
  EXPECT_NE(owner.error().text().find("cannot read /nonexistent-proc-net/tcp"), std::string::npos)
      << owner.error().text();
}

}  // namespace

// Dials on a runtime with a name lookup of its own resolve through it, on
// the blocking pool, and never through the system's resolver.
#include <gtest/gtest.h>

#include <atomic>

#include "net/asio.h"
#include "net/name_lookup.h"
#include "net/runtime.h"
#include "net/stream.h"

namespace net {
namespace {

using namespace std::chrono_literals;

TEST(NameLookup, DialsResolveThroughTheInstalledLookupOnly) {
  auto rt = std::make_shared<Runtime>();
  asio::ip::tcp::acceptor listener(rt->context(), {asio::ip::make_address("127.0.0.1"), 0});
  const std::string port = std::to_string(listener.local_endpoint().port());
  std::atomic<int> asked{0};
  std::atomic<bool> onPool{false};
  setNameLookup(*rt, [&](const std::string& host) -> base::Result<std::vector<std::string>> {
    ++asked;
    onPool = rt->blocking().onOwnThread();
    if (host == "tier.sim.test") return std::vector<std::string>{"127.0.0.1"};
    // "localhost" too: the system's resolver would know it.
    return base::fail("no such host");
  });
  struct Case {
    const char* host;
    bool connects;
  } cases[] = {{"tier.sim.test", true}, {"localhost", false}};
  for (const auto& c : cases) {
    auto fut = asio::co_spawn(
        rt->context(),
        [&]() -> asio::awaitable<bool> {
          error_code ec;
          auto s = co_await dialTcp(c.host, port, 5s, 0s, ec);
          co_return s != nullptr && !ec;
        },
        asio::use_future);
    EXPECT_EQ(fut.get(), c.connects) << c.host;
  }
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(onPool) << "a blocking lookup must not run on an I/O thread";
  listener.close();
  rt->stop();
}

}  // namespace
}  // namespace net

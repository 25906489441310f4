// Runs a DnsProxy that forwards every query to fixed upstream name servers,
// for load tests (bench/dns_proxy.sh). Ends on SIGINT or SIGTERM.
//
//   dnsproxy_bench --listen 127.0.0.1:5300 --upstream 127.0.0.1:5301 [--log] [--io-threads N] [--post-handler]
//
// --post-handler sets a post handler that reads each answer's addresses, as
// the service's does (its calls run on worker threads before the reply).
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "dns/proxy.h"

namespace {

class AllowIpv6 : public dns::Ipv6Service {
 public:
  bool IsEnabled(const std::string&) override { return true; }
};

class CountingPost : public dns::PostDnsHandler {
 public:
  void PostDnsResolveHandler(const dns::Message& answer) override {
    for (const auto& rr : answer.answer)
      if (rr.as<dns::A>()) addresses_.fetch_add(1, std::memory_order_relaxed);
  }

 private:
  std::atomic<uint64_t> addresses_{0};
};

int usage() {
  std::fprintf(stderr,
               "usage: dnsproxy_bench --listen HOST:PORT --upstream HOST:PORT [--upstream ...] [--log] "
               "[--io-threads N] [--post-handler]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen;
  std::vector<std::string> upstreams;
  bool withLog = false, withPost = false;
  int ioThreads = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--listen" && i + 1 < argc) listen = argv[++i];
    else if (a == "--upstream" && i + 1 < argc) upstreams.push_back(argv[++i]);
    else if (a == "--log") withLog = true;
    else if (a == "--post-handler") withPost = true;
    else if (a == "--io-threads" && i + 1 < argc) ioThreads = std::atoi(argv[++i]);
    else return usage();
  }
  if (listen.empty() || upstreams.empty()) return usage();

  // Signals are taken by sigwait below, not by handlers.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // Per-query logging is what the service does to its activity log; by
  // default the bench measures the proxy without it.
  auto logger = withLog ? base::log::LoggerPtr(&base::log::Global(), [](base::log::Logger*) {})
                        : std::make_shared<base::log::Logger>();
  base::CancelSource cancel;
  dns::DnsProxyConfig cfg;
  cfg.dlog = logger;
  cfg.ctx = cancel.token();
  cfg.listenAddress = listen;
  cfg.nameResolution = dns::NameResolutionInfo{upstreams, {}};
  cfg.ipv6Handler = std::make_shared<AllowIpv6>();
  if (withPost) cfg.postDnsHandler = std::make_shared<CountingPost>();
  cfg.upstream.mainLog = logger.get();
  // Two I/O threads at least, one per processor by default.
  net::RuntimeSettings rs;
  rs.ioThreads = ioThreads > 0 ? static_cast<unsigned>(ioThreads) : 0;
  auto rt = std::make_shared<net::Runtime>(rs);
  cfg.runtime = rt;
  auto proxy = std::make_shared<dns::DnsProxy>(cfg);
  if (auto st = proxy->Listen(); !st) {
    std::fprintf(stderr, "listen failed: %s\n", st.error().text().c_str());
    return 1;
  }
  if (auto st = proxy->Start(); !st) {
    std::fprintf(stderr, "start failed: %s\n", st.error().text().c_str());
    return 1;
  }
  std::fprintf(stdout, "listening on %s (udp) %s (tcp)\n", proxy->UdpAddr().c_str(), proxy->TcpAddr().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  cancel.cancel();
  proxy->Stop();
  rt->stop();
  return 0;
}

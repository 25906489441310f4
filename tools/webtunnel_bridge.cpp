// One web tunnel bridge as the service runs it, for benchmarks: reserves
// the loopback port, prints "port <n>", then bridges until SIGTERM/SIGINT
// and prints its counters.
//   webtunnel_bridge ACCESS_TIER(ip:port) WG(127.0.0.1:port) SERVER_NAME KEY CERT CA
#include <csignal>
#include <cstdio>

#include "base/log.h"
#include "base/log_writers.h"
#include "net/runtime.h"
#include "service/webtunnel/webtunnel.h"

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s ACCESS_TIER WG SERVER_NAME KEY CERT CA\n", argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  namespace wt = service::webtunnel;
  // The service's level: information and above (no line per datagram).
  base::log::Global().AddFilter("stdout", base::log::Level::Info,
                                std::make_shared<base::log::ConsoleLogWriter>("%T %L %s %M", false, STDERR_FILENO));
  net::RuntimeSettings rs;
  rs.ioThreads = 1;
  net::Runtime rt(rs);
  auto port = wt::TunToWebReserveUdpPort();
  if (!port) {
    std::fprintf(stderr, "%s\n", port.error().text().c_str());
    return 1;
  }
  std::printf("port %u\n", port->port());
  std::fflush(stdout);
  wt::WebTunnelSettings s;
  s.keyFile = argv[4];
  s.certFile = argv[5];
  s.caFile = argv[6];
  base::Signal stop;
  auto b = wt::DoWebTunnel(rt, argv[1], std::move(*port), argv[2], argv[3], stop, s);
  if (!b) {
    std::fprintf(stderr, "%s\n", b.error().text().c_str());
    return 1;
  }
  int sig = 0;
  sigwait(&set, &sig);
  stop.close();
  (*b)->ended().waitFor(std::chrono::seconds(20));
  auto st = (*b)->stats();
  std::printf("udp_in %llu ws_out %llu ws_in %llu udp_out %llu dropped %llu\n",
              static_cast<unsigned long long>(st.udpIn), static_cast<unsigned long long>(st.wsOut),
              static_cast<unsigned long long>(st.wsIn), static_cast<unsigned long long>(st.udpOut),
              static_cast<unsigned long long>(st.dropped));
  rt.stop();
  return 0;
}

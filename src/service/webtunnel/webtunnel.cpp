/*
 * Carries datagrams between a local UDP socket and a reconnecting WebSocket with four coroutines
 * under one supervisor. DoWebTunnel loads the TLS files, parses the peer address, takes over the
 * reserved descriptor and starts a BridgeImpl. Outbound datagrams pass through a ring, filled by
 * udpToWebSocket and emptied by queueToWebSocket; inbound messages go straight from webSocketToUdp
 * to the socket. The tasks share plain fields without a lock because they run on one strand, and
 * the counters are atomic for outside readers. A stop signal or the first reported error wakes
 * supervise, which shuts everything down, waits for the pumps and then closes ended_.
 */
#include "service/webtunnel/webtunnel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/crash.h"
#include "base/log.h"
#include "base/ratelimit.h"
#include "net/spawn.h"
#include "net/stream.h"
#include "net/websocket/beast_conn.h"
#include "net/websocket/recconn.h"

namespace service::webtunnel {

namespace ws = net::websocket;
namespace asio = net::asio;
using net::error_code;

std::string webTunnelServerName(const std::string& orgName) { return "webtunnel." + orgName + ".vxe-internal"; }

std::string webTunnelURL(const std::string& accessTier) { return "wss://" + accessTier + "/ws"; }

// ---- TLS configuration ---------------------------------------------------------

namespace {

// The whole file, or the errno of the failure.
base::Result<std::string> readCAFile(const std::string& path, int& err) {
  // Zero unless open or read fails; newTLSConfig uses the number to tell a missing file from other
  // failures.
  err = 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return base::fail(fmt::format("open {}: {}", path, std::strerror(err)));
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before close, which may overwrite errno.
      err = errno;
      ::close(fd);
      return base::fail(fmt::format("read {}: {}", path, std::strerror(err)));
    }
    if (n == 0) break;
    // Appended by length, so short reads and NUL bytes in the file both come through intact.
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

base::Result<TLSConfig> newTLSConfig(const std::string& keyFile, const std::string& certFile,
                                     const std::string& caFile, const std::string& serverName) {
  auto pair = crypto::loadKeyPair(certFile, keyFile);
  if (!pair) return std::unexpected(pair.error());

  int err = 0;
  auto pem = readCAFile(caFile, err);
  if (!pem) {
    // A missing file keeps the plain "open <path>" text; other read failures get a prefix. err has
    // to be tested here because the error itself carries just text.
    if (err == ENOENT) {
      LOG_INFO("CA certificate file is missing, err: {}", pem.error());
      return std::unexpected(pem.error());
    }
    return std::unexpected(base::wrapf(pem.error(), "Failed to read CA certificate file, err:{}", pem.error()));
  }
  if (pem->empty()) {
    const char* text = "No certificates found in the file, ensure you have a current & valid registration.";
    LOG_INFO("{}", text);
    return base::fail(text);
  }
  auto ca = crypto::parseFirstPemCertificate(*pem, "[webtunnel] Failed to decode ca cert pem");
  if (!ca) return std::unexpected(ca.error());

  // The system's roots (none on a machine without them) and the CA.
  std::vector<crypto::X509Ptr> roots = crypto::systemRootCertificates();
  // Added to the system's roots, not put in their place, so the context has at least this one root
  // even when the system list is empty.
  roots.push_back(*ca);
  auto ctx = crypto::makeClientContext(roots, &*pair);
  if (!ctx) {
    LOG_ERROR("[webtunnel] Failed to get to the system cert pool, err:{}", ctx.error());
    return std::unexpected(ctx.error());
  }
  return TLSConfig{*ctx, serverName};
}

// ---- Reserved ports -------------------------------------------------------------

ReservedUdpPort& ReservedUdpPort::operator=(ReservedUdpPort&& o) noexcept {
  // Without this test a self-move would close the descriptor and then keep its stale number as if
  // it were open.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    // The source is left at -1, so its destructor closes nothing and the descriptor has one owner.
    fd_ = std::exchange(o.fd_, -1);
    port_ = o.port_;
  }
  return *this;
}

ReservedUdpPort::~ReservedUdpPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::string ReservedUdpPort::address() const { return fmt::format("127.0.0.1:{}", port_); }

// Binds to port 0, which makes the kernel pick a free port, then reads the choice back with
// getsockname. The socket stays open from here on, so no other process can be given the port
// before the bridge starts.
base::Result<ReservedUdpPort> TunToWebReserveUdpPort() {
  const char* asked = "127.0.0.1:0";
  // Takes the error number as an argument because the bind path has to close the socket first, and
  // that could change errno.
  auto failure = [&](int e) {
    std::string text = fmt::format("listen udp {}: {}", asked, std::strerror(e));
    LOG_ERROR("[webtunnel] port {} could not be opened: {}", asked, text);
    return std::unexpected(base::Error(text));
  };
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return failure(errno);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = 0;
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    int e = errno;
    ::close(fd);
    return failure(e);
  }
  // getsockname has overwritten `sa` with the bound address, whose port is in network byte order.
  return ReservedUdpPort(fd, ntohs(sa.sin_port));
}

// ---- The bridge -------------------------------------------------------------------

namespace {

// Has to be owned by a shared_ptr: the tasks and their completion handlers hold references from
// shared_from_this, so the object outlives whoever drops the BridgePtr until the last task has
// ended. Fields that are not atomic or fixed at construction belong to the strand.
class BridgeImpl : public Bridge, public std::enable_shared_from_this<BridgeImpl> {
 public:
  BridgeImpl(asio::any_io_executor strand, asio::ip::udp::socket udp, asio::ip::udp::endpoint wg,
             std::string wgText, ws::RecConnPtr rc, base::Signal stop, const WebTunnelSettings& s)
      : strand_(std::move(strand)),
        udp_(std::move(udp)),
        wg_(wg),
        wgText_(std::move(wgText)),
        rc_(std::move(rc)),
        stop_(std::move(stop)),
        pingInterval_(s.pingInterval),
        slots_(std::max<std::size_t>(s.queueSlots, 1)),
        sizes_(slots_.size(), 0),
        dropLog_(1000.0 / static_cast<double>(std::max<std::int64_t>(s.dropLogPeriod.count(), 1)), 1.0),
        undeliverableLog_(1000.0 / static_cast<double>(std::max<std::int64_t>(s.dropLogPeriod.count(), 1)), 1.0),
        wake_(strand_),
        queued_(strand_),
        pumpsDone_(strand_),
        pingTimer_(strand_) {
    // Read once while the socket is open, so localPort() still answers after shutdown and from
    // other threads.
    port_ = udp_.local_endpoint().port();
  }

  base::Signal ended() const override { return ended_; }
  // The counters are loaded one after another, so they need not add up: udpIn may run ahead of
  // wsOut plus dropped by the datagrams still waiting in the ring.
  BridgeStats stats() const override {
    return {udpIn_.load(), wsOut_.load(), wsIn_.load(), udpOut_.load(), dropped_.load(), undeliverable_.load()};
  }
  std::uint16_t localPort() const override { return port_; }

  // Separate from the constructor because shared_from_this works only once a shared_ptr owns the
  // object.
  void start() {
    auto self = shared_from_this();
    // The set-up's stop signal may close on any thread: the flag is set on
    // the strand.
    sub_ = stop_.subscribe([weak = std::weak_ptr<BridgeImpl>(self)] {
      // The bridge holds this subscription itself, so a strong reference in the callback would
      // form a cycle and keep the bridge alive.
      if (auto b = weak.lock())
        asio::post(b->strand_, [b] {
          b->stopSignalled_ = true;
          b->wake_.notify();
        });
    });
    // Not counted as a pump: supervise waits for pumps_ to reach zero and would otherwise wait for
    // itself.
    spawn(supervise(), "web tunnel bridge", false);
  }

 private:
  // Runs `task` on the strand under the panic guard; pumps are counted.
  void spawn(asio::awaitable<void> task, const char* what, bool pump) {
    // Raised before the coroutine is launched, so supervise cannot see zero while a pump has yet
    // to run.
    if (pump) ++pumps_;
    asio::co_spawn(strand_, std::move(task),
                   asio::bind_executor(strand_, [self = shared_from_this(), what, pump](std::exception_ptr e) {
                     if (e) {
                       net::logEscaped(e);
                       LOG_ERROR("[webtunnel] {} ended by a fault", what);
                       // supervise normally closes ended_ as its last step. If it dies early this
                       // does so in its place, or those waiting on ended() would wait forever.
                       if (!pump) self->finish();
                     }
                     if (pump) {
                       --self->pumps_;
                       self->pumpsDone_.notify();
                     }
                   }));
  }

  // A pump's error; the first one before the stop request wins.
  void report(std::string err) {
    // Once a stop is requested, errors are the expected result of closing things under the pumps,
    // so they must not pass for the cause.
    if (reported_ || stopRequested_) return;
    reported_ = true;
    error_ = std::move(err);
    wake_.notify();
  }

  // `fuseTunConns` after the connection is up.
  asio::awaitable<void> supervise() {
    auto self = shared_from_this();
    // Nothing reads the UDP socket until this returns; datagrams sent meanwhile wait in the
    // kernel's socket buffer, as far as it has room.
    co_await rc_->Connect();
    // The stop may have come during Connect. stop_ is asked as well because the posted handler
    // that sets the flag may still be queued. With no pumps started, the shutdown below finds
    // pumps_ at zero and passes straight through.
    if (!stopSignalled_ && !stop_.closed()) {
      spawn(udpToWebSocket(), "UDP to websocket", true);
      spawn(queueToWebSocket(), "UDP to websocket writer", true);
      spawn(webSocketToUdp(), "websocket to UDP", true);
      spawn(keepAlive(), "websocket ping", true);
    }
    while (!stopSignalled_ && !reported_ && !stop_.closed()) co_await wake_.wait();
    if (reported_) LOG_INFO("error occurred, err:{} exiting...", error_);
    else LOG_INFO("done signal received, exiting...");

    // Set before anything is closed, so that a pump woken by the closing sees the flag and leaves
    // instead of reporting a failure.
    stopRequested_ = true;
    co_await rc_->Exit();
    error_code ignored;
    // Every place a pump may be parked needs its own wake-up: closing the socket ends the
    // readiness waits of both UDP pumps, the cancel ends the ping timer, and the notify frees a
    // writer waiting on an empty ring. The loop below waits until all of them have left.
    udp_.close(ignored);
    pingTimer_.cancel();
    queued_.notify();
    while (pumps_ > 0) co_await pumpsDone_.wait();
    if (dropped_ > 0) LOG_INFO("[webtunnel] {} dropped {} datagrams in all", wgText_, dropped_.load());
    if (undeliverable_ > 0)
      LOG_INFO("[webtunnel] {} could not take {} messages in all", wgText_, undeliverable_.load());
    LOG_DEBUG("[web-tunnel] bridge tasks of {} have ended", rc_->url());
    // Last, because ended() promises that no task is running any more.
    finish();
  }

  void finish() {
    sub_ = {};
    ended_.close();
  }

  // Drops between two log lines are summed, not lost. If the first drop is logged as 1 (1 in all)
  // and 299 more follow before the bucket allows another line, the next drop is logged as 300 (301
  // in all).
  void countDrop() {
    ++dropped_;
    ++dropsSinceLog_;
    if (dropLog_.allow()) {
      LOG_WARN("[webtunnel] websocket to {} is not keeping up: dropped {} datagrams ({} in all)", rc_->url(),
               dropsSinceLog_, dropped_.load());
      dropsSinceLog_ = 0;
    }
  }

  // A message WireGuard's socket did not take: lost, as a datagram may be.
  void countUndeliverable(std::size_t size, int err) {
    // Has its own bucket, so a flood of drops in one direction does not silence the report for the
    // other.
    ++undeliverable_;
    ++undeliverableSinceLog_;
    if (undeliverableLog_.allow()) {
      LOG_ERROR("[webtunnel] Error writing to UDP: {}; dropped {} messages ({} in all), the last {} bytes long",
                std::strerror(err), undeliverableSinceLog_, undeliverable_.load(), size);
      undeliverableSinceLog_ = 0;
    }
  }

  // Pump from UDP to WebSocket, receiving half: every datagram into the
  // next free slot, or dropped when there is none.
  asio::awaitable<void> udpToWebSocket() {
    auto self = shared_from_this();
    const int fd = udp_.native_handle();
    // Takes datagrams that find the ring full. They are still read, so the kernel's buffer keeps
    // draining and the newest are lost while those already queued keep their order.
    Slot scratch{};
    int burst = 0;
    for (;;) {
      if (stopRequested_) {
        LOG_INFO("[webtunnel] Stopping UDP to websocket forwarding");
        break;
      }
      // A slot stays in count_ until its write has finished, so the receiver cannot overwrite the
      // bytes being sent. The next free slot wraps round: with 512 slots, head_ 510 and count_ 3
      // it is 513 % 512 = 1.
      const bool full = count_ == slots_.size();
      char* dst = full ? scratch.data() : slots_[(head_ + count_) % slots_.size()].data();
      // MSG_TRUNC returns the datagram's real length even when the buffer cut it. One of 1600
      // bytes gives n = 1600, above 1500, and is dropped below instead of being forwarded
      // incomplete; one of exactly 1500 passes.
      ssize_t n = ::recv(fd, dst, kDatagramBuffer, MSG_DONTWAIT | MSG_TRUNC);
      if (n < 0) {
        int e = errno;
        if (e == EINTR) continue;
        if (e == EAGAIN || e == EWOULDBLOCK) {
          burst = 0;
          error_code ec;
          co_await udp_.async_wait(asio::ip::udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
          if (ec && !stopRequested_) {
            LOG_ERROR("[webtunnel] Error reading from UDP: {}", ec.message());
            report(ec.message());
            break;
          }
          // Either data is ready or a stop was requested; the top of the loop decides which.
          continue;
        }
        if (stopRequested_) continue;
        LOG_ERROR("[webtunnel] Error reading from UDP: {}", std::strerror(e));
        report(std::strerror(e));
        break;
      }
      ++udpIn_;
      if (full || static_cast<std::size_t>(n) > kDatagramBuffer) {
        countDrop();
      } else {
        LOG_DEBUG("[webtunnel] Read from UDP and send to websocket:{}", n);
        // The same index as for `dst`: nothing between the two suspends, so the writer cannot have
        // moved head_ or count_.
        sizes_[(head_ + count_) % slots_.size()] = static_cast<std::size_t>(n);
        ++count_;
        if (writerWaiting_) queued_.notify();
      }
      // Let the writer and the reader have the strand now and then.
      if (++burst == 32) {
        burst = 0;
        // While recv keeps succeeding the loop has no other point where it suspends, and one busy
        // sender could hold the strand indefinitely.
        co_await asio::post(strand_, asio::use_awaitable);
      }
    }
  }

  // Pump from UDP to WebSocket, writing half: one message per datagram, in
  // order, one write in flight.
  asio::awaitable<void> queueToWebSocket() {
    auto self = shared_from_this();
    for (;;) {
      // Tested again after each wake, since queued_ is notified both for a new datagram and for
      // shutdown.
      while (count_ == 0 && !stopRequested_) {
        writerWaiting_ = true;
        co_await queued_.wait();
        writerWaiting_ = false;
      }
      if (stopRequested_) break;
      const std::size_t i = head_;
      // The buffer refers to the slot itself, without a copy, so the slot has to stay untouched
      // until the write completes.
      error_code ec = co_await rc_->WriteMessage(ws::MessageType::Binary, asio::buffer(slots_[i].data(), sizes_[i]));
      // The slot is freed whether or not the write succeeded: a failed datagram is not retried,
      // and it counts neither in wsOut_ nor in dropped_.
      head_ = (head_ + 1) % slots_.size();
      --count_;
      // This error ends the whole bridge through report(); after any other one the pump goes on
      // with the next datagram.
      if (ec == ws::ErrTimeToExit) {
        LOG_INFO("[webtunnel] Exit write from UDP to websocket");
        report(ec.message());
        break;
      }
      if (ec) {
        LOG_WARN("[webtunnel] Error writing to websocket: {}", ec.message());
        continue;
      }
      ++wsOut_;
    }
  }

  // Sends from the reserved socket, so WireGuard sees the replies come from the very address it
  // uses as its peer. There is no queue in this direction: one message is in hand at a time, and a
  // full socket buffer holds up the next read from the WebSocket.
  asio::awaitable<void> webSocketToUdp() {
    auto self = shared_from_this();
    const int fd = udp_.native_handle();
    const auto wgData = wg_.data();
    const auto wgSize = wg_.size();
    for (;;) {
      if (stopRequested_) {
        LOG_INFO("[webtunnel] Stopping websocket to UDP forwarding");
        break;
      }
      ws::MessageType type{};
      // A view that does not own its bytes, hence the message is sent or given up before the next
      // ReadMessage.
      asio::const_buffer msg;
      error_code ec = co_await rc_->ReadMessage(type, msg);
      if (ec == ws::ErrTimeToExit) {
        LOG_WARN("[webtunnel] Exit read from UDP to websocket");
        report(ec.message());
        break;
      }
      if (ec) {
        LOG_WARN("[webtunnel] Error reading from websocket: {}", ec.message());
        // Not connected returns at once: give the others their turn.
        co_await asio::post(strand_, asio::use_awaitable);
        continue;
      }
      ++wsIn_;
      LOG_DEBUG("[webtunnel] Read from websocket and send to UDP using resolve:{}", wgText_);
      for (;;) {
        ssize_t n = ::sendto(fd, msg.data(), msg.size(), MSG_DONTWAIT, wgData, static_cast<socklen_t>(wgSize));
        if (n >= 0) {
          ++udpOut_;
          break;
        }
        int e = errno;
        if (e == EINTR) continue;
        if ((e == EAGAIN || e == EWOULDBLOCK) && !stopRequested_) {
          co_await udp_.async_wait(asio::ip::udp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
          if (!ec) continue;
          // The failed wait is the real cause here, so its code replaces EAGAIN in the log.
          e = ec.value();
        }
        if (stopRequested_) break;
        // Reached, for example, by a message of 65535 bytes: maxMessage allows it by default, but
        // an IPv4 datagram carries at most 65535 - 20 - 8 = 65507.
        countUndeliverable(msg.size(), e);
        break;
      }
    }
  }

  asio::awaitable<void> keepAlive() {
    auto self = shared_from_this();
    for (;;) {
      // Set anew after each ping has been written, so the interval is a pause between pings: at
      // 9000 ms, a write that takes 200 ms puts the next ping 9200 ms after the last.
      pingTimer_.expires_after(pingInterval_);
      error_code ec;
      co_await pingTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // `ec` needs no test, because supervise sets this flag before it cancels the timer.
      if (stopRequested_) {
        LOG_INFO("[webtunnel] stop websocket pingpong");
        break;
      }
      LOG_DEBUG("[webtunnel] ping message sent");
      ec = co_await rc_->WriteMessage(ws::MessageType::Ping, asio::const_buffer());
      if (ec == ws::ErrTimeToExit) {
        LOG_INFO("[webtunnel] exit from websocket ping");
        report(ec.message());
        break;
      }
      if (ec) LOG_WARN("[webtunnel] failed to send websocket ping, err: {}", ec.message());
    }
  }

  using Slot = std::array<char, kDatagramBuffer>;

  asio::any_io_executor strand_;
  asio::ip::udp::socket udp_;
  asio::ip::udp::endpoint wg_;
  std::string wgText_;
  ws::RecConnPtr rc_;
  base::Signal stop_;
  base::Signal::Subscription sub_;
  base::Signal ended_;
  std::chrono::milliseconds pingInterval_;
  std::uint16_t port_ = 0;

  // The ring of datagrams waiting for the WebSocket.
  std::vector<Slot> slots_;
  // sizes_[i] is the length of the datagram in slots_[i], meaningful just for the count_ slots
  // that start at head_.
  std::vector<std::size_t> sizes_;
  // head_ is the oldest waiting datagram and count_ runs from 0 to slots_.size(). The receiver
  // only raises count_; the writer alone lowers it and advances head_.
  std::size_t head_ = 0, count_ = 0;
  bool writerWaiting_ = false;
  base::TokenBucket dropLog_;
  std::uint64_t dropsSinceLog_ = 0;
  base::TokenBucket undeliverableLog_;
  std::uint64_t undeliverableSinceLog_ = 0;

  bool stopSignalled_ = false;  // the set-up's stop signal closed
  bool stopRequested_ = false;  // the pumps are asked to stop
  bool reported_ = false;
  std::string error_;
  int pumps_ = 0;
  // wake_ tells supervise about a stop or an error, queued_ wakes the writer, and pumpsDone_ tells
  // supervise that a pump has ended.
  net::AsyncEvent wake_, queued_, pumpsDone_;
  asio::steady_timer pingTimer_;

  std::atomic<std::uint64_t> udpIn_{0}, wsOut_{0}, wsIn_{0}, udpOut_{0}, dropped_{0}, undeliverable_{0};
};

// Splits at the last colon so that IPv6 works: "[::1]:51820" gives the host "::1", once the
// brackets are off, and port 51820. The host must be a literal address; no name is looked up.
base::Result<asio::ip::udp::endpoint> parseUdpAddress(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return base::fail(fmt::format("address {}: missing port in address", text));
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  unsigned port = 0;
  try {
    port = static_cast<unsigned>(std::stoul(text.substr(colon + 1)));
  } catch (...) {
    ec = asio::error::invalid_argument;
  }
  // Checked before the cast to 16 bits, which would turn 70000 into 4464.
  if (ec || port > 65535) return base::fail(fmt::format("address {}: invalid address", text));
  return asio::ip::udp::endpoint(addr, static_cast<std::uint16_t>(port));
}

}  // namespace

base::Result<BridgePtr> DoWebTunnel(net::Runtime& runtime, const std::string& accessTier, ReservedUdpPort udp,
                                    const std::string& wgAddress, const std::string& serverName, base::Signal stop,
                                    const WebTunnelSettings& settings) {
  // What can fail on bad settings comes before udp.release(): up to there `udp` still owns the
  // descriptor and its destructor closes it on return.
  auto tls = newTLSConfig(settings.keyFile, settings.certFile, settings.caFile, serverName);
  if (!tls) {
    LOG_ERROR("[webtunnel] Failed with TLS config, err:{}", tls.error());
    return std::unexpected(tls.error());  // `udp` closes here
  }
  auto wg = parseUdpAddress(wgAddress);
  if (!wg) return std::unexpected(wg.error());
  if (!udp.valid()) return base::fail("[webtunnel] no reserved UDP port");

  auto strand = asio::make_strand(runtime.context());
  // Built on the strand, so its waits resume the pumps there.
  asio::ip::udp::socket sock(strand);
  error_code ec;
  sock.assign(asio::ip::udp::v4(), udp.release(), ec);
  if (ec) return base::fail(fmt::format("[webtunnel] reserved UDP port: {}", ec.message()));
  sock.non_blocking(true, ec);

  ws::DialerSettings ds;
  ds.tls = tls->ctx;
  ds.serverName = tls->serverName;
  ds.handshakeTimeout = settings.handshakeTimeout;
  ds.clock = settings.recConn.clock;
  ds.readMessageMax = settings.maxMessage;
  // Gets the bridge's own strand and the same stop signal, so the connection hears of a stop
  // directly as well as through Exit().
  auto rc = std::make_shared<ws::RecConn>(strand, webTunnelURL(accessTier), ws::Headers{{"User-Agent", kUserAgent}},
                                          ws::makeDialer(std::move(ds)), stop, settings.recConn);
  auto bridge = std::make_shared<BridgeImpl>(strand, std::move(sock), *wg, wgAddress, std::move(rc), stop, settings);
  bridge->start();
  return BridgePtr(bridge);
}

}  // namespace service::webtunnel

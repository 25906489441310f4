#pragma once
// Asio side of the DNS client; included only by the module's .cpp files.

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/lock_guarded.h"
#include "crypto/tls_context.h"
#include "dns/asio_detail.h"
#include "dns/client.h"
#include "net/stream.h"
#include "net/tls.h"

namespace dns {

namespace detail {

// Connected UDP sockets of exchanges that ended with their answer, kept for
// the next exchange with the same server: saves opening, connecting and
// registering a socket per query. A socket serves a bounded number of
// exchanges, so that source ports keep changing.
class UdpSocketPool {
 public:
  using SocketPtr = std::shared_ptr<asio::ip::udp::socket>;
  static constexpr size_t MaxIdlePerServer = 256;
  static constexpr int MaxUses = 100;

  struct Lease {
    SocketPtr sock;
    int uses = 0;
    Bytes buf;  // for answers; kept with the socket
  };
  // An idle socket connected to `server`, or none.
  std::optional<Lease> take(const asio::ip::udp::endpoint& server);
  // Puts back a socket with no operation pending (closes it when spent).
  void give(const asio::ip::udp::endpoint& server, Lease lease);

 private:
  base::LockGuarded<std::map<asio::ip::udp::endpoint, std::vector<Lease>>> idle_;
};

}  // namespace detail

namespace detail {

class DotConn;
using ExchangeDone = std::function<void(ExchangeReply)>;

// One query of a DNS-over-TLS exchange, handed between the pool and its
// connections. The result is delivered once, posted to `ex`.
struct DotQuery {
  std::shared_ptr<const Bytes> wire;
  uint16_t id = 0;  // the caller's; restored in the answer
  std::string address;
  asio::any_io_executor ex;
  ExchangeDone done;
  std::chrono::steady_clock::time_point t0;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> finished{false};
  // Under the pool's lock.
  std::weak_ptr<DotConn> conn;
  uint64_t minSerial = 0;  // after a failed reuse: only connections opened since
  bool retried = false;
  std::chrono::steady_clock::time_point waitUntil;

  void finish(base::Error err, std::chrono::nanoseconds rtt = {});
  void answer(Bytes body, std::chrono::nanoseconds rtt);
};

// DNS-over-TLS connections to each server, each carrying up to
// `maxInFlight` queries at once (answers come in any order and are matched
// by id). A query goes to the first connection with room, else to a new
// one while the server has fewer than `maxConnections`, else it waits for
// room (within the dial time-out). Queries on a reused connection that fails
// other than by a time-out are retried once on a fresh one; connections
// idle for MaxIdle are closed: servers drop idle ones when they like.
//
// Thread rules: exchange() and the operation it returns from any thread.
// Connections run on strands of their own and call the pool with its lock
// released.
class DotPool : public std::enable_shared_from_this<DotPool> {
 public:
  static constexpr size_t DefaultMaxInFlight = 64;
  static constexpr size_t DefaultMaxConnections = 8;
  static constexpr std::chrono::seconds MaxIdle{10};

  struct Limits {
    std::chrono::milliseconds dialTimeout, readTimeout, writeTimeout;
    size_t maxInFlight = DefaultMaxInFlight;
    size_t maxConnections = DefaultMaxConnections;
    std::string tlsServerName;
  };

  DotPool(asio::io_context& io, Limits limits, crypto::TlsContextPtr tls);
  // Closes the connections; their queries and the waiting ones end as
  // cancelled.
  ~DotPool();

  // `server`: where `address` resolved to. `done` runs once, posted to
  // `ex`; the returned operation cancels the exchange.
  std::function<void()> exchange(const std::string& address, const asio::ip::tcp::endpoint& server,
                                 std::shared_ptr<const Bytes> wire, uint16_t id, asio::any_io_executor ex,
                                 ExchangeDone done);

 private:
  friend class DotConn;
  struct Entry {
    std::shared_ptr<DotConn> conn;
    uint64_t serial = 0;
    size_t load = 0;  // slots taken, answered or not
    bool accepting = true;
    bool established = false;
    std::chrono::steady_clock::time_point idleSince;
  };
  struct Server {
    asio::ip::tcp::endpoint ep;
    std::string serverName;
    std::vector<Entry> conns;
    std::deque<std::shared_ptr<DotQuery>> waiting;  // in arrival order
    std::unique_ptr<asio::steady_timer> waitTimer;
    bool waitTimerArmed = false;
  };
  struct State {
    std::map<std::string, Server> servers;
    uint64_t serials = 0;
  };

  void cancel(const std::shared_ptr<DotQuery>& q);
  // From a connection, on its strand.
  void connEstablished(const DotConn& c);
  void connRelease(const DotConn& c, size_t slots);
  void connRetire(const DotConn& c);
  // Returns the first serial of a connection opened from now on.
  uint64_t connDrop(const DotConn& c);
  // `minSerial` > 0: after a failed reuse, to a connection from that on.
  void resubmit(const std::shared_ptr<DotQuery>& q, uint64_t minSerial);

  Entry* lockedFind(Server& srv, const DotConn& c);
  void lockedPlace(State& st, const std::string& address, Server& srv, std::shared_ptr<DotQuery> q);
  bool lockedTryPlace(State& st, const std::string& address, Server& srv, const std::shared_ptr<DotQuery>& q);
  void lockedDispatch(State& st, const std::string& address, Server& srv);
  void lockedArmWaitTimer(const std::string& address, Server& srv);

  asio::io_context& io_;
  const Limits limits_;
  const crypto::TlsContextPtr tls_;
  base::LockGuarded<State> state_;
};

}  // namespace detail

struct Client::Impl {
  ClientSettings settings;
  net::RuntimePtr runtime;
  crypto::TlsContextPtr tls;
  std::optional<base::Error> tlsError;  // roots could not be loaded
  detail::UdpSocketPool udpSockets;
  std::shared_ptr<detail::DotPool> dot;  // tcp-tls only
};

namespace detail {

using Strand = asio::strand<asio::io_context::executor_type>;

// One UDP exchange with a server given by address, driven by completion
// handlers on a strand (the forwarding hot path: no coroutine frames, no
// type-erased executors). `done` runs once, on the strand.
class UdpExchange : public std::enable_shared_from_this<UdpExchange> {
 public:
  UdpExchange(std::shared_ptr<Client::Impl> client, std::shared_ptr<const Bytes> wire, uint16_t id,
              std::string address, asio::ip::udp::endpoint server, uint16_t requestUdpSize, Strand strand,
              ExchangeDone done);
  // Both on the strand. A cancelled exchange ends with "operation was
  // canceled".
  void start();
  void cancel();

 private:
  void startRead();
  void receive();
  void abortIo();
  void fail(const char* op, const error_code& ec, bool timedOut);
  void complete(ExchangeReply r);

  std::shared_ptr<Client::Impl> c_;
  std::shared_ptr<const Bytes> wire_;
  uint16_t id_;
  std::string address_;
  asio::ip::udp::endpoint server_;
  size_t bufSize_;
  Strand strand_;
  ExchangeDone done_;
  UdpSocketPool::Lease lease_;
  asio::steady_timer writeTimer_, readTimer_;
  std::chrono::steady_clock::time_point t0_;
  bool writeTimedOut_ = false, readTimedOut_ = false, cancelled_ = false, finished_ = false;
};

// Starts one exchange with `address` on `strand` (UDP to an address
// literal as an UdpExchange, DNS over TLS to one through the client's
// DotPool, anything else as an exchangeWire coroutine) and returns the
// operation that cancels it, to be called on the strand.
std::function<void()> startExchange(std::shared_ptr<Client::Impl> client, std::shared_ptr<const Bytes> wire,
                                    uint16_t id, const std::string& address, uint16_t requestUdpSize, Strand strand,
                                    ExchangeDone done);

// Runs one exchange on the calling coroutine's executor, which must be a
// strand (time-out handlers and I/O completions must not run at once).
asio::awaitable<ExchangeReply> exchangeWire(std::shared_ptr<Client::Impl> client,
                                            std::shared_ptr<const Bytes> wire, uint16_t id,
                                            std::string address, std::optional<base::Signal> cancel,
                                            uint16_t requestUdpSize = 0);

}  // namespace detail
}  // namespace dns

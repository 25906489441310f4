// DNS over TLS with several queries in flight on one connection (RFC 7766
// pipelining): the pool that places queries and the connections that carry
// them.
#include <algorithm>
#include <cstring>

#include "base/crash.h"
#include "dns/client_detail.h"
#include "dns/errors.h"

namespace dns::detail {

using namespace std::chrono;

namespace {

// A time-out outranks `ec` because it closes the socket, so `ec` then merely tells of the aborted
// operation. Only the time-out text carries ErrTimeout, for example "dial tcp-tls A: i/o timeout".
base::Error dotError(const char* op, const std::string& addr, const error_code& ec, bool timedOut, bool cancelled) {
  if (cancelled) return base::Error(fmt::format("{} tcp-tls {}: operation was canceled", op, addr));
  if (timedOut) return base::Error(fmt::format("{} tcp-tls {}: i/o timeout", op, addr), ErrTimeout);
  return base::Error(fmt::format("{} tcp-tls {}: {}", op, addr, ec.message()));
}

// Room for many answers per read: one read takes every record that is in.
constexpr size_t kReadBufferSize = 16 * 1024;
// One above the largest 16-bit id (65535), so a search of keys_ for a wire id can't hit a free
// slot; this is why keys_ holds 32-bit values.
constexpr uint32_t kFreeKey = 0x10000;  // no id

void crashOnException(std::exception_ptr ep) {
  if (ep) base::panicCrashFatal([&] { std::rethrow_exception(ep); });
}

}  // namespace

// Whoever sets `finished` first delivers, so a time-out, a cancellation and an answer may race and
// `done` is still moved out once. Posting keeps the callback off the caller's stack, which matters
// because the pool also calls this with its lock held.
void DotQuery::finish(base::Error err, nanoseconds rtt) {
  if (finished.exchange(true)) return;
  ExchangeReply r;
  r.err = std::move(err);
  r.rtt = rtt;
  asio::post(ex, [d = std::move(done), r = std::move(r)]() mutable { d(std::move(r)); });
}

void DotQuery::answer(Bytes body, nanoseconds rtt) {
  if (finished.exchange(true)) return;
  // Decoded on the caller's strand, not the connection's.
  asio::post(ex, [d = std::move(done), body = std::move(body), rtt]() mutable {
    ExchangeReply r;
    r.rtt = rtt;
    Message m;
    if (auto e = Unpack(body, m)) r.err = base::Error("dns: " + e->text);
    else m.wire = std::make_shared<const Bytes>(std::move(body));
    r.msg = std::move(m);
    d(std::move(r));
  });
}

// One TLS connection and the queries on it; everything below runs on its
// strand. Each query holds a slot until its answer comes, also after it
// timed out or was cancelled, so that a late answer never meets a newer
// query with the same id.
class DotConn : public std::enable_shared_from_this<DotConn> {
 public:
  DotConn(asio::io_context& io, std::weak_ptr<DotPool> pool, DotPool::Limits limits,
          crypto::TlsContextPtr tls, std::string address, asio::ip::tcp::endpoint ep, std::string serverName)
      : strand_(asio::make_strand(io)), pool_(std::move(pool)), limits_(std::move(limits)), tlsCtx_(std::move(tls)),
        address_(std::move(address)), ep_(ep), serverName_(std::move(serverName)), sock_(strand_),
        wake_(strand_), timer_(strand_), ioTimer_(strand_) {
    slots_.resize(limits_.maxInFlight);
    keys_.assign(limits_.maxInFlight, kFreeKey);
    for (size_t i = slots_.size(); i > 0; --i) free_.push_back(static_cast<uint16_t>(i - 1));
  }

  const Strand& strand() const { return strand_; }

  void start() {
    asio::co_spawn(strand_, run(shared_from_this()), crashOnException);
  }

  void add(std::shared_ptr<DotQuery> q) {
    auto pool = pool_.lock();
    // The pool may post a query here just before the connection fails. fail() has already taken
    // the connection out of the pool, so there is no slot to release, and 0 leaves the query's
    // retry state as it was.
    if (failed_) {
      // Never sent: it goes elsewhere as it is.
      if (pool) pool->resubmit(q, 0);
      else q->finish(dotError("dial", address_, {}, false, true));
      return;
    }
    if (free_.empty()) {  // the pool counts slots; never here
      q->finish(base::Error(fmt::format("write tcp-tls {}: no free slot", address_)));
      if (pool) pool->connRelease(*this, 1);
      return;
    }
    // Cancelled between placing and this call. The pool has already counted a slot for it, which
    // must be given back though none was taken from free_.
    if (q->cancelled) {
      q->finish(dotError("dial", address_, {}, false, true));
      if (pool) pool->connRelease(*this, 1);
      return;
    }
    uint16_t idx = free_.back();
    free_.pop_back();
    // The caller's id is used while no slot holds it, else the next unused one: a second query
    // with id 7 goes out as 8, and 65535 wraps to 0. Abandoned slots count as holding theirs.
    uint16_t wid = q->id;
    while (idInUse(wid)) ++wid;
    Slot& s = slots_[idx];
    s.state = SlotState::Live;
    s.q = std::move(q);
    s.seq = ++seqs_;
    // Fixed when the query joins: one that came while the connection was still dialling, or that
    // was retried before, gets the error when the connection fails.
    s.retryable = established_ && !s.q->retried;
    keys_[idx] = wid;
    ++live_;
    const Bytes& w = *s.q->wire;
    // Each message is framed by its length in two bytes, high byte first: 300 bytes give 0x01
    // 0x2C. The id is changed in this copy alone, as `wire` is shared and constant.
    size_t at = out_.size();
    out_.resize(at + 2 + w.size());
    out_[at] = static_cast<uint8_t>(w.size() >> 8);
    out_[at + 1] = static_cast<uint8_t>(w.size());
    std::memcpy(out_.data() + at + 2, w.data(), w.size());
    if (w.size() >= 2) {
      out_[at + 2] = static_cast<uint8_t>(wid >> 8);
      out_[at + 3] = static_cast<uint8_t>(wid);
    }
    unsent_.push_back({idx, s.seq});
    if (writerIdle_) wake_.notify();
  }

  void cancel(const std::shared_ptr<DotQuery>& q) {
    for (size_t i = 0; i < slots_.size(); ++i)
      if (slots_[i].state == SlotState::Live && slots_[i].q == q) {
        abandon(i, dotError("read", address_, {}, false, true));
        break;
      }
    afterAbandon();
  }

  // The pool's end: queries on it end as cancelled.
  void shutdown() {
    cancelled_ = true;
    fail("read", asio::error::operation_aborted, false);
  }

  // Ends a connection that has nothing live, without error.
  void retire() {
    if (failed_) return;
    // Live queries may still be answered, so the pool is just told to place no more here;
    // takeAnswers() or afterAbandon() calls again once the last has ended.
    if (live_ > 0) {
      if (!retired_)
        if (auto pool = pool_.lock()) pool->connRetire(*this);
      retired_ = true;
      return;
    }
    fail("read", asio::error::operation_aborted, false);
  }

 private:
  // A slot goes from Free to Live in add() and back to Free with its answer; a time-out or
  // cancellation puts Abandoned in between until the late answer comes.
  enum class SlotState : uint8_t { Free, Live, Abandoned };
  struct Slot {
    SlotState state = SlotState::Free;
    bool retryable = false;
    uint32_t seq = 0;
    std::shared_ptr<DotQuery> q;
  };
  // `seq` tells whether the slot still holds the query the deadline was set for: slots are reused,
  // and a deadline behind the front of the queue outlives its answer.
  struct Due {
    steady_clock::time_point at;
    uint16_t idx;
    uint32_t seq;
  };

  bool idInUse(uint16_t wid) const { return std::find(keys_.begin(), keys_.end(), wid) != keys_.end(); }

  // `self` lives in the coroutine frame and keeps the connection alive while it is suspended, also
  // after the pool has dropped it.
  asio::awaitable<void> run(std::shared_ptr<DotConn> self) {
    if (failed_) co_return;  // shut down before it started
    error_code ec;
    armIoTimer(limits_.dialTimeout);
    co_await sock_.async_connect(ep_, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && !failed_ && !ioTimedOut_) {
      error_code ignored;
      sock_.set_option(asio::ip::tcp::no_delay(true), ignored);
      tcp_ = std::make_shared<net::TcpStream>(std::move(sock_));
      tls_ = std::make_shared<net::TlsStream>(strand_, tcp_, tlsCtx_, net::TlsStream::Role::Client, serverName_);
      ec = co_await tls_->handshake();
    }
    disarmIoTimer();
    if (failed_) co_return;
    // The timer can fire just as the handshake succeeds; the socket is closed by then, so the flag
    // counts even without an error in `ec`.
    if (ec || ioTimedOut_) co_return fail("dial", ec, ioTimedOut_);
    established_ = true;
    if (auto pool = pool_.lock()) pool->connEstablished(*this);
    asio::co_spawn(strand_, writeLoop(self), crashOnException);
    co_await readLoop();
  }

  // One write in flight; queries added meanwhile go out together in the
  // next, so that a burst shares TLS records and system calls.
  asio::awaitable<void> writeLoop(std::shared_ptr<DotConn> /*keeps it*/) {
    Bytes batch;
    while (!failed_) {
      if (out_.empty()) {
        // Nothing suspends between the test of out_ and this flag, and add() runs on the same
        // strand, so it can't miss a writer about to sleep.
        writerIdle_ = true;
        co_await wake_.wait();
        writerIdle_ = false;
        continue;
      }
      batch.swap(out_);
      out_.clear();
      // Answers are due a read time-out after their query leaves.
      auto due = steady_clock::now() + limits_.readTimeout;
      // The time-out is the same for each batch and the clock never runs back, so appending keeps
      // deadlines_ sorted; armTimer() and expire() rely on that when they look just at its front.
      for (auto [idx, seq] : unsent_) deadlines_.push_back({due, idx, seq});
      unsent_.clear();
      armTimer();
      armIoTimer(limits_.writeTimeout);
      net::IoResult r = co_await net::writeAll(*tls_, asio::buffer(batch));
      disarmIoTimer();
      if (failed_) co_return;
      if (r.ec || ioTimedOut_) co_return fail("write", r.ec, ioTimedOut_);
      batch.clear();
    }
  }

  asio::awaitable<void> readLoop() {
    rbuf_.resize(kReadBufferSize);
    for (;;) {
      // Takes what is there first and waits only when there is nothing. No I/O timer covers reads,
      // since a quiet connection is normal; deadlines_ bounds the queries instead.
      net::IoResult r = tls_->tryReadSome(asio::buffer(rbuf_.data() + rend_, rbuf_.size() - rend_));
      if (failed_) co_return;
      if (r.ec == asio::error::would_block) {
        error_code ec = co_await tls_->waitReadable();
        if (failed_) co_return;
        if (ec) co_return fail("read", ec, false);
        continue;
      }
      if (r.ec) co_return fail("read", r.ec, false);
      rend_ += r.n;
      takeAnswers();
      if (failed_) co_return;
    }
  }

  void takeAnswers() {
    size_t pos = 0, released = 0;
    auto now = steady_clock::now();
    while (rend_ - pos >= 2) {
      size_t len = size_t(rbuf_[pos]) << 8 | rbuf_[pos + 1];
      if (rend_ - pos - 2 < len) break;
      released += onAnswer(std::span<const uint8_t>(rbuf_.data() + pos + 2, len), now);
      pos += 2 + len;
    }
    if (pos > 0) {
      std::memmove(rbuf_.data(), rbuf_.data() + pos, rend_ - pos);
      rend_ -= pos;
    }
    if (rend_ >= 2) {
      // An incomplete message must fit whole, or a later read would have no room left. Length
      // bytes 0x50 0x00 mean 20480, so the 16384-byte buffer grows to 20482.
      size_t need = 2 + (size_t(rbuf_[0]) << 8 | rbuf_[1]);
      if (rbuf_.size() < need) rbuf_.resize(need);
    }
    while (!deadlines_.empty() && !isLive(deadlines_.front())) deadlines_.pop_front();
    if (released == 0) return;
    if (auto pool = pool_.lock()) pool->connRelease(*this, released);
    if (retired_ && live_ == 0) retire();
  }

  // Slots freed (0 or 1).
  size_t onAnswer(std::span<const uint8_t> body, steady_clock::time_point now) {
    // Stray and malformed messages are skipped, as over TCP.
    if (body.size() < HeaderSize || !(body[2] & 0x80)) return 0;
    uint16_t wid = static_cast<uint16_t>(body[0] << 8 | body[1]);
    auto it = std::find(keys_.begin(), keys_.end(), wid);
    if (it == keys_.end()) return 0;
    size_t idx = static_cast<size_t>(it - keys_.begin());
    Slot& s = slots_[idx];
    if (s.state == SlotState::Abandoned) {
      --abandoned_;
      freeSlot(idx);
      return 1;
    }
    auto q = std::move(s.q);
    --live_;
    freeSlot(idx);
    Bytes b(body.begin(), body.end());
    // Back to the caller's id: a query with id 7 that was sent as 8 is answered as 7. The
    // round-trip time runs from DotPool::exchange(), so it includes waiting and dialling.
    b[0] = static_cast<uint8_t>(q->id >> 8);
    b[1] = static_cast<uint8_t>(q->id);
    q->answer(std::move(b), now - q->t0);
    return 1;
  }

  void freeSlot(size_t idx) {
    slots_[idx] = Slot{};
    keys_[idx] = kFreeKey;
    free_.push_back(static_cast<uint16_t>(idx));
  }

  bool isLive(const Due& d) const {
    const Slot& s = slots_[d.idx];
    return s.state == SlotState::Live && s.seq == d.seq;
  }

  // The query ends now; its slot (and id) stays taken until its answer.
  void abandon(size_t idx, base::Error err) {
    // connRelease() isn't called here: the pool must go on counting the slot as taken.
    Slot& s = slots_[idx];
    auto q = std::move(s.q);
    s.state = SlotState::Abandoned;
    --live_;
    ++abandoned_;
    q->finish(std::move(err), steady_clock::now() - q->t0);
  }

  // A connection half full of queries that were never answered is a
  // server that stopped answering on it: no more queries go there.
  void afterAbandon() {
    if (failed_) return;
    // With 64 slots the connection retires at 32 abandoned ones; with one or two slots the first
    // is enough.
    if (retired_ || abandoned_ * 2 >= slots_.size()) retire();
  }

  void armTimer() {
    // One wait at a time. It may be set for a query answered since; then expire() finds nothing
    // due and the timer is set for the new front.
    if (timerArmed_ || deadlines_.empty() || failed_) return;
    timerArmed_ = true;
    timer_.expires_at(deadlines_.front().at);
    timer_.async_wait([self = shared_from_this()](error_code) {
      self->timerArmed_ = false;
      if (self->failed_) return;
      self->expire();
      self->armTimer();
    });
  }

  void expire() {
    auto now = steady_clock::now();
    while (!deadlines_.empty() && deadlines_.front().at <= now) {
      Due d = deadlines_.front();
      deadlines_.pop_front();
      if (isLive(d)) abandon(d.idx, dotError("read", address_, {}, true, false));
    }
    afterAbandon();
  }

  void armIoTimer(steady_clock::duration d) {
    ioTimedOut_ = false;
    ioTimer_.expires_after(d);
    // Cancelling can't recall a handler that is already queued, so each arming has its own number
    // and a handler with an old one does nothing; otherwise it could close the socket during a
    // later step.
    ioTimer_.async_wait([self = shared_from_this(), gen = ++ioGen_](error_code ec) {
      if (ec || gen != self->ioGen_ || self->failed_) return;
      // Set before closing, so that the coroutine woken by the close reports a time-out and not an
      // aborted operation.
      self->ioTimedOut_ = true;
      self->abortIo();
    });
  }
  void disarmIoTimer() {
    ++ioGen_;
    ioTimer_.cancel();
  }

  void abortIo() {
    error_code ignored;
    if (tcp_) tcp_->close();
    else sock_.close(ignored);
  }

  // The connection ends: every query still waiting for its answer fails,
  // or goes to a fresh connection when this one was reused.
  void fail(const char* op, const error_code& ec, bool timedOut) {
    if (failed_) return;
    failed_ = true;
    abortIo();
    wake_.notify();
    timer_.cancel();
    disarmIoTimer();
    auto pool = pool_.lock();
    // Dropped from the pool before any query is handed back, else a retry could land here again.
    // If the last serial given out is 5, `fresh` is 6, so retries avoid the other old connections
    // too.
    uint64_t fresh = pool ? pool->connDrop(*this) : 0;
    base::Error err = dotError(op, address_, ec, timedOut, cancelled_);
    bool read = std::strcmp(op, "read") == 0;
    auto now = steady_clock::now();
    for (auto& s : slots_) {
      if (s.state != SlotState::Live) continue;
      auto q = std::move(s.q);
      // A retry needs a query that joined an established connection, and a failure that is neither
      // a time-out nor a shutdown. Other queries get the error, with the elapsed time only when
      // reading failed.
      if (pool && s.retryable && !timedOut && !cancelled_) pool->resubmit(q, fresh);
      else q->finish(err, read ? now - q->t0 : nanoseconds{});
    }
    slots_.clear();
    keys_.clear();
    free_.clear();
    deadlines_.clear();
    live_ = abandoned_ = 0;
  }

  Strand strand_;
  // Weak, as the pool owns the connections. When the pool is being destroyed lock() gives null, so
  // shutdown() ends the queries instead of resubmitting them.
  std::weak_ptr<DotPool> pool_;
  const DotPool::Limits limits_;
  crypto::TlsContextPtr tlsCtx_;
  std::string address_;
  asio::ip::tcp::endpoint ep_;
  std::string serverName_;

  asio::ip::tcp::socket sock_;  // until connected
  std::shared_ptr<net::TcpStream> tcp_;
  std::shared_ptr<net::TlsStream> tls_;
  bool established_ = false, failed_ = false, cancelled_ = false, retired_ = false;

  std::vector<Slot> slots_;
  std::vector<uint32_t> keys_;  // wire id per slot, for lookups
  std::vector<uint16_t> free_;
  size_t live_ = 0, abandoned_ = 0;
  uint32_t seqs_ = 0;

  Bytes out_;  // frames not yet handed to the writer
  std::vector<std::pair<uint16_t, uint32_t>> unsent_;
  net::AsyncEvent wake_;
  bool writerIdle_ = false;

  std::deque<Due> deadlines_;  // in send order, so in time order
  asio::steady_timer timer_;
  bool timerArmed_ = false;

  asio::steady_timer ioTimer_;  // dial, then each write
  uint64_t ioGen_ = 0;
  bool ioTimedOut_ = false;

  std::vector<uint8_t> rbuf_;
  size_t rend_ = 0;
};

DotPool::DotPool(asio::io_context& io, Limits limits, crypto::TlsContextPtr tls)
    : io_(io), limits_(std::move(limits)), tls_(std::move(tls)) {}

DotPool::~DotPool() {
  auto st = state_.lock();
  for (auto& [address, srv] : st->servers) {
    for (auto& e : srv.conns) asio::post(e.conn->strand(), [c = e.conn] { c->shutdown(); });
    for (auto& q : srv.waiting) q->finish(dotError("dial", address, {}, false, true));
  }
}

std::function<void()> DotPool::exchange(const std::string& address, const asio::ip::tcp::endpoint& server,
                                        std::shared_ptr<const Bytes> wire, uint16_t id, asio::any_io_executor ex,
                                        ExchangeDone done) {
  auto q = std::make_shared<DotQuery>();
  q->wire = std::move(wire);
  q->id = id;
  q->address = address;
  q->ex = std::move(ex);
  q->done = std::move(done);
  q->t0 = steady_clock::now();
  if (q->wire->size() > 0xFFFF) {
    q->finish(base::Error("dns: message too large"));
    return [] {};
  }
  {
    auto st = state_.lock();
    auto [it, added] = st->servers.try_emplace(address);
    Server& srv = it->second;
    if (added) {
      auto hp = splitHostPort(address);
      srv.serverName = !limits_.tlsServerName.empty() ? limits_.tlsServerName : hp ? hp->host : std::string();
      srv.waitTimer = std::make_unique<asio::steady_timer>(io_);
    }
    srv.ep = server;
    lockedPlace(*st, address, srv, q);
  }
  return [weak = weak_from_this(), q] {
    if (auto pool = weak.lock()) pool->cancel(q);
    else q->finish(dotError("read", q->address, {}, false, true));
  };
}

void DotPool::cancel(const std::shared_ptr<DotQuery>& q) {
  // Set first: whoever moves the query later sees it.
  q->cancelled = true;
  std::shared_ptr<DotConn> conn;
  {
    auto st = state_.lock();
    conn = q->conn.lock();
    if (!conn) {
      // Waiting for room; dropped from the queue when it comes up.
      q->finish(dotError("dial", q->address, {}, false, true));
      return;
    }
  }
  // lockedTryPlace() posts add() while it holds the lock under which `conn` is read here, so on
  // the strand add() runs before this cancel().
  asio::post(conn->strand(), [conn, q] { conn->cancel(q); });
}

DotPool::Entry* DotPool::lockedFind(Server& srv, const DotConn& c) {
  for (auto& e : srv.conns)
    if (e.conn.get() == &c) return &e;
  return nullptr;
}

void DotPool::lockedPlace(State& st, const std::string& address, Server& srv, std::shared_ptr<DotQuery> q) {
  if (srv.waiting.empty() && lockedTryPlace(st, address, srv, q)) return;
  // Cleared so that cancel() takes the query for a waiting one and ends it at once.
  q->conn.reset();
  q->waitUntil = steady_clock::now() + limits_.dialTimeout;
  srv.waiting.push_back(std::move(q));
  lockedArmWaitTimer(address, srv);
}

bool DotPool::lockedTryPlace(State& st, const std::string& address, Server& srv,
                             const std::shared_ptr<DotQuery>& q) {
  auto now = steady_clock::now();
  Entry* chosen = nullptr;
  for (auto it = srv.conns.begin(); it != srv.conns.end();) {
    // Idle connections are looked for here, when the next query for the server is placed, not by a
    // timer. The `established` test spares one still dialling whose queries were all cancelled.
    if (it->load == 0 && it->established && it->accepting && now - it->idleSince >= MaxIdle) {
      asio::post(it->conn->strand(), [c = it->conn] { c->retire(); });
      it = srv.conns.erase(it);
      continue;
    }
    // The first fit wins, so later connections can run empty and age out. Erasing further on in
    // the loop leaves `chosen` valid, as only elements behind it move.
    if (!chosen && it->accepting && it->load < limits_.maxInFlight && it->serial >= q->minSerial) chosen = &*it;
    ++it;
  }
  if (!chosen) {
    if (srv.conns.size() >= limits_.maxConnections) return false;
    Entry e;
    e.conn = std::make_shared<DotConn>(io_, weak_from_this(), limits_, tls_, address, srv.ep, srv.serverName);
    e.serial = ++st.serials;
    srv.conns.push_back(std::move(e));
    chosen = &srv.conns.back();
    asio::post(chosen->conn->strand(), [c = chosen->conn] { c->start(); });
  }
  // Counted under the lock before add() runs, so queries still on their way to the strand already
  // hold their slots.
  ++chosen->load;
  q->conn = chosen->conn;
  asio::post(chosen->conn->strand(), [c = chosen->conn, q] { c->add(q); });
  return true;
}

void DotPool::lockedDispatch(State& st, const std::string& address, Server& srv) {
  while (!srv.waiting.empty()) {
    auto& q = srv.waiting.front();
    if (q->finished) {
      srv.waiting.pop_front();
      continue;
    }
    // Stopping at the first query without a place keeps the arrival order. `q` refers into the
    // deque, so the entry is popped after use.
    if (!lockedTryPlace(st, address, srv, q)) break;
    srv.waiting.pop_front();
  }
}

void DotPool::lockedArmWaitTimer(const std::string& address, Server& srv) {
  if (srv.waitTimerArmed || srv.waiting.empty()) return;
  srv.waitTimerArmed = true;
  // Each query waits the same time from when it was queued, so the front is due first and one
  // timer per server is enough.
  srv.waitTimer->expires_at(srv.waiting.front()->waitUntil);
  srv.waitTimer->async_wait([weak = weak_from_this(), address](error_code) {
    // Declared before the lock, hence let go after it: this may be the last reference, and the
    // destructor takes the same lock.
    auto pool = weak.lock();
    if (!pool) return;
    auto st = pool->state_.lock();
    Server& srv = st->servers[address];
    srv.waitTimerArmed = false;
    auto now = steady_clock::now();
    while (!srv.waiting.empty() && (srv.waiting.front()->finished || srv.waiting.front()->waitUntil <= now)) {
      srv.waiting.front()->finish(dotError("dial", address, {}, true, false));
      srv.waiting.pop_front();
    }
    pool->lockedArmWaitTimer(address, srv);
  });
}

void DotPool::connEstablished(const DotConn& c) {
  auto st = state_.lock();
  for (auto& [address, srv] : st->servers)
    if (Entry* e = lockedFind(srv, c)) e->established = true;
}

void DotPool::connRelease(const DotConn& c, size_t slots) {
  auto st = state_.lock();
  for (auto& [address, srv] : st->servers)
    if (Entry* e = lockedFind(srv, c)) {
      e->load -= std::min(slots, e->load);
      if (e->load == 0) e->idleSince = steady_clock::now();
      lockedDispatch(*st, address, srv);
      return;
    }
}

void DotPool::connRetire(const DotConn& c) {
  auto st = state_.lock();
  for (auto& [address, srv] : st->servers)
    if (Entry* e = lockedFind(srv, c)) e->accepting = false;
}

uint64_t DotPool::connDrop(const DotConn& c) {
  auto st = state_.lock();
  for (auto& [address, srv] : st->servers)
    for (auto it = srv.conns.begin(); it != srv.conns.end(); ++it)
      if (it->conn.get() == &c) {
        srv.conns.erase(it);
        lockedDispatch(*st, address, srv);
        break;
      }
  // Read after the dispatch above, so a connection opened there is excluded as well.
  return st->serials + 1;
}

void DotPool::resubmit(const std::shared_ptr<DotQuery>& q, uint64_t minSerial) {
  auto st = state_.lock();
  auto it = st->servers.find(q->address);
  // Tested under the lock: cancel() sets the flag before it locks, so either the flag is seen here
  // or cancel() finds the query's new place.
  if (q->cancelled || it == st->servers.end()) {
    q->finish(dotError("read", q->address, {}, false, true));
    return;
  }
  if (minSerial > 0) {
    q->retried = true;
    q->minSerial = minSerial;
  }
  lockedPlace(*st, q->address, it->second, q);
}

}  // namespace dns::detail

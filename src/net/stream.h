#pragma once
// Byte streams as the relays see them: plain TCP, TLS over any stream, a
// stream with bytes already read ahead (the rest of a CONNECT answer), and
// whatever else implements the interface (the proxy tool's standard
// input/output). The abilities to close one side alone are part of the
// interface because the relays' half-close rules depend on them.
//
// Thread rules: a stream is used from one strand. At most one read and one
// write may be in flight at the same time (a full-duplex relay).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "net/asio_io.h"

namespace net {

enum class StreamKind { Tcp, Tls, Stdio, Buffered, Other };

struct IoResult {
  std::size_t n = 0;
  error_code ec;
};

class Stream {
 public:
  virtual ~Stream() = default;
  virtual StreamKind kind() const = 0;
  // Returns at least one byte, or an error (asio::error::eof at the end).
  virtual asio::awaitable<IoResult> readSome(asio::mutable_buffer buf) = 0;
  virtual asio::awaitable<IoResult> writeSome(asio::const_buffer buf) = 0;
  // Reading without waiting, so that a copy holds a buffer only while bytes
  // move: tryReadSome gives asio::error::would_block when nothing is there,
  // and waitReadable() then ends when trying again may give bytes.
  virtual bool canTryRead() const { return false; }
  virtual IoResult tryReadSome(asio::mutable_buffer) { return IoResult{0, asio::error::operation_not_supported}; }
  virtual asio::awaitable<error_code> waitReadable() { co_return error_code{}; }
  // Waits until every byte written so far is in the kernel (a write may
  // end with its tail still queued in the stream).
  virtual asio::awaitable<error_code> flush() { co_return error_code{}; }
  virtual bool canCloseRead() const { return false; }
  virtual bool canCloseWrite() const { return false; }
  // Close one side only; "operation not supported" when the stream cannot.
  virtual error_code closeRead() { return asio::error::operation_not_supported; }
  virtual asio::awaitable<error_code> closeWrite() { co_return asio::error::operation_not_supported; }
  // Closes everything; pending operations end with an error. Idempotent.
  virtual error_code close() = 0;
  // "ip:port" texts; empty when the stream has no address.
  virtual std::string localAddress() const { return {}; }
  virtual std::string remoteAddress() const { return {}; }
};
using StreamPtr = std::shared_ptr<Stream>;

// Writes the whole buffer and flushes, unless an error stops it.
asio::awaitable<IoResult> writeAll(Stream& s, asio::const_buffer buf);

// Copies `src` to `dst` through `buf` until `src` ends (no error) or a read
// or write fails. Only one buffer's worth is ever held: a slow writer stops
// the reading. Streams complete at once when the socket is ready, so the
// loop yields to other sessions now and then.
struct CopyResult {
  std::int64_t bytes = 0;
  error_code ec;  // empty when src ended normally
};
asio::awaitable<CopyResult> copyStream(Stream& dst, Stream& src, std::span<char> buf);
// The same through buffers shared by the copies of the thread: a copy holds
// one only from a read to the end of its write, so idle and waiting
// sessions hold none. Sources that cannot try a read get one of their own.
asio::awaitable<CopyResult> copyStream(Stream& dst, Stream& src);

// The most one read of a copy moves: four full TLS records, so that one
// system call carries them.
inline constexpr std::size_t kCopyBufferSize = 64 * 1024;

// "host:port", with square brackets round a host that holds a colon.
std::string joinHostPort(const std::string& host, const std::string& port);

// Plain TCP.
class TcpStream : public Stream {
 public:
  explicit TcpStream(asio::ip::tcp::socket sock);
  StreamKind kind() const override { return StreamKind::Tcp; }
  asio::awaitable<IoResult> readSome(asio::mutable_buffer buf) override;
  asio::awaitable<IoResult> writeSome(asio::const_buffer buf) override;
  bool canTryRead() const override { return true; }
  IoResult tryReadSome(asio::mutable_buffer buf) override;
  // Only after a call said "would block": the reactor reports edges.
  asio::awaitable<error_code> waitReadable() override;
  asio::awaitable<error_code> waitWritable();
  bool canCloseRead() const override { return true; }
  bool canCloseWrite() const override { return true; }
  error_code closeRead() override;
  asio::awaitable<error_code> closeWrite() override;
  error_code close() override;
  std::string localAddress() const override { return local_.empty() ? endpointText(true) : local_; }
  std::string remoteAddress() const override { return remote_.empty() ? endpointText(false) : remote_; }
  asio::ip::tcp::socket& socket() { return sock_; }
  bool isOpen() const { return sock_.is_open(); }

 private:
  std::string endpointText(bool local) const;
  asio::ip::tcp::socket sock_;
  mutable std::string local_, remote_;  // kept so that they survive close
};

// A stream whose first bytes were already read into `pending` (the bytes a
// peer sent right behind an HTTP head). Reads drain `pending` first and
// never mix it with a read of the inner stream; everything else goes to the
// inner stream. It has no half-close of its own.
class BufferedStream : public Stream {
 public:
  BufferedStream(StreamPtr inner, std::string pending) : inner_(std::move(inner)), pending_(std::move(pending)) {}
  StreamKind kind() const override { return StreamKind::Buffered; }
  asio::awaitable<IoResult> readSome(asio::mutable_buffer buf) override;
  asio::awaitable<IoResult> writeSome(asio::const_buffer buf) override { return inner_->writeSome(buf); }
  bool canTryRead() const override { return inner_->canTryRead(); }
  IoResult tryReadSome(asio::mutable_buffer buf) override;
  asio::awaitable<error_code> waitReadable() override { return inner_->waitReadable(); }
  asio::awaitable<error_code> flush() override { return inner_->flush(); }
  error_code close() override { return inner_->close(); }
  std::string localAddress() const override { return inner_->localAddress(); }
  std::string remoteAddress() const override { return inner_->remoteAddress(); }
  const StreamPtr& inner() const { return inner_; }
  std::size_t buffered() const { return pending_.size() - pos_; }

 private:
  IoResult takePending(asio::mutable_buffer buf);
  StreamPtr inner_;
  std::string pending_;
  std::size_t pos_ = 0;
};

// TCP connection to host:port (every resolved address in turn). `timeout`
// zero means no limit of its own. `keepAlive` > 0 turns TCP keep-alive on
// with that period.
asio::awaitable<std::shared_ptr<TcpStream>> dialTcp(const std::string& host, const std::string& port,
                                                    std::chrono::milliseconds timeout, std::chrono::seconds keepAlive,
                                                    error_code& ec);

// Wake-up for coroutines on one strand: a waiter resumes when notify is
// called or the limit passes (then `timedOut` is true). Waits may end
// early (a second waiter re-arms the timer), so waiters re-check their
// condition in a loop.
class AsyncEvent {
 public:
  explicit AsyncEvent(const asio::any_io_executor& ex) : timer_(ex) {}
  asio::awaitable<void> wait(bool* timedOut = nullptr,
                             std::chrono::steady_clock::duration limit = std::chrono::steady_clock::duration::max());
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

}  // namespace net

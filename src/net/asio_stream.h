#pragma once
// Asio's AsyncReadStream and AsyncWriteStream over a net::Stream, so that
// Beast's HTTP and WebSocket run on TcpStream and TlsStream. Each call runs
// as a coroutine on the stream's executor and completes as if posted: right
// for protocol flows, not for the relays' hot path (they use the Stream
// interface itself).
//
// Thread rules: those of net::Stream. The executor given is the strand the
// stream is used from; at most one read and one write in flight.

#include <exception>
#include <string>
#include <utility>

#include <boost/beast/core/role.hpp>

#include "net/stream.h"

namespace net {

class AsioStream {
 public:
  using executor_type = asio::any_io_executor;

  AsioStream(executor_type ex, StreamPtr stream) : ex_(std::move(ex)), s_(std::move(stream)) {}

  executor_type get_executor() const noexcept { return ex_; }
  const StreamPtr& stream() const { return s_; }

  // Fills the first non-empty buffer of the sequence, at most.
  template <typename MutableBufferSequence, typename ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return asio::async_initiate<ReadToken, void(error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer b) { start(readOp(s_, b), std::move(handler)); }, token,
        firstBuffer(buffers));
  }

  // Returns once the bytes are in the kernel (a TlsStream keeps no tail
  // queued behind Beast's back). Small buffers of one sequence are gathered
  // into one write, so that a header and its body share TLS records.
  template <typename ConstBufferSequence, typename WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    return asio::async_initiate<WriteToken, void(error_code, std::size_t)>(
        [this](auto handler, Outgoing out) { start(writeOp(s_, std::move(out)), std::move(handler)); }, token,
        gather(buffers));
  }

  // Beast's WebSocket close (found by argument-dependent lookup): as over
  // TCP, the server ends its side first, the client once the server's end
  // is in; then the stream is closed. Over TLS an end is close-notify.
  template <typename TeardownHandler>
  friend void async_teardown(boost::beast::role_type role, AsioStream& s, TeardownHandler&& handler) {
    auto hex = asio::get_associated_executor(handler, s.ex_);
    s.start(teardownOp(s.s_, role == boost::beast::role_type::server),
            asio::bind_executor(hex, [h = std::forward<TeardownHandler>(handler)](error_code ec, std::size_t) mutable {
              std::move(h)(ec);
            }));
  }
  // Blocking forms cannot wait on a coroutine stream: they only close.
  friend void teardown(boost::beast::role_type, AsioStream& s, error_code& ec) { ec = s.s_->close(); }
  // Beast's time-outs end a stream this way.
  friend void beast_close_socket(AsioStream& s) { s.s_->close(); }

 private:
  // At most this much is copied to gather a write; the rest waits for the
  // next call.
  static constexpr std::size_t kGatherLimit = 64 * 1024;

  struct Outgoing {
    asio::const_buffer view;
    std::string copy;  // used instead of `view` when not empty
  };

  template <typename Sequence>
  static asio::mutable_buffer firstBuffer(const Sequence& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it)
      if (asio::mutable_buffer b(*it); b.size() > 0) return b;
    return {};
  }

  template <typename Sequence>
  static Outgoing gather(const Sequence& buffers) {
    Outgoing out;
    std::size_t pieces = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      if (++pieces == 1) {
        out.view = b;
        continue;
      }
      if (pieces == 2) {
        if (out.view.size() >= kGatherLimit) break;
        out.copy.assign(static_cast<const char*>(out.view.data()), out.view.size());
      }
      std::size_t room = kGatherLimit - out.copy.size();
      out.copy.append(static_cast<const char*>(b.data()), std::min(room, b.size()));
      if (out.copy.size() >= kGatherLimit) break;
    }
    return out;
  }

  static asio::awaitable<IoResult> readOp(StreamPtr s, asio::mutable_buffer b) {
    if (b.size() == 0) co_return IoResult{};
    co_return co_await s->readSome(b);
  }

  static asio::awaitable<IoResult> writeOp(StreamPtr s, Outgoing out) {
    asio::const_buffer b = out.copy.empty() ? out.view : asio::buffer(out.copy);
    if (b.size() == 0) co_return IoResult{};
    IoResult r = co_await s->writeSome(b);
    if (!r.ec) r.ec = co_await s->flush();
    co_return r;
  }

  static asio::awaitable<IoResult> teardownOp(StreamPtr s, bool server) {
    if (server)
      if (error_code ec = co_await s->closeWrite()) co_return IoResult{0, ec};
    char buf[2048];
    for (;;) {
      IoResult r = co_await s->readSome(asio::buffer(buf));
      if (r.ec == asio::error::eof) break;
      if (r.ec) co_return IoResult{0, r.ec};
      if (r.n == 0) break;
    }
    if (!server)
      if (error_code ec = co_await s->closeWrite()) co_return IoResult{0, ec};
    co_return IoResult{0, s->close()};
  }

  // Runs `op` on the stream's executor; the handler runs on its own.
  template <typename Handler>
  void start(asio::awaitable<IoResult> op, Handler&& handler) {
    auto hex = asio::get_associated_executor(handler, ex_);
    asio::co_spawn(ex_, std::move(op),
                   asio::bind_executor(hex, [h = std::forward<Handler>(handler)](std::exception_ptr e,
                                                                                 IoResult r) mutable {
                     // Stream calls return their errors; only a failed
                     // allocation throws.
                     if (e) r = IoResult{0, asio::error::no_memory};
                     std::move(h)(r.ec, r.n);
                   }));
  }

  executor_type ex_;
  StreamPtr s_;
};

}  // namespace net

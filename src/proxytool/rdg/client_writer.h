#pragma once
// One client connection of the RD gateway as its writers see it: the packet
// loop and the server-to-client pump both write to it, one write at a time
// (one write in flight per connection; a writer waits for its turn, so a
// fast RDP server cannot queue unbounded data behind a slow client).
//
// Thread rules: the stream belongs to `strand`. send() may be called from
// any coroutine: it runs the write on the strand and resumes the caller on
// its own executor. With `callersOnStrand` the owner promises that every
// caller already runs on the strand, and the hop is skipped (the WebSocket
// transport: loop, pump and socket share one strand).

#include <functional>
#include <memory>
#include <string>

#include "net/stream.h"

namespace proxytool::rdg {

namespace asio = net::asio;

class ClientWriter : public std::enable_shared_from_this<ClientWriter> {
 public:
  // Writes one answer; `binary` chooses the WebSocket message type.
  using WriteFn = std::function<asio::awaitable<net::error_code>(const std::string& bytes, bool binary)>;
  using CloseFn = std::function<void()>;

  ClientWriter(asio::any_io_executor strand, WriteFn write, CloseFn close, bool callersOnStrand)
      : strand_(std::move(strand)),
        write_(std::move(write)),
        close_(std::move(close)),
        direct_(callersOnStrand),
        idle_(strand_) {}

  // Writes `bytes` once the write before it has ended. After close() every
  // send fails with operation_aborted.
  asio::awaitable<net::error_code> send(std::string bytes, bool binary = true) {
    auto self = shared_from_this();
    if (direct_) co_return co_await self->sendHere(std::move(bytes), binary);
    co_return co_await asio::co_spawn(strand_, self->sendHere(std::move(bytes), binary), asio::use_awaitable);
  }

  // Closes the connection on its strand; a write in flight fails.
  void close() {
    asio::post(strand_, [self = shared_from_this()] {
      if (self->closed_) return;
      self->closed_ = true;
      self->close_();
      self->idle_.notify();
    });
  }

  const asio::any_io_executor& strand() const { return strand_; }

 private:
  asio::awaitable<net::error_code> sendHere(std::string bytes, bool binary) {
    while (busy_ && !closed_) co_await idle_.wait();
    if (closed_) co_return asio::error::operation_aborted;
    busy_ = true;
    net::error_code ec = co_await write_(bytes, binary);
    busy_ = false;
    idle_.notify();
    co_return ec;
  }

  asio::any_io_executor strand_;
  WriteFn write_;
  CloseFn close_;
  bool direct_;
  bool busy_ = false;
  bool closed_ = false;
  net::AsyncEvent idle_;
};

}  // namespace proxytool::rdg

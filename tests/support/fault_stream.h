#pragma once
// A net::Stream over scripted input for testing stream consumers at every
// point of failure (the shape of Beast's test::stream and test::fail_count):
// reads come in short pieces (fixed or seeded random sizes), writes are
// captured (and may be short), and a FailCount fails the Nth operation with
// a chosen error. forEachFailurePoint runs a test body once per operation
// the body performs, failing a later one each time.
//
// Operations run at once (no real I/O), so a consumer sees every piece and
// every error in a fixed order: results do not depend on timing.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "net/stream.h"

namespace testsupport {

// Counts operations and fails the one numbered `failAt` (from 0), once.
class FailCount {
 public:
  static constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();

  explicit FailCount(std::size_t failAt = kNever, net::error_code ec = net::asio::error::connection_reset)
      : failAt_(failAt), ec_(ec) {}

  // Called by every counted operation; the error when this one must fail.
  net::error_code step() {
    if (count_++ != failAt_) return {};
    hit_ = true;
    return ec_;
  }
  // The failure happened: the body's result must show it.
  bool hit() const { return hit_; }
  std::size_t failAt() const { return failAt_; }
  std::size_t operations() const { return count_; }
  const net::error_code& error() const { return ec_; }

 private:
  std::size_t failAt_;
  net::error_code ec_;
  std::size_t count_ = 0;
  bool hit_ = false;
};

class FaultStream : public net::Stream {
 public:
  // `fc` (optional) must outlive the stream; several streams may share one,
  // so that the count runs over all of a test's operations.
  explicit FaultStream(std::string input, FailCount* fc = nullptr) : input_(std::move(input)), fc_(fc) {}

  // Each read gives at most `n` bytes (0: as many as fit).
  FaultStream& readSize(std::size_t n) {
    readMax_ = n;
    seed_ = 0;
    return *this;
  }
  // Each read gives between 1 and `max` bytes, sizes drawn from `seed`
  // (same seed, same pieces).
  FaultStream& randomReadSizes(std::uint32_t seed, std::size_t max) {
    readMax_ = std::max<std::size_t>(max, 1);
    seed_ = seed ? seed : 1;
    return *this;
  }
  // Each write takes at most `n` bytes (0: all).
  FaultStream& writeSize(std::size_t n) {
    writeMax_ = n;
    return *this;
  }
  // What a read gives once the input is used up (eof unless set).
  FaultStream& endWith(net::error_code ec) {
    end_ = ec;
    return *this;
  }
  // Offers tryReadSome; every piece is announced by one "would block" and
  // a waitReadable, so that both paths of a consumer run.
  FaultStream& tryReads(bool on = true) {
    tryReads_ = on;
    return *this;
  }

  const std::string& written() const { return written_; }
  std::size_t consumed() const { return pos_; }
  bool writeClosed() const { return writeClosed_; }
  bool closed() const { return closed_; }

  net::StreamKind kind() const override { return net::StreamKind::Other; }

  net::asio::awaitable<net::IoResult> readSome(net::asio::mutable_buffer buf) override { co_return readNow(buf); }
  net::asio::awaitable<net::IoResult> writeSome(net::asio::const_buffer buf) override {
    if (closed_) co_return net::IoResult{0, net::asio::error::bad_descriptor};
    if (net::error_code ec = step()) co_return net::IoResult{0, ec};
    if (writeClosed_) co_return net::IoResult{0, net::asio::error::broken_pipe};
    std::size_t n = writeMax_ ? std::min(writeMax_, buf.size()) : buf.size();
    written_.append(static_cast<const char*>(buf.data()), n);
    co_return net::IoResult{n, {}};
  }
  bool canTryRead() const override { return tryReads_; }
  net::IoResult tryReadSome(net::asio::mutable_buffer buf) override {
    if (!tryReads_) return net::IoResult{0, net::asio::error::operation_not_supported};
    if (!readable_ && !closed_ && pos_ < input_.size()) return net::IoResult{0, net::asio::error::would_block};
    readable_ = false;
    return readNow(buf);
  }
  net::asio::awaitable<net::error_code> waitReadable() override {
    if (net::error_code ec = step()) co_return ec;
    readable_ = true;
    co_return net::error_code{};
  }
  net::asio::awaitable<net::error_code> flush() override {
    if (closed_) co_return net::asio::error::bad_descriptor;
    co_return step();
  }
  bool canCloseRead() const override { return true; }
  bool canCloseWrite() const override { return true; }
  net::error_code closeRead() override {
    readClosed_ = true;
    return {};
  }
  net::asio::awaitable<net::error_code> closeWrite() override {
    if (net::error_code ec = step()) co_return ec;
    writeClosed_ = true;
    co_return net::error_code{};
  }
  net::error_code close() override {
    closed_ = true;
    return {};
  }

 private:
  net::error_code step() { return fc_ ? fc_->step() : net::error_code{}; }

  net::IoResult readNow(net::asio::mutable_buffer buf) {
    if (closed_) return net::IoResult{0, net::asio::error::bad_descriptor};
    if (net::error_code ec = step()) return net::IoResult{0, ec};
    if (readClosed_ || pos_ == input_.size()) return net::IoResult{0, end_};
    if (buf.size() == 0) return net::IoResult{};
    std::size_t n = std::min(buf.size(), input_.size() - pos_);
    if (readMax_) n = std::min(n, nextPiece());
    std::memcpy(buf.data(), input_.data() + pos_, n);
    pos_ += n;
    return net::IoResult{n, {}};
  }

  // xorshift32: the same pieces with every standard library.
  std::size_t nextPiece() {
    if (!seed_) return readMax_;
    seed_ ^= seed_ << 13;
    seed_ ^= seed_ >> 17;
    seed_ ^= seed_ << 5;
    return 1 + seed_ % readMax_;
  }

  std::string input_;
  FailCount* fc_;
  std::size_t pos_ = 0;
  std::size_t readMax_ = 0;
  std::uint32_t seed_ = 0;
  std::size_t writeMax_ = 0;
  net::error_code end_ = net::asio::error::eof;
  bool tryReads_ = false;
  bool readable_ = false;
  bool readClosed_ = false;
  bool writeClosed_ = false;
  bool closed_ = false;
  std::string written_;
};

// Runs `body(FailCount&)` with the failure at operation 0, 1, 2, ... until
// a run ends without reaching it; the body checks its own outcome each time
// (fc.hit(): the injected error, else the full result). Returns the number
// of failure points tried, i.e. the operations of a clean run. Throws when
// the body never gets through `limit` runs.
template <typename Body>
std::size_t forEachFailurePoint(Body&& body, net::error_code ec = net::asio::error::connection_reset,
                                std::size_t limit = 100000) {
  for (std::size_t n = 0; n < limit; ++n) {
    FailCount fc(n, ec);
    body(fc);
    if (!fc.hit()) return n;
  }
  throw std::runtime_error("forEachFailurePoint: the body still fails after the limit");
}

}  // namespace testsupport

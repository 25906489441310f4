#pragma once
// A stream that is not TCP and only passes calls on: TLS over it goes
// through the TLS stream's own BIO (the way TLS runs inside an HTTPS
// proxy's tunnel).

#include "net/stream.h"

namespace testsupport {

class ForwardingStream : public net::Stream {
 public:
  explicit ForwardingStream(net::StreamPtr inner) : inner_(std::move(inner)) {}
  net::StreamKind kind() const override { return net::StreamKind::Other; }
  net::asio::awaitable<net::IoResult> readSome(net::asio::mutable_buffer b) override { return inner_->readSome(b); }
  net::asio::awaitable<net::IoResult> writeSome(net::asio::const_buffer b) override { return inner_->writeSome(b); }
  net::error_code close() override { return inner_->close(); }

 private:
  net::StreamPtr inner_;
};

}  // namespace testsupport

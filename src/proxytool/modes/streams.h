#pragma once

#include "base/timetext.h"
// The stream modes: one byte stream per client between the client and the
// access tier. Standard input/output as one stream, the two-way pump with
// half-closes (`fuse`), the half-close helpers shared with the CONNECT
// modes, and the SSH and TCP runners.

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "net/stream.h"
#include "proxytool/context.h"

namespace proxytool {

namespace asio = net::asio;

// `streamConn`: reads standard input, writes standard output. Closing a
// side puts /dev/null in its place, so the peer sees the end and nothing
// opened later can take the descriptor number.
class StdioStream : public net::Stream {
 public:
  StdioStream(const asio::any_io_executor& ex, int inFd = 0, int outFd = 1);
  ~StdioStream() override;
  net::StreamKind kind() const override { return net::StreamKind::Stdio; }
  asio::awaitable<net::IoResult> readSome(asio::mutable_buffer buf) override;
  asio::awaitable<net::IoResult> writeSome(asio::const_buffer buf) override;
  bool canCloseRead() const override { return true; }
  bool canCloseWrite() const override { return true; }
  net::error_code closeRead() override;
  asio::awaitable<net::error_code> closeWrite() override;
  net::error_code close() override;

 private:
  net::error_code closeSide(asio::posix::stream_descriptor& d, int fd);
  int inFd_, outFd_;
  asio::posix::stream_descriptor in_, out_;
};

// `tcpCloseRead` / `tcpCloseWrite`: the half-closes of `fuse`, returning a
// description for the log.
std::string tcpCloseRead(net::Stream* conn);
asio::awaitable<std::string> tcpCloseWrite(net::Stream* conn);
// `closeRead` / `closeWrite`: close one side when the stream can, else the
// whole stream.
void closeRead(net::Stream& conn);
asio::awaitable<void> closeWrite(net::Stream& conn);

// `fuse`: pumps both ways until both directions ended (or the second one
// outlived `settings.secondDoneTimeout`); both streams are closed on return.
// Both streams must live on the calling coroutine's strand.
asio::awaitable<void> fuse(const ToolContext& ctx, net::StreamPtr frontEnd, net::StreamPtr backEnd);

asio::awaitable<base::Status> doSshProxy(const ToolContext& ctx, net::StreamPtr frontEnd, const std::string& host,
                                         const std::string& port, const Configuration& config);
asio::awaitable<base::Status> doSshConnectProxy(const ToolContext& ctx, net::StreamPtr frontEnd,
                                                const std::string& proxyHost, const std::string& proxyPort,
                                                const std::string& destHost, const std::string& destPort,
                                                const Configuration& config);
// Returns only when the listener cannot be opened. Every accepted
// connection runs on a strand of its own.
asio::awaitable<base::Status> doTcpProxy(ToolContextPtr ctx, std::uint16_t listenPort, std::string destHost,
                                         std::string destPort);

// Accept errors that pass (out of descriptors or buffers, an aborted
// handshake).
bool temporaryAcceptError(const net::error_code& ec);

// "5ms", "1s".
using base::durationText;

// Writes all of `text` to standard output, unbuffered (the "Ready" line a
// caller waits for must not sit in a stdio buffer).
void writeStdout(std::string_view text);

// Opens a loopback listener on `port` ("listen tcp 127.0.0.1:<port>: ..."
// errors).
base::Result<asio::ip::tcp::acceptor> listenLoopback(const asio::any_io_executor& ex, std::uint16_t port);

}  // namespace proxytool

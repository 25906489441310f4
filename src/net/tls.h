#pragma once
// The one TLS stream: over any net::Stream (so TLS also runs inside a
// CONNECT tunnel of an HTTPS proxy), with contexts from crypto/tls_context.h.
// Over plain TCP, OpenSSL reads and writes the socket itself (no copy of
// the records in between); over anything else it goes through the stream's
// own BIO. Beast's HTTP and WebSocket run on it through net::AsioStream.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "crypto/tls_context.h"
#include "net/stream.h"

struct ssl_st;

namespace net {

// Error category of TLS failures, with OpenSSL's texts. A peer's end without
// close-notify, where the context counts it as an error, is
// asio::ssl::error::stream_truncated.
const boost::system::error_category& tlsCategory();

class TlsStream : public Stream {
 public:
  enum class Role { Client, Server };
  // `ex`: the strand of the session. `serverName`: the name (or IP literal) the peer's certificate must
  // carry; also sent as SNI when it is a name. Empty for servers.
  TlsStream(const asio::any_io_executor& ex, StreamPtr lower, crypto::TlsContextPtr ctx, Role role,
            std::string serverName);
  ~TlsStream() override;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  StreamKind kind() const override { return StreamKind::Tls; }
  // Runs the handshake unless done; the first read or write also does.
  asio::awaitable<error_code> handshake();
  bool handshakeComplete() const { return hs_ == Hs::Done; }
  asio::awaitable<IoResult> readSome(asio::mutable_buffer buf) override;
  // Over TCP a write may end with the tail of its records still queued
  // (at most one write's worth); the next write, flush() and closeWrite()
  // send it first.
  asio::awaitable<IoResult> writeSome(asio::const_buffer buf) override;
  bool canTryRead() const override { return tcp_ != nullptr; }
  IoResult tryReadSome(asio::mutable_buffer buf) override;
  // Also runs the handshake when it has not been done.
  asio::awaitable<error_code> waitReadable() override;
  asio::awaitable<error_code> flush() override;
  bool canCloseWrite() const override { return true; }
  // Sends close-notify when the handshake has completed (reading goes on);
  // does nothing before.
  asio::awaitable<error_code> closeWrite() override;
  error_code close() override { return lower_->close(); }
  std::string localAddress() const override { return lower_->localAddress(); }
  std::string remoteAddress() const override { return lower_->remoteAddress(); }
  const StreamPtr& lower() const { return lower_; }
  // True when OpenSSL works on the TCP socket itself.
  bool onSocket() const { return tcp_ != nullptr; }

 private:
  enum class Hs { None, Running, Done, Failed };
  friend struct TlsBio;
  friend struct TlsSocketBio;
  error_code sslError(int ret);

  // Socket mode.
  int sockRead(char* data, int len);
  int sockWrite(const char* data, int len);
  // Runs `op` (an SSL call) until it stops asking for readiness.
  template <typename Op>
  asio::awaitable<error_code> onSocketCall(Op op);
  asio::awaitable<error_code> sendQueued();
  TcpStream* tcp_ = nullptr;  // lower_ when OpenSSL uses its socket
  int sockErrno_ = 0;         // of the last failed socket call
  bool sockEof_ = false;
  bool readWantsWrite_ = false;
  // An end or error met behind bytes that were delivered first; OpenSSL
  // does not repeat every error.
  error_code readEnd_;
  // While set, records go to the thread's batch, sent in one call.
  bool batching_ = false;
  // What the socket did not take yet.
  std::string queued_;
  std::size_t queuedPos_ = 0;

  // Mode over any other stream.
  int bioRead(char* data, int len);
  int bioWrite(const char* data, int len);
  asio::awaitable<error_code> fill();
  asio::awaitable<error_code> flushOut(bool waitForOthers);
  std::vector<char> in_;
  std::size_t inPos_ = 0, inEnd_ = 0;
  bool lowerEof_ = false;
  // Ciphertext waiting to be sent; what OpenSSL writes while a flush is
  // sending `out_` waits in `late_`.
  std::string out_, late_;
  bool flushing_ = false;
  error_code writeErr_;
  AsyncEvent flushDone_;

  StreamPtr lower_;
  crypto::TlsContextPtr ctx_;
  ssl_st* ssl_ = nullptr;
  Hs hs_ = Hs::None;
  error_code hsErr_;
  AsyncEvent hsDone_;
};

}  // namespace net

#include "net/tls.h"

#include <cstring>

#include <sys/socket.h>

#include <cerrno>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

namespace net {

namespace {

using asio::redirect_error;
using asio::use_awaitable;

class TlsCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tls"; }
  std::string message(int ev) const override {
    // Negative values carry an X.509 verification result.
    if (ev < 0) return fmt::format("tls: failed to verify certificate: {}", X509_verify_cert_error_string(-ev));
    const char* r = ERR_reason_error_string(static_cast<unsigned long>(ev));
    return r ? fmt::format("tls: {}", r) : fmt::format("tls: error {}", ev);
  }
};

}  // namespace

const boost::system::error_category& tlsCategory() {
  static TlsCategory cat;
  return cat;
}

// ---- the stream's BIOs -------------------------------------------------------

// Over any stream: OpenSSL reads from `in_` and writes to `out_`, which the
// coroutines fill and send.
struct TlsBio {
  static BIO_METHOD* method() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "corvel-stream");
      BIO_meth_set_write(bm, [](BIO* b, const char* data, int len) {
        return static_cast<TlsStream*>(BIO_get_data(b))->bioWrite(data, len);
      });
      BIO_meth_set_read(bm, [](BIO* b, char* data, int len) {
        return static_cast<TlsStream*>(BIO_get_data(b))->bioRead(data, len);
      });
      BIO_meth_set_ctrl(bm, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
      BIO_meth_set_create(bm, [](BIO* b) {
        BIO_set_init(b, 1);
        return 1;
      });
      return bm;
    }();
    return m;
  }
};

// Over TCP: OpenSSL on the socket itself. Not OpenSSL's socket BIO: that
// one writes with write(2), which raises SIGPIPE on a reset connection, and
// it would keep using the descriptor number after the stream closed it.
struct TlsSocketBio {
  static BIO_METHOD* method() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "corvel-socket");
      BIO_meth_set_write(bm, [](BIO* b, const char* data, int len) {
        return static_cast<TlsStream*>(BIO_get_data(b))->sockWrite(data, len);
      });
      BIO_meth_set_read(bm, [](BIO* b, char* data, int len) {
        return static_cast<TlsStream*>(BIO_get_data(b))->sockRead(data, len);
      });
      BIO_meth_set_ctrl(bm, [](BIO* b, int cmd, long, void*) -> long {
        if (cmd == BIO_CTRL_FLUSH) return 1;
        // Lets OpenSSL tell the peer's end of stream from a failure.
        if (cmd == BIO_CTRL_EOF) return static_cast<TlsStream*>(BIO_get_data(b))->sockEof_ ? 1 : 0;
        return 0;
      });
      BIO_meth_set_create(bm, [](BIO* b) {
        BIO_set_init(b, 1);
        return 1;
      });
      return bm;
    }();
    return m;
  }
};

namespace {
constexpr std::size_t kTlsInputSize = 16 * 1024 + 512;
// Plaintext one write encrypts at most: its records go out in one send.
constexpr std::size_t kTlsWriteBatch = kCopyBufferSize;
// The records of the write in progress on this thread. Used only between
// two suspension points, so one per thread serves every stream.
thread_local std::string tlsBatch;

error_code lastSocketError() { return error_code(errno, boost::system::system_category()); }

// Called before waiting for the peer: in spite of SSL_MODE_RELEASE_BUFFERS,
// OpenSSL 3.0 kept a 16 KiB read buffer in every idle session. Frees the
// record buffers only when they hold nothing, and only for contexts that
// release them (a busy connection's context keeps them).
void releaseIdleBuffers(SSL* ssl) {
  if (SSL_get_mode(ssl) & SSL_MODE_RELEASE_BUFFERS) SSL_free_buffers(ssl);
}
}  // namespace

TlsStream::TlsStream(const asio::any_io_executor& ex, StreamPtr lower, crypto::TlsContextPtr ctx, Role role,
                     std::string serverName)
    : flushDone_(ex), lower_(std::move(lower)), ctx_(std::move(ctx)), hsDone_(ex) {
  ssl_ = SSL_new(ctx_.get());
  if (lower_->kind() == StreamKind::Tcp) tcp_ = static_cast<TcpStream*>(lower_.get());
  BIO* bio = BIO_new(tcp_ ? TlsSocketBio::method() : TlsBio::method());
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
  if (role == Role::Client) {
    SSL_set_connect_state(ssl_);
    if (!serverName.empty()) {
      boost::system::error_code ec;
      (void)asio::ip::make_address(serverName, ec);
      if (ec) {
        SSL_set_tlsext_host_name(ssl_, serverName.c_str());
        SSL_set1_host(ssl_, serverName.c_str());
      } else {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), serverName.c_str());
      }
    }
  } else {
    SSL_set_accept_state(ssl_);
  }
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

error_code TlsStream::sslError(int ret) {
  int e = SSL_get_error(ssl_, ret);
  if (e == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  long verify = SSL_get_verify_result(ssl_);
  unsigned long queued = ERR_peek_last_error();
  if (verify != X509_V_OK && ERR_GET_REASON(queued) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    ERR_clear_error();
    return error_code(-static_cast<int>(verify), tlsCategory());
  }
  if (ERR_GET_LIB(queued) == ERR_LIB_SSL && ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    ERR_clear_error();
    return asio::ssl::error::stream_truncated;
  }
  if (queued) {
    ERR_clear_error();
    return error_code(static_cast<int>(queued), tlsCategory());
  }
  if (e == SSL_ERROR_SYSCALL && (lowerEof_ || sockEof_)) return asio::error::eof;
  if (e == SSL_ERROR_SYSCALL && sockErrno_ != 0) return error_code(sockErrno_, boost::system::system_category());
  return asio::error::connection_aborted;
}

// ---- socket mode -------------------------------------------------------------

int TlsStream::sockRead(char* data, int len) {
  BIO* b = SSL_get_rbio(ssl_);
  BIO_clear_retry_flags(b);
  if (!tcp_->isOpen()) {
    sockErrno_ = EBADF;
    return -1;
  }
  for (;;) {
    ssize_t n = ::recv(tcp_->socket().native_handle(), data, static_cast<std::size_t>(len), 0);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) {
      sockEof_ = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      BIO_set_retry_read(b);
    else
      sockErrno_ = errno;
    return -1;
  }
}

int TlsStream::sockWrite(const char* data, int len) {
  BIO* b = SSL_get_wbio(ssl_);
  BIO_clear_retry_flags(b);
  if (batching_) {
    tlsBatch.append(data, static_cast<std::size_t>(len));
    return len;
  }
  if (queuedPos_ < queued_.size()) {
    // Behind what is already waiting (an alert or key update while a write's
    // tail is queued).
    queued_.append(data, static_cast<std::size_t>(len));
    return len;
  }
  if (!tcp_->isOpen()) {
    sockErrno_ = EBADF;
    return -1;
  }
  for (;;) {
    ssize_t n = ::send(tcp_->socket().native_handle(), data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      BIO_set_retry_write(b);
    else
      sockErrno_ = errno;
    return -1;
  }
}

template <typename Op>
asio::awaitable<error_code> TlsStream::onSocketCall(Op op) {
  for (;;) {
    ERR_clear_error();
    sockErrno_ = 0;
    int r = op();
    if (r > 0) co_return error_code{};
    error_code ec;
    switch (SSL_get_error(ssl_, r)) {
      case SSL_ERROR_WANT_READ:
        ec = co_await tcp_->waitReadable();
        break;
      case SSL_ERROR_WANT_WRITE:
        ec = co_await tcp_->waitWritable();
        break;
      default:
        co_return sslError(r);
    }
    if (ec) co_return ec;
  }
}

asio::awaitable<error_code> TlsStream::sendQueued() {
  error_code ec;
  while (queuedPos_ < queued_.size()) {
    if (!tcp_->isOpen()) {
      ec = asio::error::bad_descriptor;
      break;
    }
    ssize_t n = ::send(tcp_->socket().native_handle(), queued_.data() + queuedPos_, queued_.size() - queuedPos_,
                       MSG_NOSIGNAL);
    if (n > 0) {
      queuedPos_ += static_cast<std::size_t>(n);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if ((ec = co_await tcp_->waitWritable())) break;
    } else if (errno != EINTR) {
      ec = lastSocketError();
      break;
    }
  }
  // An idle session keeps no buffer.
  std::string().swap(queued_);
  queuedPos_ = 0;
  co_return ec;
}

IoResult TlsStream::tryReadSome(asio::mutable_buffer buf) {
  if (!tcp_ || hs_ != Hs::Done) return IoResult{0, asio::error::would_block};
  if (buf.size() == 0) return IoResult{};
  if (readEnd_) return IoResult{0, readEnd_};
  // Every record that is already here, so that one write carries them all.
  std::size_t total = 0;
  while (total < buf.size()) {
    ERR_clear_error();
    sockErrno_ = 0;
    std::size_t n = 0;
    int r = SSL_read_ex(ssl_, static_cast<char*>(buf.data()) + total, buf.size() - total, &n);
    if (r == 1) {
      total += n;
      continue;
    }
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      readWantsWrite_ = e == SSL_ERROR_WANT_WRITE;
      if (total > 0) break;
      if (e == SSL_ERROR_WANT_READ) releaseIdleBuffers(ssl_);
      return IoResult{0, asio::error::would_block};
    }
    error_code ec = sslError(r);
    // The bytes before an end or error are delivered first; the end comes
    // with the next call.
    if (total > 0) {
      readEnd_ = ec;
      break;
    }
    return IoResult{0, ec};
  }
  return IoResult{total, {}};
}

asio::awaitable<error_code> TlsStream::waitReadable() {
  if (!tcp_) co_return error_code{};
  if (hs_ != Hs::Done) co_return co_await handshake();
  co_return readWantsWrite_ ? co_await tcp_->waitWritable() : co_await tcp_->waitReadable();
}

asio::awaitable<error_code> TlsStream::flush() {
  if (!tcp_) co_return error_code{};
  co_return co_await sendQueued();
}

// ---- mode over any other stream ----------------------------------------------

int TlsStream::bioRead(char* data, int len) {
  BIO* b = SSL_get_rbio(ssl_);
  BIO_clear_retry_flags(b);
  if (inPos_ < inEnd_) {
    std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(len), inEnd_ - inPos_);
    std::memcpy(data, in_.data() + inPos_, n);
    inPos_ += n;
    return static_cast<int>(n);
  }
  if (lowerEof_) return 0;
  BIO_set_retry_read(b);
  return -1;
}

int TlsStream::bioWrite(const char* data, int len) {
  BIO_clear_retry_flags(SSL_get_wbio(ssl_));
  if (writeErr_) return -1;
  (flushing_ ? late_ : out_).append(data, static_cast<std::size_t>(len));
  return len;
}

asio::awaitable<error_code> TlsStream::fill() {
  if (in_.empty()) in_.resize(kTlsInputSize);
  inPos_ = inEnd_ = 0;
  IoResult r = co_await lower_->readSome(asio::buffer(in_));
  inEnd_ = r.n;
  if (r.ec == asio::error::eof) {
    lowerEof_ = true;
    co_return error_code{};
  }
  co_return r.ec;
}

asio::awaitable<error_code> TlsStream::flushOut(bool waitForOthers) {
  if (flushing_) {
    // The running flush sends whatever is queued, ours included.
    if (!waitForOthers) co_return error_code{};
    while (flushing_) co_await flushDone_.wait();
  }
  if (writeErr_) co_return writeErr_;
  flushing_ = true;
  while (!out_.empty() && !writeErr_) {
    IoResult r = co_await writeAll(*lower_, asio::buffer(out_));
    if (r.ec) writeErr_ = r.ec;
    out_.clear();
    if (!late_.empty()) {
      out_.swap(late_);
      late_.clear();
    }
  }
  flushing_ = false;
  flushDone_.notify();
  co_return writeErr_;
}

// ---- both modes --------------------------------------------------------------

asio::awaitable<error_code> TlsStream::handshake() {
  if (hs_ == Hs::Done) co_return error_code{};
  if (hs_ == Hs::Failed) co_return hsErr_;
  if (hs_ == Hs::Running) {
    while (hs_ == Hs::Running) co_await hsDone_.wait();
    co_return hs_ == Hs::Done ? error_code{} : hsErr_;
  }
  hs_ = Hs::Running;
  error_code ec;
  if (tcp_) {
    ec = co_await onSocketCall([this] { return SSL_do_handshake(ssl_); });
    if (ec == asio::error::eof) ec = asio::error::connection_reset;
  }
  while (!tcp_) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    if (r == 1) {
      ec = co_await flushOut(true);
      break;
    }
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ) {
      // Our flight first: the peer answers only after it has it.
      if ((ec = co_await flushOut(true))) break;
      if ((ec = co_await fill())) break;
      continue;
    }
    ec = sslError(r);
    if (ec == asio::error::eof) ec = asio::error::connection_reset;
    // An alert for the peer may be queued.
    co_await flushOut(true);
    break;
  }
  hs_ = ec ? Hs::Failed : Hs::Done;
  hsErr_ = ec;
  hsDone_.notify();
  co_return ec;
}

asio::awaitable<IoResult> TlsStream::readSome(asio::mutable_buffer buf) {
  if (hs_ != Hs::Done)
    if (error_code ec = co_await handshake()) co_return IoResult{0, ec};
  if (tcp_) {
    for (;;) {
      IoResult r = tryReadSome(buf);
      if (r.ec != asio::error::would_block) co_return r;
      if (error_code ec = co_await waitReadable()) co_return IoResult{0, ec};
    }
  }
  for (;;) {
    ERR_clear_error();
    std::size_t n = 0;
    int r = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
    if (r == 1) {
      if (!out_.empty() || !late_.empty()) co_await flushOut(false);
      co_return IoResult{n, {}};
    }
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ) {
      if (!out_.empty() || !late_.empty()) co_await flushOut(false);
      releaseIdleBuffers(ssl_);
      if (error_code ec = co_await fill()) co_return IoResult{0, ec};
      continue;
    }
    co_return IoResult{0, sslError(r)};
  }
}

asio::awaitable<IoResult> TlsStream::writeSome(asio::const_buffer buf) {
  if (hs_ != Hs::Done)
    if (error_code ec = co_await handshake()) co_return IoResult{0, ec};
  if (buf.size() == 0) co_return IoResult{};
  std::size_t n = 0;
  if (tcp_) {
    // The previous write's tail first, so that at most one write's worth
    // waits here: a slow peer stops the writer.
    if (error_code ec = co_await sendQueued()) co_return IoResult{0, ec};
    if (!tcp_->isOpen()) co_return IoResult{0, asio::error::bad_descriptor};
    tlsBatch.clear();
    batching_ = true;
    ERR_clear_error();
    sockErrno_ = 0;
    int r = SSL_write_ex(ssl_, buf.data(), std::min(buf.size(), kTlsWriteBatch), &n);
    batching_ = false;
    if (r != 1) co_return IoResult{0, sslError(r)};
    std::size_t sent = 0;
    while (sent < tlsBatch.size()) {
      ssize_t k = ::send(tcp_->socket().native_handle(), tlsBatch.data() + sent, tlsBatch.size() - sent, MSG_NOSIGNAL);
      if (k > 0) {
        sent += static_cast<std::size_t>(k);
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        break;
      } else if (errno != EINTR) {
        co_return IoResult{0, lastSocketError()};
      }
    }
    if (sent < tlsBatch.size()) {
      queued_.assign(tlsBatch, sent);
      queuedPos_ = 0;
    }
    co_return IoResult{n, {}};
  }
  ERR_clear_error();
  int r = SSL_write_ex(ssl_, buf.data(), buf.size(), &n);
  if (r != 1) co_return IoResult{0, writeErr_ ? writeErr_ : sslError(r)};
  // Only report the bytes as written once they are on their way: this is
  // what keeps a slow peer from making us buffer.
  error_code ec = co_await flushOut(true);
  co_return IoResult{ec ? 0 : n, ec};
}

asio::awaitable<error_code> TlsStream::closeWrite() {
  if (hs_ != Hs::Done) co_return error_code{};
  if (tcp_) {
    if (error_code ec = co_await sendQueued()) co_return ec;
    // 0: our close-notify is out, the peer's not yet in; reading goes on.
    error_code ec = co_await onSocketCall([this] { return SSL_shutdown(ssl_) >= 0 ? 1 : -1; });
    // The peer may be slow to end its side: the alert's buffer need not wait.
    releaseIdleBuffers(ssl_);
    co_return ec;
  }
  ERR_clear_error();
  SSL_shutdown(ssl_);
  ERR_clear_error();
  co_return co_await flushOut(true);
}

}  // namespace net

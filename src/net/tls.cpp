#include "net/tls.h"

#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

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

// Texts of OpenSSL's error queue, oldest last; the queue is emptied.
std::string opensslErrors(std::string_view fallback) {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    const char* reason = ERR_reason_error_string(e);
    text = reason ? reason : buf;
  }
  return text.empty() ? std::string(fallback) : text;
}

X509Ptr wrap(X509* x) { return X509Ptr(x, X509_free); }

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

base::Result<std::string> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return base::fail(fmt::format("read {}: {}", path, std::strerror(errno)));
  return ss.str();
}

const boost::system::error_category& tlsCategory() {
  static TlsCategory cat;
  return cat;
}

base::Result<X509Ptr> parseDerCertificate(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) return base::fail("x509: " + opensslErrors("malformed certificate"));
  return wrap(x);
}

base::Result<X509Ptr> parseFirstPemCertificate(const std::string& pem, const std::string& noPemText) {
  // The first PEM block, whatever its type; it must then be a certificate.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  ERR_clear_error();
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return base::fail(noPemText);
  }
  std::string der(reinterpret_cast<char*>(data), static_cast<std::size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return parseDerCertificate(der);
}

base::Result<KeyPair> loadKeyPair(const std::string& certFile, const std::string& keyFile) {
  auto certPem = readWholeFile(certFile);
  if (!certPem) return std::unexpected(certPem.error());
  auto keyPem = readWholeFile(keyFile);
  if (!keyPem) return std::unexpected(keyPem.error());
  return parseKeyPair(*certPem, *keyPem);
}

base::Result<KeyPair> parseKeyPair(const std::string& certPemText, const std::string& keyPemText) {
  const std::string* certPem = &certPemText;
  const std::string* keyPem = &keyPemText;
  KeyPair kp;
  ERR_clear_error();
  {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(certPem->data(), static_cast<int>(certPem->size())), BIO_free);
    while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) kp.chain.push_back(wrap(x));
    ERR_clear_error();
  }
  if (kp.chain.empty()) return base::fail("tls: failed to find any PEM data in certificate input");
  {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(keyPem->data(), static_cast<int>(keyPem->size())), BIO_free);
    EVP_PKEY* k = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    if (!k) {
      ERR_clear_error();
      return base::fail("tls: failed to find any PEM data in key input");
    }
    kp.key = PKeyPtr(k, EVP_PKEY_free);
  }
  if (X509_check_private_key(kp.chain.front().get(), kp.key.get()) != 1) {
    ERR_clear_error();
    return base::fail("tls: private key does not match public key");
  }
  return kp;
}

const std::vector<X509Ptr>& systemRootCertificates() {
  static const std::vector<X509Ptr> roots = [] {
    std::vector<X509Ptr> out;
    const char* env = std::getenv(X509_get_default_cert_file_env());
    std::string file = env && *env ? env : X509_get_default_cert_file();
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(file.c_str(), "r"), BIO_free);
    if (bio) {
      while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.push_back(wrap(x));
    }
    ERR_clear_error();
    return out;
  }();
  return roots;
}

Validity certificateValidity(X509* cert) {
  Validity v;
  v.expired = X509_cmp_current_time(X509_get0_notAfter(cert)) < 0;
  v.notYetValid = X509_cmp_current_time(X509_get0_notBefore(cert)) > 0;
  return v;
}

namespace {

base::Result<TlsContextPtr> newContext(const SSL_METHOD* method, const std::vector<X509Ptr>& roots) {
  SSL_CTX* raw = SSL_CTX_new(method);
  if (!raw) return base::fail(opensslErrors("tls: cannot create context"));
  TlsContextPtr ctx(raw, SSL_CTX_free);
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  // Idle sessions give their record buffers back; EOF without close-notify
  // counts as an end (many servers never send it); no renegotiation.
  SSL_CTX_set_mode(raw, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE);
  SSL_CTX_set_options(raw, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  // Whole socket reads, not a header and then a body per record.
  SSL_CTX_set_read_ahead(raw, 1);
  X509_STORE* store = SSL_CTX_get_cert_store(raw);
  for (const auto& c : roots) X509_STORE_add_cert(store, c.get());  // takes a reference
  ERR_clear_error();
  return ctx;
}

base::Status usePair(SSL_CTX* ctx, const KeyPair& kp) {
  if (SSL_CTX_use_certificate(ctx, kp.chain.front().get()) != 1 || SSL_CTX_use_PrivateKey(ctx, kp.key.get()) != 1)
    return base::fail(opensslErrors("tls: cannot use key pair"));
  for (std::size_t i = 1; i < kp.chain.size(); ++i) {
    X509_up_ref(kp.chain[i].get());
    if (SSL_CTX_add_extra_chain_cert(ctx, kp.chain[i].get()) != 1) {
      X509_free(kp.chain[i].get());
      return base::fail(opensslErrors("tls: cannot use certificate chain"));
    }
  }
  return {};
}

}  // namespace

base::Result<TlsContextPtr> makeClientContext(const std::vector<X509Ptr>& roots, const KeyPair* clientPair) {
  auto ctx = newContext(TLS_client_method(), roots);
  if (!ctx) return ctx;
  if (clientPair)
    if (auto st = usePair(ctx->get(), *clientPair); !st) return std::unexpected(st.error());
  SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

namespace {
struct DynamicLoader {
  std::function<base::Result<KeyPair>()> load;
};
int dynamicLoaderIndex() {
  static int idx = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<DynamicLoader*>(ptr);
      });
  return idx;
}
int certCallback(SSL* ssl, void*) {
  auto* dl = static_cast<DynamicLoader*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), dynamicLoaderIndex()));
  if (!dl) return 0;
  auto kp = dl->load();
  if (!kp) {
    ERR_raise_data(ERR_LIB_SSL, SSL_R_CERTIFICATE_VERIFY_FAILED, "%s", kp.error().text().c_str());
    return 0;
  }
  if (SSL_use_certificate(ssl, kp->chain.front().get()) != 1 || SSL_use_PrivateKey(ssl, kp->key.get()) != 1) return 0;
  for (std::size_t i = 1; i < kp->chain.size(); ++i) SSL_add1_chain_cert(ssl, kp->chain[i].get());
  return 1;
}
}  // namespace

base::Result<TlsContextPtr> makeServerContextDynamic(const std::vector<X509Ptr>& roots,
                                                     std::function<base::Result<KeyPair>()> loader) {
  auto ctx = newContext(TLS_server_method(), roots);
  if (!ctx) return ctx;
  SSL_CTX_set_ex_data(ctx->get(), dynamicLoaderIndex(), new DynamicLoader{std::move(loader)});
  SSL_CTX_set_cert_cb(ctx->get(), certCallback, nullptr);
  return ctx;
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
}  // namespace

TlsStream::TlsStream(const asio::any_io_executor& ex, StreamPtr lower, TlsContextPtr ctx, Role role,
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
      return IoResult{0, asio::error::would_block};
    }
    error_code ec = sslError(r);
    // The bytes before an end or error are delivered first; the end shows
    // again on the next call.
    if (total > 0) break;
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
    co_return co_await onSocketCall([this] { return SSL_shutdown(ssl_) >= 0 ? 1 : -1; });
  }
  ERR_clear_error();
  SSL_shutdown(ssl_);
  ERR_clear_error();
  co_return co_await flushOut(true);
}

}  // namespace net

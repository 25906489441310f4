/*
 * Loads certificates and private keys from files or memory, and builds the OpenSSL contexts that
 * use them. The parsers hand each X509 and key to a shared_ptr at once, and report problems as
 * text drawn from OpenSSL's error queue or a fixed message. That queue belongs to the thread, so
 * it is cleared around steps whose errors are expected; leftovers would be blamed on a later call.
 * Client and server contexts both start in newContext and then add key pair, verification and
 * ALPN. The ALPN list and key pair loader hang on the context as ex data, and die with it.
 */
#include "crypto/tls_context.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

namespace crypto {

namespace {

// Texts of OpenSSL's error queue, oldest last; the queue is emptied.
std::string opensslErrors(std::string_view fallback) {
  // ERR_get_error takes the earliest entry first and each round overwrites text, so the most
  // recently queued reason is what remains. The fallback is used when the queue was empty.
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    // Gives null for codes without a registered reason; the numeric form in buf then stands in.
    const char* reason = ERR_reason_error_string(e);
    text = reason ? reason : buf;
  }
  return text.empty() ? std::string(fallback) : text;
}

// Takes over the caller's reference: x must not be freed elsewhere unless X509_up_ref was called
// for it.
X509Ptr wrap(X509* x) { return X509Ptr(x, X509_free); }

}  // namespace

base::Result<std::string> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::stringstream ss;
  // For an empty file this sets failbit on ss only, so the result is an empty string and not an
  // error.
  ss << in.rdbuf();
  if (in.bad()) return base::fail(fmt::format("read {}: {}", path, std::strerror(errno)));
  return ss.str();
}

base::Result<X509Ptr> parseDerCertificate(const std::string& der) {
  // d2i_X509 moves the pointer it is given past what it has read, so it gets this local copy.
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
  // Old entries must go first, because parseDerCertificate below reports whatever the queue holds
  // when it fails.
  ERR_clear_error();
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return base::fail(noPemText);
  }
  // Copied with its explicit length, since DER contains zero bytes, and before OpenSSL's three
  // buffers are freed. After that no return path has anything left to release.
  std::string der(reinterpret_cast<char*>(data), static_cast<std::size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return parseDerCertificate(der);
}

base::Result<std::vector<X509Ptr>> loadPemCertificates(const std::string& path) {
  auto pem = readWholeFile(path);
  if (!pem) return std::unexpected(pem.error());
  std::vector<X509Ptr> out;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())), BIO_free);
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.push_back(wrap(x));
  // The loop ends when a read returns null, and even a normal end of input leaves a "no start
  // line" error in the queue.
  ERR_clear_error();
  if (out.empty()) return base::fail(fmt::format("{}: no PEM certificate", path));
  return out;
}

base::Result<KeyPair> loadKeyPair(const std::string& certFile, const std::string& keyFile) {
  auto certPem = readWholeFile(certFile);
  if (!certPem) return std::unexpected(certPem.error());
  auto keyPem = readWholeFile(keyFile);
  if (!keyPem) return std::unexpected(keyPem.error());
  return parseKeyPair(*certPem, *keyPem);
}

// Collects the certificates in the order of the text, so the leaf must come first: the key is
// checked against chain.front() only. The empty-chain test has to stay ahead of that front() call.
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
    // Returns a new reference, which kp.key owns from the assignment below.
    EVP_PKEY* k = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    if (!k) {
      ERR_clear_error();
      return base::fail("tls: failed to find any PEM data in key input");
    }
    kp.key = PKeyPtr(k, EVP_PKEY_free);
  }
  // Compares the public halves, so a key from another pair is refused here and not at the first
  // handshake.
  if (X509_check_private_key(kp.chain.front().get(), kp.key.get()) != 1) {
    ERR_clear_error();
    return base::fail("tls: private key does not match public key");
  }
  return kp;
}

const std::vector<X509Ptr>& systemRootCertificates() {
  // Initialised once, even when several threads arrive together. The result is kept for the life
  // of the process, also when it is empty, so a later change of the variable or the file goes
  // unnoticed.
  static const std::vector<X509Ptr> roots = [] {
    std::vector<X509Ptr> out;
    const char* env = std::getenv(X509_get_default_cert_file_env());
    // A variable that is set but empty counts as unset.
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
  // X509_cmp_current_time gives -1 for a time before or equal to now and 1 for a later one. A
  // certificate whose notAfter is 12:00:00 is therefore expired at 12:00:00 exactly, while one
  // whose notBefore is that second is already valid.
  v.expired = X509_cmp_current_time(X509_get0_notAfter(cert)) < 0;
  v.notYetValid = X509_cmp_current_time(X509_get0_notBefore(cert)) > 0;
  return v;
}

namespace {

// Shared base of the client and server contexts. The modes and options set here add bits to those
// already present, so the separate calls accumulate and do not replace each other.
base::Result<TlsContextPtr> newContext(const SSL_METHOD* method, const std::vector<X509Ptr>& roots,
                                       const TlsOptions& opts) {
  SSL_CTX* raw = SSL_CTX_new(method);
  if (!raw) return base::fail(opensslErrors("tls: cannot create context"));
  // Owns raw from here on, so an early return in a caller frees the context along with everything
  // attached to it.
  TlsContextPtr ctx(raw, SSL_CTX_free);
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  // Idle sessions give their record buffers back (unless asked not to); no
  // renegotiation.
  SSL_CTX_set_mode(raw, SSL_MODE_ENABLE_PARTIAL_WRITE);
  if (!opts.keepRecordBuffers) SSL_CTX_set_mode(raw, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION);
  if (opts.eofWithoutCloseNotifyEnds) SSL_CTX_set_options(raw, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Whole socket reads, not a header and then a body per record.
  SSL_CTX_set_read_ahead(raw, 1);
  // Borrowed: the store belongs to the context and must not be freed here.
  X509_STORE* store = SSL_CTX_get_cert_store(raw);
  for (const auto& c : roots) X509_STORE_add_cert(store, c.get());  // takes a reference
  ERR_clear_error();
  return ctx;
}

// Installs the leaf before the key, because OpenSSL checks a key against the certificate already
// set. The chain must not be empty; parseKeyPair guarantees that for the pairs it returns.
base::Status usePair(SSL_CTX* ctx, const KeyPair& kp) {
  if (SSL_CTX_use_certificate(ctx, kp.chain.front().get()) != 1 || SSL_CTX_use_PrivateKey(ctx, kp.key.get()) != 1)
    return base::fail(opensslErrors("tls: cannot use key pair"));
  for (std::size_t i = 1; i < kp.chain.size(); ++i) {
    // SSL_CTX_add_extra_chain_cert takes over a reference when it succeeds. The extra one is for
    // the context, and is given back below if the call fails, so kp keeps its own either way.
    X509_up_ref(kp.chain[i].get());
    if (SSL_CTX_add_extra_chain_cert(ctx, kp.chain[i].get()) != 1) {
      X509_free(kp.chain[i].get());
      return base::fail(opensslErrors("tls: cannot use certificate chain"));
    }
  }
  return {};
}

// The server's ALPN protocols in wire form, owned by the context.
struct AlpnList {
  std::string wire;
};
// One ex data slot number for the whole process, reserved on first use. The callback deletes a
// context's list when that context is freed.
int alpnIndex() {
  static int idx = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<AlpnList*>(ptr); });
  return idx;
}
// Picks the first protocol of the server's list that the client also offers. With none in common
// the handshake goes on without an ALPN answer.
int selectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  auto* list = static_cast<AlpnList*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), alpnIndex()));
  unsigned char* selected = nullptr;
  // The return value has to decide: without a match, SSL_select_next_proto still points selected
  // at the client's first protocol.
  if (!list ||
      SSL_select_next_proto(&selected, outlen, reinterpret_cast<const unsigned char*>(list->wire.data()),
                            static_cast<unsigned>(list->wire.size()), in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}
base::Status useAlpn(SSL_CTX* ctx, const TlsOptions& opts) {
  if (opts.alpn.empty()) return {};
  auto list = std::make_unique<AlpnList>();
  for (const auto& p : opts.alpn) {
    // The wire form has one length byte per name, which cannot express more than 255, and empty
    // names are not allowed. "http/1.1" becomes the byte 8 followed by its 8 characters.
    if (p.empty() || p.size() > 255) return base::fail(fmt::format("tls: invalid ALPN protocol \"{}\"", p));
    list->wire += static_cast<char>(p.size());
    list->wire += p;
  }
  // Ownership passes to the context; until this point an early return frees the list through the
  // unique_ptr.
  SSL_CTX_set_ex_data(ctx, alpnIndex(), list.release());
  SSL_CTX_set_alpn_select_cb(ctx, selectAlpn, nullptr);
  return {};
}

}  // namespace

base::Result<TlsContextPtr> makeClientContext(const std::vector<X509Ptr>& roots, const KeyPair* clientPair,
                                              const TlsOptions& opts) {
  auto ctx = newContext(TLS_client_method(), roots, opts);
  if (!ctx) return ctx;
  // Adds OpenSSL's default locations to the roots given, and does not replace them.
  if (opts.systemVerifyPaths && SSL_CTX_set_default_verify_paths(ctx->get()) != 1)
    return base::fail(opensslErrors("tls: cannot load the system's roots"));
  if (clientPair)
    if (auto st = usePair(ctx->get(), *clientPair); !st) return std::unexpected(st.error());
  // With SSL_VERIFY_PEER and no callback, a server chain that does not lead to a trusted root ends
  // the handshake.
  SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

base::Result<TlsContextPtr> makeServerContext(const KeyPair& pair, const TlsOptions& opts) {
  auto ctx = newContext(TLS_server_method(), {}, opts);
  if (!ctx) return ctx;
  if (auto st = usePair(ctx->get(), pair); !st) return std::unexpected(st.error());
  if (SSL_CTX_check_private_key(ctx->get()) != 1) return base::fail(opensslErrors("tls: private key does not match public key"));
  if (auto st = useAlpn(ctx->get(), opts); !st) return std::unexpected(st.error());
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
// Runs during each handshake, on the thread that drives it, so a slow loader holds up that thread.
// Returning 0 ends the handshake and 1 lets it go on.
int certCallback(SSL* ssl, void*) {
  auto* dl = static_cast<DynamicLoader*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), dynamicLoaderIndex()));
  if (!dl) return 0;
  auto kp = dl->load();
  if (!kp) {
    // Puts the loader's text into the error queue, where the code reporting the failed handshake
    // can find it. The "%s" keeps percent signs in the text from being read as formats.
    ERR_raise_data(ERR_LIB_SSL, SSL_R_CERTIFICATE_VERIFY_FAILED, "%s", kp.error().text().c_str());
    return 0;
  }
  // Set on this connection and not on the context, so other connections keep the pair they started
  // with. OpenSSL takes its own references, so kp may go at return.
  if (SSL_use_certificate(ssl, kp->chain.front().get()) != 1 || SSL_use_PrivateKey(ssl, kp->key.get()) != 1) return 0;
  for (std::size_t i = 1; i < kp->chain.size(); ++i) SSL_add1_chain_cert(ssl, kp->chain[i].get());
  return 1;
}
}  // namespace

base::Result<TlsContextPtr> makeServerContextDynamic(const std::vector<X509Ptr>& roots,
                                                     std::function<base::Result<KeyPair>()> loader,
                                                     const TlsOptions& opts) {
  auto ctx = newContext(TLS_server_method(), roots, opts);
  if (!ctx) return ctx;
  if (auto st = useAlpn(ctx->get(), opts); !st) return std::unexpected(st.error());
  // The context owns the loader through the slot's free callback. The loader is not tried here, so
  // a bad key pair shows at the first handshake; it must also bear overlapping calls if handshakes
  // run on several threads.
  SSL_CTX_set_ex_data(ctx->get(), dynamicLoaderIndex(), new DynamicLoader{std::move(loader)});
  SSL_CTX_set_cert_cb(ctx->get(), certCallback, nullptr);
  return ctx;
}

}  // namespace crypto

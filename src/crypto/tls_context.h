#pragma once
// Every SSL_CTX of the programs is built here: trusted roots, client
// certificates, the minimum TLS version, server contexts that load their
// key pair at every handshake. The streams that use them live in net/.
// OpenSSL's types stay declared only, so this header is cheap to include.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

struct ssl_ctx_st;
struct x509_st;
struct evp_pkey_st;

namespace crypto {

using X509Ptr = std::shared_ptr<x509_st>;
using PKeyPtr = std::shared_ptr<evp_pkey_st>;
using TlsContextPtr = std::shared_ptr<ssl_ctx_st>;

// A certificate chain with its private key.
struct KeyPair {
  std::vector<X509Ptr> chain;  // leaf first
  PKeyPtr key;
};

// Reads a PEM certificate (chain) and a PEM private key and checks that they
// belong together.
base::Result<KeyPair> loadKeyPair(const std::string& certFile, const std::string& keyFile);
base::Result<KeyPair> parseKeyPair(const std::string& certPem, const std::string& keyPem);
// The whole content of a file ("open <path>: <reason>" when it cannot be read).
base::Result<std::string> readWholeFile(const std::string& path);

// The first PEM block of `pem` parsed as an X.509 certificate. No PEM block
// at all gives `noPemText`.
base::Result<X509Ptr> parseFirstPemCertificate(const std::string& pem, const std::string& noPemText);
base::Result<X509Ptr> parseDerCertificate(const std::string& der);
// Every certificate of a PEM file; a file without one is an error.
base::Result<std::vector<X509Ptr>> loadPemCertificates(const std::string& path);

// The system's trusted roots: OpenSSL's default certificate file (or
// SSL_CERT_FILE). Read once per process; empty when unavailable.
const std::vector<X509Ptr>& systemRootCertificates();

// Certificate validity against the current time.
struct Validity {
  bool expired = false;
  bool notYetValid = false;
};
Validity certificateValidity(x509_st* cert);

// What differs between the programs' contexts. TLS 1.2 is the minimum
// everywhere.
struct TlsOptions {
  // A peer's TCP end without close-notify ends the stream like close-notify
  // (the relays: many servers never send it). Off, it is an error ("stream
  // truncated"), which HTTP and DNS callers tell apart from a clean end.
  bool eofWithoutCloseNotifyEnds = true;
  // Clients: also OpenSSL's default root file and folder.
  bool systemVerifyPaths = false;
  // Sessions keep their record buffers while idle: for a few busy
  // connections that would otherwise allocate two large buffers per record.
  bool keepRecordBuffers = false;
  // Servers: the only ALPN protocols answered (e.g. "http/1.1"); a client
  // offering none of them gets no ALPN answer. Empty: ALPN is ignored.
  std::vector<std::string> alpn;
};

// Client context: trusts `roots`, presents `clientPair` when given, verifies
// the peer. The server name is set per stream.
base::Result<TlsContextPtr> makeClientContext(const std::vector<X509Ptr>& roots, const KeyPair* clientPair,
                                              const TlsOptions& opts = {});

// Server context with one key pair, for the life of the context. Asks for
// no client certificate.
base::Result<TlsContextPtr> makeServerContext(const KeyPair& pair, const TlsOptions& opts = {});

// Server context whose certificate is fetched by `loader` at every
// handshake (so a renewed key pair is used without a restart); a loader
// failure fails that handshake. Client certificates are checked against
// `roots` when the client sends one.
base::Result<TlsContextPtr> makeServerContextDynamic(const std::vector<X509Ptr>& roots,
                                                     std::function<base::Result<KeyPair>()> loader,
                                                     const TlsOptions& opts = {});

}  // namespace crypto

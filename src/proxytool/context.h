#pragma once
// Process-wide state of the proxy tool, shared read-only by the runners
// (apart from the atomic tag counter and the internally locked caches).

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/expiring_cache.h"
#include "base/lock_guarded.h"
#include "crypto/tls_context.h"
#include "platform/certstore.h"
#include "platform/paths.h"
#include "platform/socket_owner.h"
#include "proxytool/console.h"

namespace proxytool {

// The login certificate files the desktop application writes.
struct Configuration {
  std::string KeyFile;
  std::string CertFile;
  std::string CACertFile;
};
Configuration configurationFor(const std::string& configFolder);

// Timing and endpoint values; the defaults are the behaviour's, tests make
// them short.
struct Settings {
  // The desktop application's login prompt endpoint.
  std::string loginHost = "127.0.0.1";
  std::string loginPort = "8118";
  std::string loginPath = "/login_for_proxy";
  // The prompt's request has no limit of its own in the original flow; a
  // hung application must not hold a request for ever.
  std::chrono::milliseconds loginTimeout{10'000};
  std::chrono::milliseconds systemProxyTimeout{3'000};
  std::chrono::milliseconds plainProxyConnectTimeout{5'000};
  std::chrono::seconds keepAlive{59};
  // `fuse`: how long the second direction may run on after the first ended.
  std::chrono::milliseconds secondDoneTimeout{std::chrono::minutes(30)};
  // Accept back-off of the TCP listener.
  std::chrono::milliseconds acceptRetryMin{5};
  std::chrono::milliseconds acceptRetryMax{1'000};
  std::chrono::milliseconds acceptOtherErrorWait{std::chrono::minutes(1)};
  std::string userAgent = "corvelproxy/1.0";
  // RD gateway: a client has this long for its TLS handshake and for each
  // request head; at most `rdgMaxHeadPhase` connections are in those
  // phases at once (accepting waits beyond).
  std::chrono::milliseconds rdgHandshakeTimeout{10'000};
  std::chrono::milliseconds rdgRequestHeadTimeout{10'000};
  std::size_t rdgMaxHeadPhase = 64;
  // RDG_OUT_DATA connections waiting for their RDG_IN_DATA: at most this
  // many, each closed when the session's cache lifetime has passed.
  std::size_t rdgMaxParkedOut = 32;
  std::chrono::milliseconds rdgParkedOutLifetime{std::chrono::seconds(300)};
  // Threads running the network I/O. One keeps every session's work on
  // one core (no hand-over between threads per read); the relays are
  // bound by copying and TLS, not by waiting.
  unsigned ioThreads = 1;
};

// `conntag`: tags "cid-1", "cid-2", ... per process.
class ConnTag {
 public:
  std::string NewID() { return fmt::format("cid-{}", n_.fetch_add(1) + 1); }

 private:
  std::atomic<std::uint32_t> n_{0};
};

using base::ExpiringCache;

// TLS contexts built once and shared by the runs of one tool: building one
// means a pass over every system root.
struct TlsCaches {
  // The client context of the login certificate files, rebuilt when their
  // contents change.
  struct Login {
    std::string certPem, keyPem, caPem;
    crypto::TlsContextPtr ctx;
  };
  base::LockGuarded<Login> login;
  // TLS to HTTPS proxies: the system roots alone.
  base::LockGuarded<crypto::TlsContextPtr> proxy;
};

// Everything a runner needs besides its own arguments.
struct ToolContext {
  std::shared_ptr<platform::Paths> paths;
  std::shared_ptr<platform::CertStore> certStore;
  // Who owns a local client's socket (the RD gateway serves its own user
  // only); none: every client is refused.
  std::shared_ptr<platform::SocketOwners> socketOwners;
  Settings settings;
  ConsoleMessageLogger console;
  // `--proxy` and `--nosystemproxy`.
  std::string proxy;
  bool noSystemProxy = false;
  Configuration config;
  ConnTag conntag;
  // `connectionCache`: the RDP gateway's sessions, stored as copies.
  ExpiringCache<std::any> connectionCache;
  // Filled on first use, also through a const context.
  mutable TlsCaches tlsCaches;
};
using ToolContextPtr = std::shared_ptr<ToolContext>;

}  // namespace proxytool

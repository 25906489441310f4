#pragma once
// Dialling the access tier and other destinations: TLS with the user's
// client certificate, CONNECT through the access tier, plain TCP, each
// through an HTTPS proxy when one is set or the desktop application names
// one. All dials run on the caller's strand.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/stream.h"
#include "net/tls.h"
#include "proxytool/context.h"

namespace proxytool {

namespace asio = net::asio;

// A proxy candidate: scheme "https" means TLS to the proxy.
struct ProxyURL {
  std::string scheme;
  std::string host;
  std::string port;  // may be empty; dialling it then fails
  std::string String() const;
};
// "scheme://host[:port][/...]"; anything else is a parse error.
base::Result<ProxyURL> parseProxyURL(std::string_view text);

struct TLSConfig {
  crypto::TlsContextPtr ctx;
  std::string serverName;
};
// `NewTLSConfig`: system roots plus the organisation CA, the client key
// pair, `host` as the name to verify. The files are read at every call;
// a context is reused while their contents stay the same.
base::Result<TLSConfig> NewTLSConfig(const ToolContext& ctx, const std::string& keyFile, const std::string& certFile,
                                     const std::string& caFile, const std::string& host);
// `NewTLSConfigDynamic`: server side; trusts the CA alone and loads the key
// pair at every handshake.
base::Result<crypto::TlsContextPtr> NewTLSConfigDynamic(const std::string& keyFile, const std::string& certFile,
                                                     const std::string& caFile);
// `WindowsSystemStore`: the "Root" store of the platform, parsed.
std::vector<crypto::X509Ptr> WindowsSystemStore(platform::CertStore* store);

// `proxyOnLocalhost`: "unexpected proxy syntax" unless host:port.
base::Result<bool> proxyOnLocalhost(std::string_view address);

struct ProxyLookup {
  std::vector<ProxyURL> proxies;
  std::optional<base::Error> err;  // the last recorded error
};
// The proxy list of a lookup answer ("PROXY h:p; HTTPS h:p; DIRECT").
ProxyLookup parseProxyList(std::string_view data);
// `GetHTTPSProxy`: asks the desktop application for the proxies of
// `targetURL`.
asio::awaitable<ProxyLookup> GetHTTPSProxy(const ToolContext& ctx, const std::string& targetURL);

asio::awaitable<base::Result<net::StreamPtr>> tryProxy(const ToolContext& ctx, const ProxyURL& proxy,
                                                       const std::string& address);
asio::awaitable<base::Result<net::StreamPtr>> proxyDial(const ToolContext& ctx, const std::string& host,
                                                        const std::string& port);

// `dialBackend`: TLS client stream to the access tier; the handshake runs
// on its first read or write.
asio::awaitable<base::Result<net::StreamPtr>> dialBackend(const ToolContext& ctx, const std::string& host,
                                                          const std::string& port, const Configuration& config);
asio::awaitable<base::Result<net::StreamPtr>> dialBackendNoTLS(const ToolContext& ctx, const std::string& host,
                                                               const std::string& port, const Configuration& config);
// `dialConnect`: CONNECT destHost:destPort through the access tier; the
// result reads first what the access tier sent behind its answer.
asio::awaitable<base::Result<net::StreamPtr>> dialConnect(const ToolContext& ctx, const std::string& proxyHost,
                                                          const std::string& proxyPort, const std::string& destHost,
                                                          const std::string& destPort, const Configuration& config);

}  // namespace proxytool

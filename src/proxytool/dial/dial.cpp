/*
 * Opens outgoing streams in layers: proxyDial yields a byte stream, either direct or through the
 * first HTTP proxy whose CONNECT succeeds; dialBackend puts client-certificate TLS on top of it;
 * dialConnect sends a further CONNECT inside that TLS. Proxy candidates come from the configured
 * proxy or, without one, from the desktop application's local HTTP endpoint. Failures travel as
 * result values, and a connection that is already open when a later step fails is closed first.
 * The two TLS context caches in ToolContext are shared between calls and are used under their
 * locks.
 */
#include "proxytool/dial/dial.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "net/connect_via.h"
#include "net/http_head.h"
#include "proxytool/options.h"

namespace proxytool {

namespace {

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    // Trailing white space ends the inner loops with j == i; the test keeps that from adding an
    // empty word.
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string listText(const std::vector<ProxyURL>& l) {
  std::string out = "[";
  for (std::size_t i = 0; i < l.size(); ++i) {
    if (i) out += ' ';
    out += l[i].String();
  }
  return out + "]";
}

// TLS to HTTPS proxies: the system roots alone.
base::Result<crypto::TlsContextPtr> proxyTlsContext(const ToolContext& tool) {
  // The lock is held while the context is built, so concurrent first callers wait and then reuse
  // one result. A failure is returned without being stored, so the next call tries again.
  auto ctx = tool.tlsCaches.proxy.lock();
  if (*ctx) return *ctx;
  auto c = crypto::makeClientContext(crypto::systemRootCertificates(), nullptr);
  if (!c) return c;
  *ctx = *c;
  return *ctx;
}

}  // namespace

std::string ProxyURL::String() const {
  // A colon in the host marks an IPv6 literal; parseProxyURL strips its brackets, so they are put
  // back here: host "::1" with port "3128" prints as "[::1]:3128" after the scheme.
  std::string hostPart = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return scheme + "://" + hostPart + (port.empty() ? "" : ":" + port);
}

base::Result<ProxyURL> parseProxyURL(std::string_view text) {
  auto bad = [&](std::string_view why) { return base::fail(fmt::format("parse \"{}\": {}", text, why)); };
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return bad("missing protocol scheme");
  ProxyURL u;
  for (char c : text.substr(0, sep)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return bad("first path segment in URL cannot contain colon");
    // Lower case matters because tryProxy compares the scheme with "https" exactly.
    u.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string_view auth = text.substr(sep + 3);
  // The path and query go first, so that an '@' or ':' inside them is not taken for part of the
  // authority.
  auth = auth.substr(0, auth.find_first_of("/?#"));
  // ProxyURL has no field for user information, so whatever stands before the last '@' is not
  // passed on to the proxy.
  if (auth.find('@') != std::string_view::npos) auth = auth.substr(auth.rfind('@') + 1);
  std::string_view portPart;
  if (auth.starts_with("[")) {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in host");
    u.host = std::string(auth.substr(1, close - 1));
    std::string_view rest = auth.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return bad(fmt::format("invalid port \"{}\" after host", rest));
      portPart = rest.substr(1);
    }
  } else {
    // Without brackets the last colon separates the port, so an IPv6 literal has to come in
    // brackets: a bare "::1" would split into host ":" and port "1".
    auto colon = auth.rfind(':');
    if (colon != std::string_view::npos) {
      portPart = auth.substr(colon + 1);
      auth = auth.substr(0, colon);
    }
    u.host = std::string(auth);
  }
  // An empty port passes this loop: "host" and "host:" both parse with no port, and tryProxy
  // refuses them later.
  for (char c : portPart)
    if (c < '0' || c > '9') return bad(fmt::format("invalid port \":{}\" after host", portPart));
  if (u.host.empty()) return bad("missing host");
  u.port = std::string(portPart);
  return u;
}

// A null store or a failed lookup is logged and gives an empty list, which NewTLSConfig turns into
// its own error.
std::vector<crypto::X509Ptr> WindowsSystemStore(platform::CertStore* store) {
  std::vector<crypto::X509Ptr> out;
  if (!store) {
    LOG_ERROR("no system certificate store");
    return out;
  }
  auto ders = store->Certificates("Root");
  if (!ders) {
    LOG_ERROR("{}", ders.error());
    return out;
  }
  // An entry that does not parse is skipped, so one odd certificate does not cost the rest of the
  // store.
  for (const auto& der : *ders)
    if (auto c = crypto::parseDerCertificate(der)) out.push_back(*c);
  return out;
}

base::Result<TLSConfig> NewTLSConfig(const ToolContext& ctx, const std::string& keyFile, const std::string& certFile,
                                     const std::string& caFile, const std::string& host) {
  // All three files are read and parsed before the cache is consulted, so a missing or malformed
  // file fails the call even when a matching context was built earlier.
  auto certPem = crypto::readWholeFile(certFile);
  if (!certPem) return std::unexpected(certPem.error());
  auto keyPem = crypto::readWholeFile(keyFile);
  if (!keyPem) return std::unexpected(keyPem.error());
  auto pair = crypto::parseKeyPair(*certPem, *keyPem);
  if (!pair) return std::unexpected(pair.error());
  auto caPem = crypto::readWholeFile(caFile);
  if (!caPem) return std::unexpected(caPem.error());
  auto ca = crypto::parseFirstPemCertificate(*caPem, "failed to decode ca cert pem");
  if (!ca) return std::unexpected(ca.error());

  // Contexts built from the same file contents are shared.
  auto cache = ctx.tlsCaches.login.lock();
  // Comparing contents rather than paths picks up a renewed login at the next call. The host is
  // not part of the key because it is returned beside the context, not built into it.
  if (!cache->ctx || cache->certPem != *certPem || cache->keyPem != *keyPem || cache->caPem != *caPem) {
    std::vector<crypto::X509Ptr> roots = crypto::systemRootCertificates();
    if (roots.empty()) {
      // The platform store is only a fallback for an empty root list. If both are empty the call
      // fails instead of building a context that knows the organisation CA alone.
      roots = WindowsSystemStore(ctx.certStore.get());
      if (roots.empty()) return base::fail("failed to retrieve Windows system root store");
    }
    roots.push_back(*ca);
    auto c = crypto::makeClientContext(roots, &*pair);
    if (!c) return std::unexpected(c.error());
    // The entry is replaced only after the build succeeded, so a failed rebuild leaves the earlier
    // context with the contents it belongs to.
    cache->ctx = *c;
    cache->certPem = *certPem;
    cache->keyPem = *keyPem;
    cache->caPem = *caPem;
  }
  return TLSConfig{cache->ctx, host};
}

// The CA is read once, here, so a changed CA file needs a new context. The key pair is loaded
// inside the callback, which captures the paths by value because it outlives this call.
base::Result<crypto::TlsContextPtr> NewTLSConfigDynamic(const std::string& keyFile, const std::string& certFile,
                                                     const std::string& caFile) {
  auto caPem = crypto::readWholeFile(caFile);
  if (!caPem) return std::unexpected(caPem.error());
  auto ca = crypto::parseFirstPemCertificate(*caPem, "failed to decode ca cert pem");
  if (!ca) return std::unexpected(ca.error());
  return crypto::makeServerContextDynamic({*ca}, [certFile, keyFile] { return crypto::loadKeyPair(certFile, keyFile); });
}

// Splits at each colon and accepts exactly two parts, so a bracketed IPv6 address is a syntax
// error, not a "no".
base::Result<bool> proxyOnLocalhost(std::string_view address) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto c = address.find(':', start);
    parts.push_back(address.substr(start, c - start));
    if (c == std::string_view::npos) break;
    start = c + 1;
  }
  if (parts.size() != 2) return base::fail("unexpected proxy syntax");
  if (parts[0] == "localhost") return true;
  boost::system::error_code ec;
  auto a = asio::ip::make_address_v4(std::string(parts[0]), ec);
  // The whole 127 block counts as local: 0x7F000001 >> 24 is 127. A host name that is not an IPv4
  // literal sets ec and yields false without being resolved.
  return !ec && (a.to_uint() >> 24) == 127;
}

// Keeps the order of the entries, which is the order proxyDial tries them in. "PROXY
// localhost:8080; HTTPS p:443; DIRECT; PROXY q:80" gives just the https proxy p: the first entry
// is local, and DIRECT ends the list before q.
ProxyLookup parseProxyList(std::string_view data) {
  ProxyLookup res;
  std::size_t start = 0;
  for (;;) {
    auto semi = data.find(';', start);
    std::string entry = trim(data.substr(start, semi - start));
    auto words = fields(entry);
    // A malformed entry sets err, replacing an earlier one, and parsing goes on. The proxies
    // collected so far stay in the result, but proxyDial uses them only when err is unset.
    auto invalid = [&] { res.err = base::errorf("invalid result: {}", entry); };
    if (!words.empty()) {
      const std::string& kind = words[0];
      if (kind == "HTTPS") {
        if (words.size() == 2) {
          if (auto u = parseProxyURL("https://" + words[1])) res.proxies.push_back(*u);
        } else {
          invalid();
        }
      } else if (kind == "PROXY" || kind == "HTTP") {
        if (words.size() != 2) {
          invalid();
        } else if (auto local = proxyOnLocalhost(words[1]); !local) {
          invalid();
        } else if (!*local) {
          // A plain proxy on the local machine is dropped without an error; the HTTPS branch has
          // no such test.
          if (auto u = parseProxyURL("http://" + words[1])) res.proxies.push_back(*u);
        }
      } else if (kind == "DIRECT") {
        break;
      } else {
        LOG_WARN("unsupported type of system proxy: {}", entry);
      }
    }
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  return res;
}

// Reads the application's port from a file in its folder, asks that port over HTTP, and hands the
// "data" string of the JSON answer to parseProxyList.
asio::awaitable<ProxyLookup> GetHTTPSProxy(const ToolContext& ctx, const std::string& targetURL) {
  ProxyLookup res;
  auto home = ctx.paths ? ctx.paths->homeDir() : base::Result<std::string>(base::fail("no paths"));
  if (!home) {
    res.err = home.error();
    co_return res;
  }
  auto text = crypto::readWholeFile(appFolder(*home) + "api-server.txt");
  if (!text) {
    res.err = text.error();
    co_return res;
  }
  std::string portText = trim(*text);
  // At most nine digits are accepted, so std::stoul below can neither overflow nor throw.
  bool digits = !portText.empty() && portText.size() < 10;
  for (char c : portText) digits = digits && c >= '0' && c <= '9';
  if (!digits) {
    res.err = base::errorf("strconv.Atoi: parsing \"{}\": invalid syntax", portText);
    co_return res;
  }
  std::string port = std::to_string(std::stoul(portText));
  std::string target = "/api/v1/get-proxy?url=" + net::queryEscape(targetURL);
  LOG_INFO("calling app: GET {}", fmt::format("http://localhost:{}{}", port, target));
  auto answer = co_await net::httpGet("localhost", port, target, ctx.settings.systemProxyTimeout,
                                      ctx.settings.userAgent);
  if (!answer) {
    res.err = answer.error();
    co_return res;
  }
  if (answer->status != 200) {
    LOG_ERROR("app returned status code {} with response body: {}", answer->status, answer->body);
    // Another status leaves err unset and the list empty, which proxyDial treats as "no proxy" and
    // dials directly.
    co_return res;
  }
  LOG_INFO("response from app: {}", answer->body);
  std::string data;
  try {
    auto j = nlohmann::json::parse(answer->body);
    if (!j.is_object()) throw std::runtime_error("json: cannot unmarshal into an object");
    // A missing or null "data" counts as an empty list. Broken JSON or a "data" that is not a
    // string throws, and the handler turns that into err.
    if (auto it = j.find("data"); it != j.end() && !it->is_null()) data = it->get<std::string>();
  } catch (const std::exception& e) {
    res.err = base::Error(e.what());
    co_return res;
  }
  co_return parseProxyList(data);
}

asio::awaitable<base::Result<net::StreamPtr>> tryProxy(const ToolContext& ctx, const ProxyURL& proxy,
                                                       const std::string& address) {
  LOG_INFO("Trying CONNECT proxy, address={}", proxy.String());
  const std::string proxyAddr = net::joinHostPort(proxy.host, proxy.port);
  net::StreamPtr conn;
  net::error_code ec;
  if (proxy.scheme == "https") {
    auto fail = [&](const std::string& why) {
      return base::fail(fmt::format("failed to connect to TLS proxy, address={}, err={}", proxyAddr, why));
    };
    if (proxy.port.empty()) co_return fail(fmt::format("address {}: missing port in address", proxy.host));
    // The TLS branch passes a zero timeout here, while the plain branch below passes
    // plainProxyConnectTimeout.
    auto tcp = co_await net::dialTcp(proxy.host, proxy.port, std::chrono::milliseconds(0), ctx.settings.keepAlive, ec);
    if (!tcp) co_return fail(fmt::format("dial tcp {}: {}", proxyAddr, ec.message()));
    auto tlsCtx = proxyTlsContext(ctx);
    if (!tlsCtx) {
      tcp->close();
      co_return fail(tlsCtx.error().text());
    }
    auto tls = std::make_shared<net::TlsStream>(co_await asio::this_coro::executor, tcp, *tlsCtx,
                                                net::TlsStream::Role::Client, proxy.host);
    // Handshaking now, rather than on the first write as dialBackend leaves it, reports a TLS
    // failure as a failed proxy connection and not as a failed CONNECT.
    if (auto hs = co_await tls->handshake()) {
      tls->close();
      co_return fail(hs.message());
    }
    LOG_INFO("connected to proxy with TLS, address={}", proxy.String());
    conn = tls;
  } else {
    auto fail = [&](const std::string& why) {
      return base::fail(fmt::format("failed to connect to proxy, address={}, err={}", proxyAddr, why));
    };
    if (proxy.port.empty()) co_return fail(fmt::format("dial tcp: address {}: missing port in address", proxy.host));
    auto tcp = co_await net::dialTcp(proxy.host, proxy.port, ctx.settings.plainProxyConnectTimeout,
                                     ctx.settings.keepAlive, ec);
    if (!tcp) co_return fail(fmt::format("dial tcp {}: {}", proxyAddr, ec.message()));
    LOG_INFO("connected to proxy without TLS, address={}", proxy.String());
    conn = tcp;
  }
  // Parsed only as a check: a destination with an empty host or a non-numeric port ends here,
  // before the CONNECT request goes out.
  if (auto u = parseProxyURL("http://" + address); !u) {
    conn->close();
    co_return std::unexpected(u.error());
  }
  LOG_INFO("{} {}", "CONNECT", address);
  // Named: g++ 12 cannot hold a braced list across a co_await.
  const std::vector<net::HttpHeader> headers{{"User-Agent", ctx.settings.userAgent}};
  auto answered = co_await net::connectVia(*conn, address, headers);
  if (!answered) {
    conn->close();
    if (answered.error().step == net::ConnectFailure::Step::Write)
      co_return base::fail(
          fmt::format("failed to send HTTP CONNECT request to CONNECT proxy, err={}", answered.error().error.text()));
    co_return base::fail(
        fmt::format("failed to read response to HTTP CONNECT request, err={}", answered.error().error));
  }
  if (answered->head.status != 200) {
    conn->close();
    co_return base::fail(fmt::format("HTTP CONNECT response status code={}", answered->head.status));
  }
  // Reading the answer's head may have taken in bytes of the tunnel behind it. The wrapper carries
  // them along; returning conn itself would lose the start of the peer's data.
  co_return net::StreamPtr(std::make_shared<net::BufferedStream>(conn, std::move(answered->buffered)));
}

// A configured proxy is the sole candidate and suppresses the lookup. A direct dial happens only
// when there are no candidates; once there is one, failure of them all is an error, with no direct
// attempt.
asio::awaitable<base::Result<net::StreamPtr>> proxyDial(const ToolContext& ctx, const std::string& host,
                                                        const std::string& port) {
  const std::string address = net::joinHostPort(host, port);
  const std::string target = "https://" + address;
  std::vector<ProxyURL> candidates;
  if (!ctx.proxy.empty()) {
    auto u = parseProxyURL(ctx.proxy);
    if (!u) co_return std::unexpected(u.error());
    candidates.push_back(*u);
  } else {
    // The lookup runs, and its error is logged, even with noSystemProxy set; the flag only
    // discards the proxies found.
    auto lookup = co_await GetHTTPSProxy(ctx, target);
    if (lookup.err) {
      LOG_ERROR("error getting system proxy: {}", *lookup.err);
    } else if (!ctx.noSystemProxy) {
      candidates = std::move(lookup.proxies);
    }
  }
  if (candidates.empty()) {
    net::error_code ec;
    auto tcp = co_await net::dialTcp(host, port, std::chrono::milliseconds(0), ctx.settings.keepAlive, ec);
    if (!tcp) co_return base::fail(fmt::format("dial tcp {}: {}", address, ec.message()));
    co_return net::StreamPtr(tcp);
  }
  LOG_INFO("Found proxies: {}", listText(candidates));
  // The list is not empty here, so the loop sets this at least once before it is returned; callers
  // see the error of the candidate tried last.
  base::Error last;
  for (const auto& c : candidates) {
    auto conn = co_await tryProxy(ctx, c, address);
    if (conn) {
      LOG_INFO("successfully connected to {} via HTTP CONNECT proxy {}", address, c.String());
      co_return conn;
    }
    last = conn.error();
  }
  co_return std::unexpected(last);
}

asio::awaitable<base::Result<net::StreamPtr>> dialBackend(const ToolContext& ctx, const std::string& host,
                                                          const std::string& port, const Configuration& config) {
  // Built before dialling, so unusable login files fail without any network traffic.
  auto tls = NewTLSConfig(ctx, config.KeyFile, config.CertFile, config.CACertFile, host);
  if (!tls) co_return std::unexpected(tls.error());
  auto conn = co_await proxyDial(ctx, host, port);
  if (!conn) co_return conn;
  // The name to verify is the access tier's host, also when the bytes pass through a proxy. As no
  // handshake has run yet, a certificate error appears at the caller's first read or write.
  co_return net::StreamPtr(std::make_shared<net::TlsStream>(co_await asio::this_coro::executor, *conn, tls->ctx,
                                                            net::TlsStream::Role::Client, tls->serverName));
}

// The unused Configuration keeps the signature equal to dialBackend's, so the two are
// interchangeable for a caller.
asio::awaitable<base::Result<net::StreamPtr>> dialBackendNoTLS(const ToolContext& ctx, const std::string& host,
                                                               const std::string& port, const Configuration&) {
  co_return co_await proxyDial(ctx, host, port);
}

// Here proxyHost is the access tier itself; an HTTP proxy on the way to it is dealt with inside
// proxyDial, so up to two CONNECT exchanges can be nested.
asio::awaitable<base::Result<net::StreamPtr>> dialConnect(const ToolContext& ctx, const std::string& proxyHost,
                                                          const std::string& proxyPort, const std::string& destHost,
                                                          const std::string& destPort, const Configuration& config) {
  auto conn = co_await dialBackend(ctx, proxyHost, proxyPort, config);
  if (!conn) co_return conn;
  net::StreamPtr tls = *conn;
  const std::string target = net::joinHostPort(destHost, destPort);
  net::ConnectOptions sendOpts;
  sendOpts.onSent = [] {
    LOG_INFO("sent CONNECT request to vantor");
    return true;
  };
  const std::vector<net::HttpHeader> headers{{"Host", ""}, {"User-Agent", ctx.settings.userAgent}};
  auto answered = co_await net::connectVia(*tls, target, headers, std::move(sendOpts));
  if (!answered) {
    tls->close();
    co_return std::unexpected(answered.error().error);
  }
  LOG_INFO("received response from vantor");
  auto* head = &answered->head;
  // Both names refer into `answered`, which has to stay alive until the body has been read.
  std::string& buf = answered->buffered;
  if (head->status == 200) {
    LOG_INFO("response status code was 200 as expected");
    co_return net::StreamPtr(std::make_shared<net::BufferedStream>(tls, std::move(buf)));
  }
  // The body is read only for the log, and the status error is returned either way. buf goes along
  // because it may already hold the beginning of the body, and the stream is closed only
  // afterwards.
  auto body = co_await net::readResponseBody(*tls, *head, buf);
  if (!body)
    LOG_ERROR("{}", body.error());
  else
    LOG_WARN("response body: {}", *body);
  tls->close();
  co_return base::fail(fmt::format("upstream response code {}", head->status));
}

}  // namespace proxytool

#pragma once
// The CONNECT proxy modes: every tunnel to one bastion (`Handler`), or
// listed domains chained through the access tier and the rest direct
// (`DaisyHandler`). Both answer only CONNECT; after the 200 answer the
// client's connection is spliced to the backend.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "base/error.h"
#include "net/http_head.h"
#include "net/stream.h"
#include "proxytool/context.h"

namespace proxytool {

namespace asio = net::asio;

using RegexpList = std::vector<std::shared_ptr<const re2::RE2>>;

// Compiles the include-domain patterns in order (unanchored). The first
// that does not compile gives "invalid domain regexp: <entry>, error: <msg>".
base::Result<RegexpList> compileDomainPatterns(const std::vector<std::string>& entries);

// `checkIncludeDomainNameList`: true without a list, else when a pattern
// matches anywhere in `host`.
bool checkIncludeDomainNameList(const RegexpList* patterns, const std::string& host);

// One client connection after its request head: the connection, the bytes
// the client sent behind the head, and the tag of the request.
struct ConnectRequest {
  std::shared_ptr<net::TcpStream> conn;
  net::HttpHead head;
  std::string leftover;
  std::string tag;
  std::string host, port;  // the requested target, split
};

// Answers a CONNECT request; true when the connection was taken over (the
// server must not read from it any more).
class ConnectHandler {
 public:
  virtual ~ConnectHandler() = default;
  virtual asio::awaitable<bool> ServeCONNECT(ConnectRequest& req) = 0;
};

class Handler : public ConnectHandler {
 public:
  Handler(ToolContextPtr ctx, std::string bastionHost, std::string bastionPort, Configuration config)
      : ctx_(std::move(ctx)), bastionHost(std::move(bastionHost)), bastionPort(std::move(bastionPort)),
        config(std::move(config)) {}
  asio::awaitable<bool> ServeCONNECT(ConnectRequest& req) override;

 private:
  ToolContextPtr ctx_;

 public:
  const std::string bastionHost, bastionPort;
  const Configuration config;
};

class DaisyHandler : public ConnectHandler {
 public:
  DaisyHandler(ToolContextPtr ctx, std::string proxyHost, std::string proxyPort, Configuration config,
               std::shared_ptr<const RegexpList> domainRegexpList)
      : ctx_(std::move(ctx)), proxyHost(std::move(proxyHost)), proxyPort(std::move(proxyPort)),
        config(std::move(config)), domainRegexpList(std::move(domainRegexpList)) {}
  asio::awaitable<bool> ServeCONNECT(ConnectRequest& req) override;

 private:
  asio::awaitable<bool> doConnectMode(ConnectRequest& req);
  ToolContextPtr ctx_;

 public:
  const std::string proxyHost, proxyPort;
  const Configuration config;
  // Null when no pattern was given: everything is chained.
  const std::shared_ptr<const RegexpList> domainRegexpList;
};

// Splits "host:port" ("[v6]:port"); both empty when it has no port.
void splitHostPort(const std::string& target, std::string& host, std::string& port);

// Serves plain HTTP on 127.0.0.1:<port> with `handler` until accepting
// fails for good. `listenLog` is the line logged before listening;
// `listenFailText` the console message when the listener cannot be opened.
asio::awaitable<base::Status> serveConnectProxy(ToolContextPtr ctx, std::uint16_t listenPort,
                                                std::shared_ptr<ConnectHandler> handler, std::string listenLog,
                                                std::string listenFailText);

asio::awaitable<base::Status> doHttpConnectProxy(ToolContextPtr ctx, std::uint16_t listenPort,
                                                 std::string bastionHost, std::string bastionPort);
asio::awaitable<base::Status> doHttpConnectProxyDaisyChain(ToolContextPtr ctx, std::uint16_t listenPort,
                                                           std::string proxyHost, std::string proxyPort,
                                                           std::shared_ptr<const RegexpList> patterns);

}  // namespace proxytool

#pragma once
// The URL-filter proxy's server on loopback.

#include "urlfilter/local_proxy.h"

namespace urlfilter {

class LocalProxyServer : public LocalProxy, public std::enable_shared_from_this<LocalProxyServer> {
 public:
  explicit LocalProxyServer(LocalProxyConfig cfg);
  ~LocalProxyServer() override;
  bool MatchExcDomains(const std::string& name) override;
  base::Status Run() override;
  base::Status Stop() override;
  void UpdateExcDomains(const URLFilterExcDomains& domains) override;
  // The address the listener is bound to (port 0 resolved); empty when not
  // listening.
  std::string listeningAddress() const;

  // The running listener and its connections (local_proxy.cpp).
  struct Server;

 private:
  base::log::Logger& lplog() const;
  LocalProxyConfig cfg_;
  std::shared_ptr<Server> server_;
  std::string boundAddress_;
};

}  // namespace urlfilter

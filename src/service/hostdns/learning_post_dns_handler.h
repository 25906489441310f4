#pragma once
// Hands the addresses in the proxy's answers to the manager, which learns routes from them.

#include "service/hostdns/dns_callbacks.h"

namespace service {

class LearningPostDnsHandler : public dns::PostDnsHandler {
 public:
  explicit LearningPostDnsHandler(std::weak_ptr<DnsProxyCallbacks> p) : p_(std::move(p)) {}
  void PostDnsResolveHandler(const dns::Message& answer) override;
  dns::PostWork TryPostDnsResolveHandler(const dns::Message& answer) override;

 private:
  std::weak_ptr<DnsProxyCallbacks> p_;
};

}  // namespace service

/*
 * Lets tests set expectations on the calls made into the host-event and DNS-proxy roles, and
 * script the answers. A call without a configured action returns gmock's default for its type.
 */
#pragma once
// gmock doubles of the tunnel manager's roles.

#include <gmock/gmock.h>

#include "service/tunnel/roles.h"

namespace testsupport {

class MockHostEvents : public service::HostEvents {
 public:
  MOCK_METHOD(void, ProcessDnsChangeEvent, (const service::DnsConfig&), (override));
  MOCK_METHOD(void, ProcessGWChangeEvent, (const service::GWInfo&), (override));
  MOCK_METHOD(void, BgDnsCacheCleanup, (base::Signal), (override));
};

class MockDnsProxyCallbacks : public service::DnsProxyCallbacks {
 public:
  MOCK_METHOD(service::DnsView, dnsView, (), (const, override));
  MOCK_METHOD(void, ProcessNewFqdnIPList, (const std::string&, const std::vector<std::string>&), (override));
  // False unless the test says otherwise, as for the other bool queries here.
  MOCK_METHOD(bool, IsDnsFilterEnabled, (), (override));
  MOCK_METHOD(bool, IsDnsServerConfigured, (), (override));
  MOCK_METHOD(bool, IsFQDNServedByCvlFeatures, (const std::string&), (override));
};

}  // namespace testsupport

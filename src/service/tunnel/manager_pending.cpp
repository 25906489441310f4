// Operations of the tunnel manager whose subsystems are not part of this
// build yet. Each refuses visibly instead of pretending to work.
#include "service/tunnel/manager.h"

namespace service {
namespace {

JsonErrResponse unavailable(const char* op) {
  LOG_ERROR("{} is not available in this build", op);
  JsonErrResponse r;
  r.ErrorCode = ErrCodeOperationFailed;
  r.ErrorDescription = fmt::format("{} is not available in this build", op);
  return r;
}

}  // namespace

void TunnelManager::BgDnsCacheCleanup(base::Signal stop) {
  // No name-to-address cache yet: nothing to clean until the service stops.
  stop.wait();
}

std::map<std::string, std::chrono::system_clock::time_point> TunnelManager::GetAppDiscoveryDomainAccessTimes() {
  unavailable(__func__);
  return {};
}
std::map<std::string, std::vector<std::string>> TunnelManager::GetAppDiscoveryDomainList() {
  unavailable(__func__);
  return {};
}

JsonErrResponse TunnelManager::HandleBaseConfig(const BaseConfig&) { return unavailable(__func__); }
BaseConfigStatusResponse TunnelManager::HandleBaseConfigStatus() {
  unavailable(__func__);
  return {};
}
void TunnelManager::ProcessDnsChangeEvent(const DnsConfig&) { unavailable(__func__); }
void TunnelManager::ProcessGWChangeEvent(const GWInfo&) { unavailable(__func__); }
// Called once for every DNS answer the proxy relays: said once, not per
// answer, until domain routes are built.
void TunnelManager::ProcessNewFqdnIPList(const std::string&, const std::vector<std::string>&) {
  std::call_once(fqdnUpdatesUnavailable_, [] {
    LOG_WARN("ProcessNewFqdnIPList is not available in this build: DNS answers do not change routes or allowed IPs "
             "(said once)");
  });
}
// Nothing here takes the lock, so the proxy need not hand answers to a worker.
std::function<void()> TunnelManager::TryProcessNewFqdnIPList(const std::string& name,
                                                             const std::vector<std::string>& ips) {
  ProcessNewFqdnIPList(name, ips);
  return {};
}
base::Status TunnelManager::RestoreBaseConfigFromFile() { return base::fail(unavailable(__func__).ErrorDescription); }
void TunnelManager::SetAppDiscoveryDomainBloomFilter(std::shared_ptr<const BloomFilter>) { unavailable(__func__); }

}  // namespace service


// Operations of the tunnel manager whose subsystems are not part of this
// build yet. Each refuses visibly instead of pretending to work.
#include "service/tunnel/provider.h"

namespace service {
namespace {

// Logs the refusal and returns it as a response. Callers pass `__func__`, which is the bare method
// name, so `HandleWebTunnel` gives "HandleWebTunnel is not available in this build". Methods with
// no error channel drop the response, and the log line is then the only trace.
JsonErrResponse unavailable(const char* op) {
  LOG_ERROR("{} is not available in this build", op);
  JsonErrResponse r;
  r.ErrorCode = ErrCodeOperationFailed;
  r.ErrorDescription = fmt::format("{} is not available in this build", op);
  return r;
}

}  // namespace

void provider::AcFQDNsHandler(const ATAddress&) { unavailable(__func__); }

void provider::BgDnsCacheCleanup(base::Signal stop) {
  // No name-to-address cache yet: nothing to clean until the service stops.
  stop.wait();
}

void provider::DelFromExcRouteStore() { unavailable(__func__); }

// The empty map looks the same to a caller as a real answer with no entries; only the log shows
// the difference.
std::map<std::string, std::chrono::system_clock::time_point> provider::GetAppDiscoveryDomainAccessTimes() {
  unavailable(__func__);
  return {};
}
std::map<std::string, std::vector<std::string>> provider::GetAppDiscoveryDomainList() {
  unavailable(__func__);
  return {};
}

JsonErrResponse provider::HandleBaseConfig(const BaseConfig&) { return unavailable(__func__); }
// The response is a default object and does not carry the refusal's error code or text.
BaseConfigStatusResponse provider::HandleBaseConfigStatus() {
  unavailable(__func__);
  return {};
}
JsonErrResponse provider::HandleWebTunnel(const WebTunnelConfig&) { return unavailable(__func__); }
// Callers get a plain "not served" for every name.
bool provider::IsFQDNServedByCvlFeatures(const std::string&) {
  unavailable(__func__);
  return false;
}
// The event is dropped, not queued, so it will not be replayed later.
void provider::ProcessDnsChangeEvent(const DnsConfig&) { unavailable(__func__); }
void provider::ProcessGWChangeEvent(const GWInfo&) { unavailable(__func__); }
void provider::ProcessNewFqdnIPList(const std::string&, const std::vector<std::string>&) { unavailable(__func__); }
// The refusal text becomes a failed `Status`, so the caller does not mistake this for a restore
// that found nothing saved. The file itself is not read.
base::Status provider::RestoreBaseConfigFromFile() { return base::fail(unavailable(__func__).ErrorDescription); }
void provider::SetAppDiscoveryDomainBloomFilter(std::shared_ptr<const BloomFilter>) { unavailable(__func__); }
void provider::URLFilterExcDomainsHandler(const URLFilterExcDomains&) { unavailable(__func__); }

}  // namespace service


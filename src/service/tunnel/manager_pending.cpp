// Operations of the tunnel manager whose subsystems are not part of this
// build yet. Each refuses visibly instead of pretending to work.
#include "service/hostdns/dns_manager.h"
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

JsonErrResponse TunnelManager::HandleBaseConfig(const BaseConfig&) { return unavailable(__func__); }
BaseConfigStatusResponse TunnelManager::HandleBaseConfigStatus() {
  unavailable(__func__);
  return {};
}
base::Status TunnelManager::RestoreBaseConfigFromFile() { return base::fail(unavailable(__func__).ErrorDescription); }

}  // namespace service


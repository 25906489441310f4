#pragma once
// The control API's endpoints and the table that registers them.

#include "base/gate.h"
#include "service/api/api_http.h"
#include "service/api/api_signature.h"
#include "service/tunnel/roles.h"

namespace service {

// What every handler works with.
struct ApiContext {
  TunnelControlPtr pr;
  // App discovery and the other feature callbacks (null: those endpoints
  // answer that they are not available).
  FeatureCallbacksPtr features;
  SigningKeyPtr key;  // null: none configured, every request is refused
  // Closed when the service stops: configuring requests are then refused
  // (null: always admitted).
  std::shared_ptr<base::Gate> configuring;
};

using EndpointFunc = void (*)(const ApiContext&, ResponseWriter&, const Request&);

struct Endpoint {
  const char* path;
  const char* preLog;  // info line written before anything else; null: none
  EndpointFunc handler;
  RunOn runOn = RunOn::Workers;
};

// Registers `ep` on `router`: the pre-log line and the signature check as
// the route's admission (on the header alone), then the handler, each
// under the crash guard. A step that fails before writing anything leaves a
// 500 envelope.
void registerEndpoint(Router& router, const ApiContext& ctx, const Endpoint& ep);

// Registers every endpoint of the table.
void registerEndpoints(Router& router, const ApiContext& ctx);

// Body of the keep-alive endpoint.
// The answer to a configuring request once the service is stopping.
inline constexpr const char* kStoppingText = "the service is stopping: configuration requests are refused";
inline constexpr std::string_view kKeepAliveBody = "corvelwgs v1.0.0";

}  // namespace service

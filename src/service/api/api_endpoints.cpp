/*
 * Answers the control API's requests: a handler decodes the body, calls the tunnel manager
 * (ctx.pr) or the feature callbacks (ctx.features), and writes JSON or a bare status. A table ties
 * paths to handlers, and registering a row makes a route of two steps: an admission that checks
 * the signature on the header, then the handler, which for a configuring request first needs a
 * pass from the gate. Refusals found here go out through bldSndJSONError, while a failure reported
 * by the manager is sent as the manager's own envelope. Handlers keep no state between requests;
 * what they share sits in ApiContext, which is copied into each route and so must be filled before
 * registering.
 */
#include "service/api/api_endpoints.h"

#include <arpa/inet.h>

#include "base/crash.h"
#include "base/log.h"
#include "base/uuid.h"
#include "crypto/base64.h"
#include "service/routing/bloom.h"
#include "urlfilter/local_proxy.h"

namespace service {
namespace {

using base::json::Json;

// Encodes a reply; encoding failures become the error text sent with 1004
// or 1002.
template <typename T>
base::Result<std::string> encodeReply(const T& v) {
  // A throw from the conversion or from the dump becomes an error result while the response is
  // still untouched, so the caller can still pick the status.
  try {
    return base::json::dump(Json(v));
  } catch (const std::exception& e) {
    return base::fail(e.what());
  }
}

// A reply written the way a JSON encoder writes it: a line feed at the end
// and no content type of its own (the server derives one).
void writeEncoded(ResponseWriter& w, const std::string& json) {
  // With no Content-Type set, toReply asks detectContentType: text such as {"a":1} with its line
  // feed (0x0A, not among the bytes that function rejects) goes out as "text/plain;
  // charset=utf-8".
  w.writeHeader(200);
  w.write(json + "\n");
}

// A "compact" reply: no line end, "Content-Type: application/json".
void writeCompact(ResponseWriter& w, const std::string& json) {
  // The header has to come before the status: setHeader does nothing once writeHeader has run.
  w.setHeader("Content-Type", "application/json");
  w.writeHeader(200);
  w.write(json);
}

void tunConfigGet(const ApiContext& ctx, ResponseWriter& w) {
  LOG_INFO("Getting tunnel configuration");
  EndUserServiceTunnelConfig cfg = ctx.pr->GetServiceTunnelConfig();
  // cfg is this handler's own copy, so overwriting the key leaves the manager's configuration as
  // it was. It must happen before the encoding and before the error log below, since both use
  // whatever cfg holds by then.
  cfg.EndUserConfig.WireguardPrivateKey = "[Redacted]";
  auto body = encodeReply(cfg);
  if (!body) {
    LOG_ERROR("Error in tunnel config response marshal, config: {}, err: {}", fieldsText(cfg), body.error().text());
    bldSndJSONError(w, kStatusInternalError, ErrCodeReplyEncoding, body.error().text());
    return;
  }
  writeCompact(w, *body);
}

void tunConfigPost(const ApiContext& ctx, ResponseWriter& w, const Request& r) {
  LOG_INFO("Setting tunnel configuration");
  auto cfg = base::json::decode<EndUserServiceTunnelConfig>(r.body);
  if (!cfg) {
    LOG_ERROR("Failed to decode tunnel configuration, err: {}", cfg.error().text());
    bldSndJSONError(w, kStatusBadRequest, ErrCodeRequestRefused, cfg.error().text());
    return;
  }
  // A failure is passed on whole with status 500, so the client gets the manager's own error code
  // and text. A success sends the same envelope type with 200.
  const JsonErrResponse eResp = ctx.pr->SetupTunnels(*cfg);
  if (eResp.ErrorCode != ErrCodeSuccess) {
    LOG_ERROR("Configuration of tunnel failed, eResp: {}", fieldsText(eResp));
    JSONError(w, Json(eResp), kStatusInternalError);
    return;
  }
  auto body = encodeReply(eResp);
  if (!body) {
    // The tunnels are already set up at this point. This 500 carries ErrCodeReplyEncoding and
    // concerns the answer alone; the configuration stays applied.
    LOG_ERROR("Error in setup tunnel response marshal, config: {}, err: {}", fieldsText(*cfg), body.error().text());
    bldSndJSONError(w, kStatusInternalError, ErrCodeReplyEncoding, body.error().text());
    return;
  }
  writeCompact(w, *body);
}

void tunConfigHandler(const ApiContext& ctx, ResponseWriter& w, const Request& r) {
  // The method is compared as received, case included, so "get" falls through to the 405.
  if (r.method == "GET") return tunConfigGet(ctx, w);
  if (r.method == "POST") return tunConfigPost(ctx, w, r);
  LOG_INFO("Unsupported http method in tunnel config, method: {}", r.method);
  bldSndJSONError(w, kStatusMethodNotAllowed, ErrCodeRequestRefused,
                  fmt::format("got unsupported request method:{}", r.method));
}

void tunDeleteHandler(const ApiContext& ctx, ResponseWriter& w, const Request&) {
  LOG_INFO("Tunnel deletion ........");
  // The 200 is written after the call returns. If the call throws, nothing has been written yet
  // and the guard in registerEndpoint answers 500 instead.
  ctx.pr->DeleteTunnels();
  w.writeHeader(200);
}

// Its table row runs it on the I/O thread, so nothing that blocks may be added here. It needs
// neither the context nor the request.
void keepAliveHandler(const ApiContext&, ResponseWriter& w, const Request&) {
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.writeHeader(200);
  w.write(kKeepAliveBody);
  LOG_INFO("Responding to alive check request");
}

void tunnelStatusHandler(const ApiContext& ctx, ResponseWriter& w, const Request& r) {
  if (r.method != "GET") {
    LOG_ERROR("Unsupported http method in tunnel status, err:{}", r.method);
    bldSndJSONError(w, kStatusMethodNotAllowed, ErrCodeRequestRefused,
                    fmt::format("got unsupported request method:{}", r.method));
    return;
  }
  LOG_INFO("Tunnel status endpoint called");
  // The status is fetched once, so the log line and the answer show the same values.
  const TunnelStatusResponse status = ctx.pr->HandleTunnelStatus();
  LOG_INFO("Tunnel status: {}", fieldsText(status));
  auto body = encodeReply(status);
  if (!body) {
    LOG_ERROR("Failed to get the tunnel status, err:{}", body.error().text());
    bldSndJSONError(w, kStatusInternalError, ErrCodeReplyEncoding, body.error().text());
    return;
  }
  writeEncoded(w, *body);
}

void continuousPingHandler(const ApiContext& ctx, ResponseWriter& w, const Request& r) {
  if (r.method == "GET") {
    LOG_INFO("Received GET continuous ping configuration");
    const ContinuousPingConfig cfg = ctx.pr->GetContinuousPing();
    LOG_INFO("Continuous ping config: {}", fieldsText(cfg));
    auto body = encodeReply(cfg);
    if (!body) {
      LOG_ERROR("Failed to encode continuous ping config, err: {}", body.error().text());
      bldSndJSONError(w, kStatusInternalError, ErrCodeRequestRefused, body.error().text());
      return;
    }
    writeEncoded(w, *body);
    return;
  }
  if (r.method == "POST") {
    auto cfg = base::json::decode<ContinuousPingConfig>(r.body);
    if (!cfg) {
      bldSndJSONError(w, kStatusBadRequest, ErrCodeRequestRefused, cfg.error().text());
      return;
    }
    LOG_INFO("Received POST request for continuous ping: {}", fieldsText(*cfg));
    const JsonErrResponse eResp = ctx.pr->SetContinuousPing(*cfg);
    // A refused setting returns here, before the setting is read back, and the client gets the
    // manager's envelope.
    if (eResp.ErrorCode != ErrCodeSuccess) {
      LOG_ERROR("Configuration for continuous ping failed, eResp: {}", fieldsText(eResp));
      JSONError(w, Json(eResp), kStatusInternalError);
      return;
    }
    // The answer is what the manager reports after the change, not an echo of the body, so the
    // client sees the setting in force.
    const ContinuousPingConfig now = ctx.pr->GetContinuousPing();
    auto body = encodeReply(now);
    if (!body) {
      LOG_ERROR("Failed to encode continuous ping config, err: {}", body.error().text());
      bldSndJSONError(w, kStatusInternalError, ErrCodeReplyEncoding, body.error().text());
      return;
    }
    writeEncoded(w, *body);
    return;
  }
  LOG_ERROR("Unsupported http method in base config, err:{}", r.method);
  bldSndJSONError(w, kStatusMethodNotAllowed, ErrCodeRequestRefused,
                  fmt::format("Recieved unsupported request method:{}", r.method));
}

void webTunnelHandler(const ApiContext& ctx, ResponseWriter& w, const Request& r) {
  if (r.method != "POST") {
    LOG_ERROR("Unsupported http method in web tunnel config, err:{}", r.method);
    bldSndJSONError(w, kStatusMethodNotAllowed, ErrCodeRequestRefused,
                    fmt::format("got unsupported request method:{}", r.method));
    return;
  }
  // JSON null is a request without a configuration.
  auto cfg = base::json::decode<std::optional<WebTunnelConfig>>(r.body);
  if (!cfg) {
    LOG_ERROR("Failed to decode tunnel configuration, err: {}", cfg.error().text());
    bldSndJSONError(w, kStatusBadRequest, ErrCodeRequestRefused, cfg.error().text());
    return;
  }
  // The decoded value has two layers: the result tells whether the JSON was acceptable, the
  // optional inside it whether there was a configuration. A body of null therefore arrives as
  // nullptr. The pointer refers to this function's cfg and is good only for the length of the
  // call.
  const JsonErrResponse eResp = ctx.pr->HandleWebTunnel(*cfg ? &**cfg : nullptr);
  if (eResp.ErrorCode != ErrCodeSuccess) {
    LOG_ERROR("Web tunnel configuration failed, eResp: {}", fieldsText(eResp));
    JSONError(w, Json(eResp), kStatusInternalError);
    return;
  }
  w.writeHeader(200);
}

// Input the filter or the host would refuse only half-way through applying
// it: refused before anything changes.
base::Status validateBaseConfig(const BaseConfig& cfg) {
  // An empty id counts as not given and passes. The converted bytes are dropped; only the success
  // of the conversion matters here.
  if (!cfg.ExternalDeviceID.empty()) {
    if (auto b = base::UUIDv4StringToByteArray(cfg.ExternalDeviceID); !b)
      return base::fail(fmt::format("invalid external_device_id \"{}\": {}", cfg.ExternalDeviceID, b.error().text()));
  }
  for (const auto& ns : items(cfg.Nameservers)) {
    unsigned char buf[16];
    if (inet_pton(AF_INET, ns.c_str(), buf) != 1 && inet_pton(AF_INET6, ns.c_str(), buf) != 1)
      return base::fail(fmt::format("invalid nameservers entry \"{}\": not an IP address", ns));
  }
  // The URL-filter proxy listens on loopback only (empty: its default).
  if (cfg.URLFilterCfg && !cfg.URLFilterCfg->LocalListenAddress.empty())
    if (auto r = urlfilter::validateListenAddress(cfg.URLFilterCfg->LocalListenAddress); !r) return r;
  return {};
}

void baseConfigHandler(const ApiContext& ctx, ResponseWriter& w, const Request& r) {
  if (r.method != "POST") {
    LOG_ERROR("Unsupported http method in base config, err:{}", r.method);
    bldSndJSONError(w, kStatusMethodNotAllowed, ErrCodeRequestRefused,
                    fmt::format("got unsupported request method:{}", r.method));
    return;
  }
  LOG_INFO("Received POST base configuration");
  auto cfg = base::json::decode<BaseConfig>(r.body);
  // Folds decoding errors and validation errors into one status, so both get the same 400 below.
  // It also means that a valid result implies cfg holds a value, which the dereference in the
  // HandleBaseConfig call relies on.
  base::Status valid = cfg ? validateBaseConfig(*cfg) : base::Status(std::unexpected(cfg.error()));
  if (!valid) {
    LOG_ERROR("Failed to decode base configuration, err:{}", valid.error().text());
    bldSndJSONError(w, kStatusBadRequest, ErrCodeRequestRefused, valid.error().text());
    return;
  }
  const JsonErrResponse eResp = ctx.pr->HandleBaseConfig(*cfg);
  if (eResp.ErrorCode != ErrCodeSuccess) {
    LOG_ERROR("Base configuration failed, eResp: {}", fieldsText(eResp));
    JSONError(w, Json(eResp), kStatusInternalError);
    return;
  }
  w.writeHeader(200);
}

void baseConfigStatusHandler(const ApiContext& ctx, ResponseWriter& w, const Request& r) {
  if (r.method != "GET") {
    LOG_ERROR("Unsupported http method in base config, err:{}", r.method);
    bldSndJSONError(w, kStatusMethodNotAllowed, ErrCodeRequestRefused,
                    fmt::format("Recieved unsupported request method:{}", r.method));
    return;
  }
  LOG_INFO("Received GET base configuration status");
  const BaseConfigStatusResponse status = ctx.pr->HandleBaseConfigStatus();
  LOG_INFO("status: {}", fieldsText(status));
  auto body = encodeReply(status);
  if (!body) {
    LOG_ERROR("Failed to encode base configuration status, err: {}", body.error().text());
    bldSndJSONError(w, kStatusInternalError, ErrCodeRequestRefused, body.error().text());
    return;
  }
  writeEncoded(w, *body);
}

// Writes the refusal itself when it returns false. The caller must then return at once, because a
// further write would append to the error envelope.
bool featuresAvailable(const ApiContext& ctx, ResponseWriter& w) {
  if (ctx.features) return true;
  bldSndJSONError(w, kStatusInternalError, ErrCodeOperationFailed, "app discovery is not available");
  return false;
}

void discoveryDomainsHandler(const ApiContext& ctx, ResponseWriter& w, const Request& r) {
  if (r.method != "GET") {
    auto text = fmt::format("unsupported http method in discovery domains: {}", r.method);
    LOG_ERROR("{}", text);
    bldSndJSONError(w, kStatusMethodNotAllowed, ErrCodeRequestRefused, text);
    return;
  }
  if (!featuresAvailable(ctx, w)) return;
  // Each call empties what it returns: a name seen between the two is
  // collected next time.
  auto domains = ctx.features->GetAppDiscoveryDomainList();
  auto times = ctx.features->GetAppDiscoveryDomainAccessTimes();
  Json list = Json::array();
  std::vector<std::string> shown;
  // The domain list drives the reply and the access times are only looked up by name, so a time
  // without a matching domain is not reported.
  for (const auto& [domain, ips] : domains) {
    auto t = times.find(domain);
    // A domain without a recorded time is still listed, with timestamp 0. Otherwise the value is
    // nanoseconds since the clock's epoch: 1.5 seconds after it gives 1500000000.
    int64_t ns = t == times.end() ? 0
                                  : std::chrono::duration_cast<std::chrono::nanoseconds>(t->second.time_since_epoch())
                                        .count();
    Json d = Json::object();
    d["domain"] = domain;
    d["timestamp"] = ns;
    list.push_back(std::move(d));
    // The doubled braces print literal ones: domain "a.example" with time 5 is logged as
    // "{a.example 5}". This list grows in step with the JSON one, so its size is also the number
    // of domains sent.
    shown.push_back(fmt::format("{{{} {}}}", domain, ns));
  }
  if (!shown.empty()) {
    LOG_INFO("GET /discovery/domains, len = {}", shown.size());
    LOG_INFO("GET /discovery/domains, result = [{}]", fmt::join(shown, " "));
  }
  Json reply = Json::object();
  // An empty list is sent as {"data":null}, not as an empty array.
  reply["data"] = list.empty() ? Json(nullptr) : std::move(list);
  auto body = encodeReply(reply);
  if (!body) {
    LOG_ERROR("Failed to encode discovery domains, err: {}", body.error().text());
    bldSndJSONError(w, kStatusInternalError, ErrCodeRequestRefused, body.error().text());
    return;
  }
  writeEncoded(w, *body);
}

// "data" is the serialised filter as standard base64 text (or null).
base::Result<std::string> decodeDomainFilter(const std::string& body) {
  // A body that is not JSON, not an object, or whose "data" is neither a string nor null gives an
  // error, as does text that base64Decode refuses. A missing or null "data" is no error and gives
  // an empty string.
  auto doc = base::json::parse(body);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return base::fail("json: cannot unmarshal non-object into Go value of type DomainFilterDetail");
  auto it = doc->find("data");
  if (it == doc->end() || it->is_null()) return std::string();
  if (!it->is_string())
    return base::fail("json: cannot unmarshal non-string into Go struct field DomainFilterDetail.data of type []uint8");
  return crypto::base64Decode(it->get<std::string>());
}

void discoveryFilterHandler(const ApiContext& ctx, ResponseWriter& w, const Request& r) {
  if (r.method != "POST") {
    auto text = fmt::format("Unsupported http method in discovery filters: {}", r.method);
    LOG_ERROR("{}", text);
    bldSndJSONError(w, kStatusMethodNotAllowed, ErrCodeRequestRefused, text);
    return;
  }
  auto data = decodeDomainFilter(r.body);
  if (!data) {
    LOG_ERROR("Failed to decode domain filter, err: {}", data.error().text());
    bldSndJSONError(w, kStatusBadRequest, ErrCodeRequestRefused, data.error().text());
    return;
  }
  LOG_INFO("Got POST domain filter request: len = {}", data->size());
  // Checked after the body is decoded, so a malformed body gets its 400 even where app discovery
  // is absent, but before any work goes into building the filter.
  if (!featuresAvailable(ctx, w)) return;
  auto filter = BloomFilter::read(*data);
  if (!filter) {
    LOG_ERROR("Failed to deserialize bloom filter, err: {}", filter.error().text());
    bldSndJSONError(w, kStatusInternalError, ErrCodeRequestRefused, filter.error().text());
    return;
  }
  // Reached only with a filter that was read successfully; the returns above leave the one in use
  // unchanged.
  ctx.features->SetAppDiscoveryDomainBloomFilter(*filter);
  w.writeHeader(200);
}

void acFQDNsHandler(const ApiContext& ctx, ResponseWriter& w, const Request& r) {
  if (r.method != "POST") {
    LOG_ERROR("Unsupported http method in access tiers FQDN list configuration, err:{}", r.method);
    bldSndJSONError(w, kStatusMethodNotAllowed, ErrCodeRequestRefused,
                    fmt::format("got unsupported request method:{}", r.method));
    return;
  }
  auto list = base::json::decode<ATAddress>(r.body);
  if (!list) {
    LOG_ERROR("Failed to decode AccessTier FQDN list, err:{}", list.error().text());
    bldSndJSONError(w, kStatusBadRequest, ErrCodeInvalidRequest, list.error().text());
    return;
  }
  // The order of the checks decides the answer: a list that does not decode gets a 400 with
  // ErrCodeInvalidRequest whether or not features is set, and only a well-formed one can meet this
  // 500.
  if (!ctx.features) {
    bldSndJSONError(w, kStatusInternalError, ErrCodeOperationFailed, "access-tier list is not available");
    return;
  }
  ctx.features->AcFQDNsHandler(*list);
  w.writeHeader(200);
}

void urlFilterExcDomainsHandler(const ApiContext& ctx, ResponseWriter& w, const Request& r) {
  if (r.method != "POST") {
    LOG_ERROR("Unsupported http method in access tiers FQDN list configuration, err:{}", r.method);
    bldSndJSONError(w, kStatusMethodNotAllowed, ErrCodeRequestRefused,
                    fmt::format("Recieved unsupported request method:{}", r.method));
    return;
  }
  auto domains = base::json::decode<URLFilterExcDomains>(r.body);
  if (!domains) {
    LOG_ERROR("Failed to decode url-filter exclude domains, err:{}", domains.error().text());
    bldSndJSONError(w, kStatusBadRequest, ErrCodeInvalidRequest, domains.error().text());
    return;
  }
  if (!ctx.features) {
    bldSndJSONError(w, kStatusInternalError, ErrCodeOperationFailed, "exclude domains are not available");
    return;
  }
  // The list is handed over only after the method, the JSON and the availability checks have
  // passed. The bare 200 follows the call, so a throw from it ends as the guard's 500.
  ctx.features->URLFilterExcDomainsHandler(*domains);
  w.writeHeader(200);
}

// One line per endpoint. The keep-alive endpoint never touches the tunnel
// manager, so it stays answerable while configuring requests wait.
const Endpoint kEndpoints[] = {
    {"/tun/config", "Starting Tunnel Configuration Handler", tunConfigHandler},
    {"/tun/delete", "Delete tunnel configuration called", tunDeleteHandler},
    {"/tun/testme", "Keepalive endpoint called", keepAliveHandler, RunOn::IoThread},
    {"/tun/tunnelstatus", nullptr, tunnelStatusHandler},
    {"/tun/baseconfig", nullptr, baseConfigHandler},
    {"/tun/baseconfigstatus", nullptr, baseConfigStatusHandler},
    {"/tun/continuousping", nullptr, continuousPingHandler},
    {"/tun/webtunnel", "Web tunnel configuration handler", webTunnelHandler},
    {"/discovery/domains", nullptr, discoveryDomainsHandler},
    {"/discovery/filter", nullptr, discoveryFilterHandler},
    {"/accesstier/list", "Update AccessTier FQDN called", acFQDNsHandler},
    {"/url_filtering/exclude_domains", "Update url-filter exclude domains called", urlFilterExcDomainsHandler},
};

}  // namespace

// Both closures capture ctx and ep by value. The route therefore does not depend on the caller's
// objects staying alive, and a later change to the caller's ctx does not reach routes registered
// before it.
void registerEndpoint(Router& router, const ApiContext& ctx, const Endpoint& ep) {
  // A contained fault must not pass for success (an empty 200).
  auto guarded = [](ResponseWriter& w, const auto& fn) {
    // The wroteHeader test keeps the envelope from being appended to an answer the handler had
    // already begun; in that case the client gets what was written up to the fault.
    if (!base::panicCrash(fn) && !w.wroteHeader())
      bldSndJSONError(w, kStatusInternalError, ErrCodeOperationFailed, "internal error while serving the request");
  };
  // The signature covers the header only, so it is checked before the body
  // is read: an unsigned client never gets a body buffered.
  auto admit = [ctx, ep, guarded](ResponseWriter& w, const Request& r) {
    // A refusal shows only in the response: the return value is dropped, and the caller of admit
    // looks at wroteHeader() to decide whether to go on. A fault inside the check becomes a 500
    // through guarded, which counts as written too, so a check that broke down does not let the
    // request through.
    guarded(w, [&] {
      if (ep.preLog) LOG_INFO("{}", ep.preLog);
      (void)validateSignature(w, r, ctx.key.get());
    });
  };
  // A request that changes the service's state either finishes before the
  // stop's clean-up begins or is refused: none may re-apply what the
  // clean-up removed.
  auto handler = [ctx, ep, guarded](ResponseWriter& w, const Request& r) {
    // With a gate set, a POST to /tun/config needs a pass, while a GET of the same path and any
    // request to the keep-alive endpoint go straight to the handler.
    const bool configuring = ctx.configuring && ep.runOn != RunOn::IoThread && r.method != "GET";
    // The pass is a local of this closure, so it is held until ep.handler has returned. Releasing
    // it earlier would let the clean-up begin while a configuration is still being applied.
    std::optional<base::Gate::Pass> pass = configuring ? ctx.configuring->tryEnter() : std::nullopt;
    if (configuring && !pass) {
      LOG_ERROR("Refused {} {}: {}", r.method, ep.path, kStoppingText);
      bldSndJSONError(w, kStatusServiceUnavailable, ErrCodeOperationFailed, kStoppingText);
      return;
    }
    guarded(w, [&] { ep.handler(ctx, w, r); });
  };
  router.handle(ep.path, std::move(handler), ep.runOn, std::move(admit));
}

void registerEndpoints(Router& router, const ApiContext& ctx) {
  // Goes through the same function as Server::addEndpoint, so endpoints from the table and ones
  // added singly get the same signature check, gate and guard.
  for (const Endpoint& ep : kEndpoints) registerEndpoint(router, ctx, ep);
}

}  // namespace service

#pragma once
// Configuration and status records exchanged with the desktop application,
// saved to disk and passed between the service's parts.
//
// Lists are std::optional<std::vector<...>>: an absent (null) list and an
// empty one are different configurations and are written back differently
// (null vs []). Optional sub-records are std::optional. Every record has
// to_json/from_json for base::json::Json (decode through base::json::decode)
// and a fmt formatter printing `{Field:value ...}` with field names; the
// WireGuard private key is always printed as "[Redacted]".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "platform/types.h"

namespace service {

using StringList = std::optional<std::vector<std::string>>;

// The items of an optional list; an absent list has none.
template <typename T>
const std::vector<T>& items(const std::optional<std::vector<T>>& list) {
  static const std::vector<T> kEmpty;
  return list ? *list : kEmpty;
}

// ---- control API result -------------------------------------------------

// Error codes of JsonErrResponse; the numbers are part of the API.
inline constexpr std::int64_t ErrCodeSuccess = 0;
// The request's content is not acceptable (validation, undecodable list bodies,
// missing web tunnel configuration).
inline constexpr std::int64_t ErrCodeInvalidRequest = 1001;
// Refused at the API layer (signature, undecodable body, method, encoding,
// unreadable app-discovery filter).
inline constexpr std::int64_t ErrCodeRequestRefused = 1002;
// The operation failed while being carried out.
inline constexpr std::int64_t ErrCodeOperationFailed = 1003;
// The operation's reply cannot be encoded.
inline constexpr std::int64_t ErrCodeReplyEncoding = 1004;
// Tunnel set up but no access tier answered ("Tunnel status is DOWN").
inline constexpr std::int64_t ErrCodeTunnelDown = 3001;
// Tunnel status cannot be read after set-up.
inline constexpr std::int64_t ErrCodeTunnelStatus = 3002;
// The DNS proxy cannot be started during tunnel set-up.
inline constexpr std::int64_t ErrCodeDnsProxyStart = 3003;
// The trusted-network check failed during tunnel set-up.
inline constexpr std::int64_t ErrCodeTrustedNetworkCheck = 3005;
// A trusted network was detected; the tunnel is not set up.
inline constexpr std::int64_t ErrCodeTrustedNetworkDetected = 3006;

struct JsonErrResponse {
  std::string RequestID{};
  std::int64_t ErrorCode = ErrCodeSuccess;
  std::string ErrorDescription{};
  base::json::Json Data{};  // null when absent
  bool operator==(const JsonErrResponse&) const = default;
};
// The error envelope of a failed operation.
inline JsonErrResponse errResp(std::int64_t code, std::string description) {
  return JsonErrResponse{.ErrorCode = code, .ErrorDescription = std::move(description)};
}

// ---- tunnel configuration ----------------------------------------------

struct NameResolutionInfo {
  StringList NameServers{};       // key left out when absent or empty
  StringList DnsSearchDomains{};  // key left out when absent or empty
  bool operator==(const NameResolutionInfo&) const = default;
};

struct EndUserClientConfig {
  std::string WireguardPrivateKey{};
  std::string LocalIpAddress{};
  std::optional<NameResolutionInfo> NameResolution{};  // key left out when absent
  bool operator==(const EndUserClientConfig&) const = default;
};

struct IncludeExclude {
  StringList Include{};
  StringList Exclude{};
  bool operator==(const IncludeExclude&) const = default;
};
// The lists of an optional pair; empty when it is absent.
const std::vector<std::string>& includeOf(const std::optional<IncludeExclude>& ie);
const std::vector<std::string>& excludeOf(const std::optional<IncludeExclude>& ie);

struct EnduserFacingAccessTierInfo {
  std::string ID{};
  std::string OrgID{};
  std::string AccessTierID{};
  std::string DNSSearchDomains{};
  std::int64_t UDPPortNumber = 0;
  std::string TunnelIPAddress{};
  StringList CIDRs{};
  std::string WireguardPublicKey{};
  std::int64_t Keepalive = 0;
  StringList Domains{};
  bool DNSEnabled = false;
  std::string CName{};
  std::string SiteName{};
  std::optional<IncludeExclude> PublicCIDRs{};    // key left out when absent
  std::optional<IncludeExclude> PublicDomains{};  // key left out when absent
  bool operator==(const EnduserFacingAccessTierInfo&) const = default;
};

struct EndUserServiceTunnelConfig {
  EndUserClientConfig EndUserConfig{};
  std::optional<std::vector<EnduserFacingAccessTierInfo>> AccessTiers{};
  std::string ServiceTunnelID{};
  std::int64_t ExpiresOn = 0;
  std::int64_t MTU = 0;  // key left out when 0
  bool operator==(const EndUserServiceTunnelConfig&) const = default;
};

// ---- status -------------------------------------------------------------

struct TunnelStatusResponse {
  std::string Status{};  // "Configured" or "NotConfigured"
  std::string ServiceTunnelID{};
  bool operator==(const TunnelStatusResponse&) const = default;
};

struct EndUserAcTunnelStatus {
  std::string AccessTierID{};
  std::string WireguardPublicKey{};
  std::string Endpoint{};
  std::optional<bool> Healthy{};  // null when unknown
  std::string AllowedIPs{};     // comma-separated
  std::string LatestHandshake{};
  std::string Transfer{};
  bool operator==(const EndUserAcTunnelStatus&) const = default;
};

// ---- base configuration -------------------------------------------------

struct URLFilterDetails {
  bool IsURLFilterEnabled = false;
  std::string URLForPAC{};
  std::string LocalListenAddress{};  // host:port; empty means the default
  std::string FwdAgentAddress{};
  bool operator==(const URLFilterDetails&) const = default;
};

struct TrustedNetworksConfig {
  StringList MacAddresses{};
  StringList SSIDs{};
  bool DisableServiceTunnel = false;
  bool DisableITP = false;
  bool operator==(const TrustedNetworksConfig&) const = default;
};

struct BaseConfig {
  bool IsDnsfilterEnabled = false;
  std::string ExternalDeviceID{};
  StringList Nameservers{};
  std::optional<URLFilterDetails> URLFilterCfg{};  // key left out when absent
  // Qualified: the member shares the type's name.
  std::optional<service::TrustedNetworksConfig> TrustedNetworksConfig{};  // key left out when absent
  bool NRPTConfig = false;  // key left out when false
  std::string OrgName{};    // key left out when empty
  bool operator==(const BaseConfig&) const = default;
};

// DNS filtering counts as on only with the switch on, a device identifier and
// at least one filtering name server.
bool isDnsFilterEnabled(const BaseConfig& cfg);

struct ContinuousPingConfig {
  std::uint8_t Interval = 0;  // seconds between pings, 0 = off
  bool operator==(const ContinuousPingConfig&) const = default;
};

struct WebTunnelConfig {
  bool Enable = false;
  bool operator==(const WebTunnelConfig&) const = default;
};

struct BaseConfigStatusResponse {
  bool ITPConfigured = false;
  bool operator==(const BaseConfigStatusResponse&) const = default;
};

// ---- host records ---------------------------------------------------------

// The primary interface's DNS configuration.
struct DnsConfig {
  StringList Nameservers{};
  StringList SearchDomains{};
  StringList Domains{};
  std::string IfaceID{};  // interface index, decimal
  bool Static = false;
  bool operator==(const DnsConfig&) const = default;
};

// The default gateway. Not exchanged as JSON.
struct GWInfo {
  std::string ip{};       // gateway address; empty when unknown
  std::string ifIndex{};  // interface index, decimal
  std::uint64_t luid = 0;
  std::vector<platform::IPv4Prefix> ifAddrs{};  // the interface's own IPv4 networks
  bool operator==(const GWInfo&) const = default;
};

// The saved configuration; `storedConfigCommon`'s keys are the file's keys.
struct storedConfigCommon {
  BaseConfig BConfig{};
  std::string DeviceName{};
  service::EndUserServiceTunnelConfig EndUserServiceTunnelConfig{};
  DnsConfig HostPrimaryDnsConfig{};
  WebTunnelConfig WebTunnel{};
  std::uint8_t ContinuousPingInterval = 0;
  bool operator==(const storedConfigCommon&) const = default;
};
struct storedConfig {
  storedConfigCommon common{};
  bool operator==(const storedConfig&) const = default;
};

// Two gateways are the same when interface index and address match as text.
bool sameGateway(const GWInfo& a, const GWInfo& b);

// ---- JSON -------------------------------------------------------------------

#define CORVEL_SERVICE_JSON_RECORD(T)          \
  void to_json(base::json::Json& j, const T& v); \
  void from_json(const base::json::Json& j, T& v);

CORVEL_SERVICE_JSON_RECORD(JsonErrResponse)
CORVEL_SERVICE_JSON_RECORD(NameResolutionInfo)
CORVEL_SERVICE_JSON_RECORD(EndUserClientConfig)
CORVEL_SERVICE_JSON_RECORD(IncludeExclude)
CORVEL_SERVICE_JSON_RECORD(EnduserFacingAccessTierInfo)
CORVEL_SERVICE_JSON_RECORD(EndUserServiceTunnelConfig)
CORVEL_SERVICE_JSON_RECORD(TunnelStatusResponse)
CORVEL_SERVICE_JSON_RECORD(EndUserAcTunnelStatus)
CORVEL_SERVICE_JSON_RECORD(URLFilterDetails)
CORVEL_SERVICE_JSON_RECORD(TrustedNetworksConfig)
CORVEL_SERVICE_JSON_RECORD(BaseConfig)
CORVEL_SERVICE_JSON_RECORD(ContinuousPingConfig)
CORVEL_SERVICE_JSON_RECORD(WebTunnelConfig)
CORVEL_SERVICE_JSON_RECORD(BaseConfigStatusResponse)
CORVEL_SERVICE_JSON_RECORD(DnsConfig)
CORVEL_SERVICE_JSON_RECORD(storedConfig)

#undef CORVEL_SERVICE_JSON_RECORD

// ---- printing -----------------------------------------------------------------

// `{Field:value ...}` texts, the `%+v` form used in log lines.
std::string fieldsText(const JsonErrResponse& v);
std::string fieldsText(const NameResolutionInfo& v);
std::string fieldsText(const EndUserClientConfig& v);
std::string fieldsText(const IncludeExclude& v);
std::string fieldsText(const EnduserFacingAccessTierInfo& v);
std::string fieldsText(const EndUserServiceTunnelConfig& v);
std::string fieldsText(const TunnelStatusResponse& v);
std::string fieldsText(const EndUserAcTunnelStatus& v);
std::string fieldsText(const URLFilterDetails& v);
std::string fieldsText(const TrustedNetworksConfig& v);
std::string fieldsText(const BaseConfig& v);
std::string fieldsText(const ContinuousPingConfig& v);
std::string fieldsText(const WebTunnelConfig& v);
std::string fieldsText(const BaseConfigStatusResponse& v);
std::string fieldsText(const DnsConfig& v);
std::string fieldsText(const GWInfo& v);
std::string fieldsText(const storedConfig& v);

}  // namespace service

#define CORVEL_SERVICE_FORMATTER(T)                                    \
  template <>                                                          \
  struct fmt::formatter<service::T> : fmt::formatter<std::string_view> { \
    auto format(const service::T& v, fmt::format_context& ctx) const { \
      return fmt::formatter<std::string_view>::format(service::fieldsText(v), ctx); \
    }                                                                  \
  };

CORVEL_SERVICE_FORMATTER(JsonErrResponse)
CORVEL_SERVICE_FORMATTER(NameResolutionInfo)
CORVEL_SERVICE_FORMATTER(EndUserClientConfig)
CORVEL_SERVICE_FORMATTER(IncludeExclude)
CORVEL_SERVICE_FORMATTER(EnduserFacingAccessTierInfo)
CORVEL_SERVICE_FORMATTER(EndUserServiceTunnelConfig)
CORVEL_SERVICE_FORMATTER(TunnelStatusResponse)
CORVEL_SERVICE_FORMATTER(EndUserAcTunnelStatus)
CORVEL_SERVICE_FORMATTER(URLFilterDetails)
CORVEL_SERVICE_FORMATTER(TrustedNetworksConfig)
CORVEL_SERVICE_FORMATTER(BaseConfig)
CORVEL_SERVICE_FORMATTER(ContinuousPingConfig)
CORVEL_SERVICE_FORMATTER(WebTunnelConfig)
CORVEL_SERVICE_FORMATTER(BaseConfigStatusResponse)
CORVEL_SERVICE_FORMATTER(DnsConfig)
CORVEL_SERVICE_FORMATTER(GWInfo)
CORVEL_SERVICE_FORMATTER(storedConfig)

#undef CORVEL_SERVICE_FORMATTER

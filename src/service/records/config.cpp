/*
 * Converts the service's configuration and status records to and from JSON, and prints them as
 * compact text such as {Enable:true}. Decoding runs a FieldReader over the object; printing chains
 * the fields through Fields, whose put overloads pick the form for each type and call fieldsText
 * again for nested records. The two forms differ: the JSON leaves out some unset values and
 * carries the WireGuard private key, while the text shows unset values as [], <nil> or 0 and masks
 * that key. A few small helpers answer questions about the records, counting an absent list as
 * empty.
 */
#include "service/records/config.h"

#include <algorithm>
#include <string_view>
#include <type_traits>

namespace service {

using base::json::encodeValue;
using base::json::Json;

// The flag alone is not enough: with an empty device ID or no nameservers the filter counts as
// off. An absent nameserver list counts as an empty one.
bool isDnsFilterEnabled(const BaseConfig& cfg) {
  return cfg.IsDnsfilterEnabled && !cfg.ExternalDeviceID.empty() && !items(cfg.Nameservers).empty();
}

// Only the interface index and the address decide. A change of luid or ifAddrs alone still means
// the same gateway, while the same address on interface 7 instead of 5 means another one.
bool sameGateway(const GWInfo& a, const GWInfo& b) { return a.ifIndex == b.ifIndex && a.ip == b.ip; }

namespace {

// Reads the fields of one record; a null value leaves the record as it is.
class FieldReader {
 public:
  // The record check is made once and kept, so that from_json can leave before it touches a field.
  FieldReader(const Json& j, std::string_view record) : j_(j), record_(record), present_(base::json::isRecord(j, record)) {}
  explicit operator bool() const { return present_; }
  // Does not look at present_ itself, so callers must test the reader before the first read.
  // Returning *this lets the reads chain, and they run from left to right.
  template <typename T>
  FieldReader& operator()(std::string_view key, T& out) {
    base::json::readField(j_, record_, key, out);
    return *this;
  }

 private:
  // Held by reference: the reader must not outlive the Json it was built from, nor the characters
  // behind record_. As a local of from_json, built with a literal name, it keeps to both.
  const Json& j_;
  std::string_view record_;
  bool present_;
};

bool emptyList(const StringList& list) { return items(list).empty(); }

}  // namespace

// ---- JSON -------------------------------------------------------------------

void to_json(Json& j, const JsonErrResponse& v) {
  // Starting from object() drops whatever j held and makes a record with nothing to write come out
  // as {}, where a fresh Json would be null.
  j = Json::object();
  j["request_id"] = v.RequestID;
  j["error_code"] = v.ErrorCode;
  j["error_description"] = v.ErrorDescription;
  j["data"] = v.Data;
}
// The keys must stay the same as in to_json, or a field written by one is missed by the other.
// This holds for every pair below.
void from_json(const Json& j, JsonErrResponse& v) {
  FieldReader r(j, "JsonErrResponse");
  if (!r) return;
  r("request_id", v.RequestID)("error_code", v.ErrorCode)("error_description", v.ErrorDescription)("data", v.Data);
}

void to_json(Json& j, const NameResolutionInfo& v) {
  j = Json::object();
  // Absent and empty lists both lose their key, so the difference between them does not survive a
  // round trip. A list that is not empty must be present, which makes the dereference valid.
  if (!emptyList(v.NameServers)) j["name_servers"] = *v.NameServers;
  if (!emptyList(v.DnsSearchDomains)) j["dns_search_domains"] = *v.DnsSearchDomains;
}
void from_json(const Json& j, NameResolutionInfo& v) {
  FieldReader r(j, "NameResolutionInfo");
  if (!r) return;
  r("name_servers", v.NameServers)("dns_search_domains", v.DnsSearchDomains);
}

void to_json(Json& j, const EndUserClientConfig& v) {
  j = Json::object();
  // The real key is written, because from_json has to restore it; only the text form masks it.
  j["wireguard_private_key"] = v.WireguardPrivateKey;
  j["local_ip_address"] = v.LocalIpAddress;
  // Assigning the nested record runs its own to_json. An absent one gets no key at all, rather
  // than an empty object.
  if (v.NameResolution) j["name_resolution"] = *v.NameResolution;
}
void from_json(const Json& j, EndUserClientConfig& v) {
  FieldReader r(j, "EndUserClientConfig");
  if (!r) return;
  r("wireguard_private_key", v.WireguardPrivateKey)("local_ip_address", v.LocalIpAddress)("name_resolution",
                                                                                          v.NameResolution);
}

void to_json(Json& j, const IncludeExclude& v) {
  j = Json::object();
  // Unlike in NameResolutionInfo, both keys are written whatever the lists hold.
  j["include"] = encodeValue(v.Include);
  j["exclude"] = encodeValue(v.Exclude);
}
void from_json(const Json& j, IncludeExclude& v) {
  FieldReader r(j, "IncludeExclude");
  if (!r) return;
  r("include", v.Include)("exclude", v.Exclude);
}

void to_json(Json& j, const EnduserFacingAccessTierInfo& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["org_id"] = v.OrgID;
  j["access_tier_id"] = v.AccessTierID;
  j["dns_search_domains"] = v.DNSSearchDomains;
  j["udp_port_number"] = v.UDPPortNumber;
  j["tunnel_ip_address"] = v.TunnelIPAddress;
  j["cidrs"] = encodeValue(v.CIDRs);
  j["wireguard_public_key"] = v.WireguardPublicKey;
  j["keepalive"] = v.Keepalive;
  j["domains"] = encodeValue(v.Domains);
  j["dns_enabled"] = v.DNSEnabled;
  j["cname"] = v.CName;
  j["site_name"] = v.SiteName;
  // Tested for presence, not content: a value that is present but has nothing in it still gets its
  // key.
  if (v.PublicCIDRs) j["public_cidrs"] = *v.PublicCIDRs;
  if (v.PublicDomains) j["public_domains"] = *v.PublicDomains;
}
void from_json(const Json& j, EnduserFacingAccessTierInfo& v) {
  FieldReader r(j, "EnduserFacingAccessTierInfo");
  if (!r) return;
  r("id", v.ID)("org_id", v.OrgID)("access_tier_id", v.AccessTierID)("dns_search_domains", v.DNSSearchDomains);
  r("udp_port_number", v.UDPPortNumber)("tunnel_ip_address", v.TunnelIPAddress)("cidrs", v.CIDRs);
  r("wireguard_public_key", v.WireguardPublicKey)("keepalive", v.Keepalive)("domains", v.Domains);
  r("dns_enabled", v.DNSEnabled)("cname", v.CName)("site_name", v.SiteName);
  r("public_cidrs", v.PublicCIDRs)("public_domains", v.PublicDomains);
}

void to_json(Json& j, const EndUserServiceTunnelConfig& v) {
  j = Json::object();
  j["enduser_config"] = v.EndUserConfig;
  j["access_tiers"] = encodeValue(v.AccessTiers);
  j["service_tunnel_id"] = v.ServiceTunnelID;
  j["expires_on"] = v.ExpiresOn;
  // Zero is treated as no MTU set: 1280 gives "mtu":1280, while 0 gives no key.
  if (v.MTU != 0) j["mtu"] = v.MTU;
}
void from_json(const Json& j, EndUserServiceTunnelConfig& v) {
  FieldReader r(j, "EndUserServiceTunnelConfig");
  if (!r) return;
  r("enduser_config", v.EndUserConfig)("access_tiers", v.AccessTiers)("service_tunnel_id", v.ServiceTunnelID);
  // Stored JSON may have no mtu key, since to_json drops a zero.
  r("expires_on", v.ExpiresOn)("mtu", v.MTU);
}

void to_json(Json& j, const TunnelStatusResponse& v) {
  j = Json::object();
  j["status"] = v.Status;
  j["service_tunnel_id"] = v.ServiceTunnelID;
}
void from_json(const Json& j, TunnelStatusResponse& v) {
  // The record name goes with each lookup into base::json, so a block copied for a new record
  // needs its own name here.
  FieldReader r(j, "TunnelStatusResponse");
  if (!r) return;
  r("status", v.Status)("service_tunnel_id", v.ServiceTunnelID);
}

void to_json(Json& j, const EndUserAcTunnelStatus& v) {
  j = Json::object();
  j["access_tier_id"] = v.AccessTierID;
  j["wireguard_public_key"] = v.WireguardPublicKey;
  j["endpoint"] = v.Endpoint;
  j["healthy"] = encodeValue(v.Healthy);
  j["allowed_ips"] = v.AllowedIPs;
  j["latest_handshake"] = v.LatestHandshake;
  j["transfer"] = v.Transfer;
}
void from_json(const Json& j, EndUserAcTunnelStatus& v) {
  FieldReader r(j, "EndUserAcTunnelStatus");
  if (!r) return;
  r("access_tier_id", v.AccessTierID)("wireguard_public_key", v.WireguardPublicKey)("endpoint", v.Endpoint);
  r("healthy", v.Healthy)("allowed_ips", v.AllowedIPs)("latest_handshake", v.LatestHandshake);
  r("transfer", v.Transfer);
}

void to_json(Json& j, const URLFilterDetails& v) {
  j = Json::object();
  j["is_url_filter_enabled"] = v.IsURLFilterEnabled;
  j["url_for_pac"] = v.URLForPAC;
  j["local_listen_address"] = v.LocalListenAddress;
  j["fwd_agent_address"] = v.FwdAgentAddress;
}
void from_json(const Json& j, URLFilterDetails& v) {
  FieldReader r(j, "URLFilterDetails");
  if (!r) return;
  r("is_url_filter_enabled", v.IsURLFilterEnabled)("url_for_pac", v.URLForPAC);
  r("local_listen_address", v.LocalListenAddress)("fwd_agent_address", v.FwdAgentAddress);
}

void to_json(Json& j, const TrustedNetworksConfig& v) {
  j = Json::object();
  j["mac_addresses"] = encodeValue(v.MacAddresses);
  j["ssids"] = encodeValue(v.SSIDs);
  j["disable_service_tunnel"] = v.DisableServiceTunnel;
  j["disable_itp"] = v.DisableITP;
}
void from_json(const Json& j, TrustedNetworksConfig& v) {
  FieldReader r(j, "TrustedNetworksConfig");
  if (!r) return;
  r("mac_addresses", v.MacAddresses)("ssids", v.SSIDs)("disable_service_tunnel", v.DisableServiceTunnel);
  r("disable_itp", v.DisableITP);
}

void to_json(Json& j, const BaseConfig& v) {
  j = Json::object();
  j["is_dnsfilter_enabled"] = v.IsDnsfilterEnabled;
  j["external_device_id"] = v.ExternalDeviceID;
  j["nameservers"] = encodeValue(v.Nameservers);
  // A present sub-record gets its key even when all its fields are empty; an absent one gets none.
  if (v.URLFilterCfg) j["url_filter_cfg"] = *v.URLFilterCfg;
  if (v.TrustedNetworksConfig) j["trusted_networks_config"] = *v.TrustedNetworksConfig;
  // The key is either true or missing, so whoever reads this JSON has to take a missing
  // nrpt_config as not set.
  if (v.NRPTConfig) j["nrpt_config"] = true;
  // An empty name and a missing one look alike in the JSON.
  if (!v.OrgName.empty()) j["org_name"] = v.OrgName;
}
void from_json(const Json& j, BaseConfig& v) {
  FieldReader r(j, "BaseConfig");
  if (!r) return;
  r("is_dnsfilter_enabled", v.IsDnsfilterEnabled)("external_device_id", v.ExternalDeviceID);
  r("nameservers", v.Nameservers)("url_filter_cfg", v.URLFilterCfg);
  r("trusted_networks_config", v.TrustedNetworksConfig)("nrpt_config", v.NRPTConfig)("org_name", v.OrgName);
}

void to_json(Json& j, const ContinuousPingConfig& v) {
  j = Json::object();
  j["interval"] = v.Interval;
}
void from_json(const Json& j, ContinuousPingConfig& v) {
  FieldReader r(j, "ContinuousPingConfig");
  if (!r) return;
  r("interval", v.Interval);
}

void to_json(Json& j, const storedConfig& v) {
  // The fields sit one level down, in common, but the JSON is flat: bconfig and the others are
  // top-level keys and common has no key of its own.
  const auto& c = v.common;
  j = Json::object();
  j["bconfig"] = c.BConfig;
  j["device_name"] = c.DeviceName;
  j["end_user_service_tunnel_config"] = c.EndUserServiceTunnelConfig;
  j["host_primary_dns_config"] = c.HostPrimaryDnsConfig;
  j["web_tunnel"] = c.WebTunnel;
  j["continuous_ping_interval"] = c.ContinuousPingInterval;
}
void from_json(const Json& j, storedConfig& v) {
  FieldReader r(j, "storedConfig");
  if (!r) return;
  // This has to be a reference, so that the reads land in v; a copy would be filled and thrown
  // away.
  auto& c = v.common;
  r("bconfig", c.BConfig);
  r("device_name", c.DeviceName);
  r("end_user_service_tunnel_config", c.EndUserServiceTunnelConfig);
  r("host_primary_dns_config", c.HostPrimaryDnsConfig);
  r("web_tunnel", c.WebTunnel);
  r("continuous_ping_interval", c.ContinuousPingInterval);
}

void to_json(Json& j, const WebTunnelConfig& v) {
  j = Json::object();
  j["enable"] = v.Enable;
}
void from_json(const Json& j, WebTunnelConfig& v) {
  FieldReader r(j, "WebTunnelConfig");
  if (!r) return;
  r("enable", v.Enable);
}

void to_json(Json& j, const BaseConfigStatusResponse& v) {
  j = Json::object();
  j["itp_configured"] = v.ITPConfigured;
}
void from_json(const Json& j, BaseConfigStatusResponse& v) {
  FieldReader r(j, "BaseConfigStatusResponse");
  if (!r) return;
  r("itp_configured", v.ITPConfigured);
}

// All five keys are written whatever they hold, so even an empty DnsConfig, like the one the
// registry watcher queues, encodes as a full object.
void to_json(Json& j, const DnsConfig& v) {
  j = Json::object();
  j["nameservers"] = encodeValue(v.Nameservers);
  j["search_domains"] = encodeValue(v.SearchDomains);
  j["domains"] = encodeValue(v.Domains);
  j["iface_id"] = v.IfaceID;
  j["static"] = v.Static;
}
void from_json(const Json& j, DnsConfig& v) {
  FieldReader r(j, "DnsConfig");
  if (!r) return;
  r("nameservers", v.Nameservers)("search_domains", v.SearchDomains)("domains", v.Domains);
  r("iface_id", v.IfaceID)("static", v.Static);
}

// ---- printing -----------------------------------------------------------------

namespace {

// Strings go in without quotes or escapes, so a space or colon inside a value looks like a
// separator. The text is for reading, not for parsing back.
void put(std::string& out, const std::string& v) { out += v; }
// A pointer converts to bool in preference to std::string, so a string literal passed to put would
// print as true. Pass a std::string instead.
void put(std::string& out, bool v) { out += v ? "true" : "false"; }

// An interface network prints as an address and a hexadecimal mask.
void put(std::string& out, const platform::IPv4Prefix& p) {
  // The first octet is the top byte: the value 0x01020304 splits into 1, 2, 3 and 4.
  const std::uint32_t a = p.addr.value;
  // Zero bits needs its own case, because shifting a 32-bit value by 32 is undefined. 24 bits
  // shifts by 8 and gives ffffff00; anything above 32 is cut to 32, which shifts by 0 and gives
  // ffffffff.
  const std::uint32_t mask = p.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - std::min<int>(p.bits, 32));
  // Doubled braces come out as single ones. The 08x keeps leading zeros, so a mask of no bits
  // prints as 00000000.
  out += fmt::format("{{IP:{}.{}.{}.{} Mask:{:08x}}}", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff, mask);
}
// Takes integers by exact match; without it an int would convert to bool and 5 would print as
// true.
template <typename T>
  requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
void put(std::string& out, T v) {
  out += fmt::to_string(+v);  // + keeps 8-bit values numeric
}

// Values of unknown shape: null as <nil>, lists as [a b], objects as map[k:v].
void put(std::string& out, const Json& v) {
  // Lists and objects call back into this function for their elements, so nesting of any depth
  // works: {"k":[1,null]} becomes map[k:[1 <nil>]].
  switch (v.type()) {
    case Json::value_t::null: out += "<nil>"; return;
    // Taken by reference to avoid a copy, and written without the quotes that dump() would add.
    case Json::value_t::string: out += v.get_ref<const std::string&>(); return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        put(out, e);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        put(out, e);
      }
      out += ']';
      return;
    }
    // Numbers and booleans already have the right form in JSON, such as 12 or true.
    default: out += v.dump(); return;
  }
}

// Chosen for any type that has a fieldsText overload, so a nested record prints just as it does
// alone. A new record type needs only that overload, declared before this point.
template <typename T>
  requires requires(const T& v) { fieldsText(v); }
void put(std::string& out, const T& v) {
  out += fieldsText(v);
}

// Elements go through put as well, so a list of records prints as [{...} {...}] and an empty list
// as [].
template <typename T>
void put(std::string& out, const std::vector<T>& v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    put(out, v[i]);
  }
  out += ']';
}

// An absent list prints like an empty one; other absent values as <nil>.
template <typename T>
void put(std::string& out, const std::optional<std::vector<T>>& v) {
  // For an optional list both optional templates match, and this one wins as the more specialised.
  // Without it an absent list would print as <nil>.
  put(out, items(v));
}
template <typename T>
void put(std::string& out, const std::optional<T>& v) {
  if (v) put(out, *v);
  else out += "<nil>";
}

// Builds the {name:value name:value} text by chained calls. Adding Status "up" and then MTU 0
// takes out_ from "{" to "{Status:up" and "{Status:up MTU:0", and text() closes it.
class Fields {
 public:
  Fields() { out_ = "{"; }
  // Overloads of put in this unnamed namespace must be declared above this template.
  // Argument-dependent lookup does not search unnamed namespaces, so one added further down would
  // not be considered here.
  template <typename T>
  Fields& operator()(std::string_view name, const T& v) {
    // Until the first field is added out_ holds only the opening brace, so a size above 1 means a
    // separator is due.
    if (out_.size() > 1) out_ += ' ';
    out_ += name;
    out_ += ':';
    put(out_, v);
    return *this;
  }
  // The closing brace goes on the returned copy and out_ stays open, so a second call gives the
  // same text.
  std::string text() { return out_ + "}"; }

 private:
  std::string out_;
};

// A std::string rather than a char array, which put would take as a bool and print as true.
const std::string kRedacted = "[Redacted]";

}  // namespace

std::string fieldsText(const JsonErrResponse& v) {
  return Fields()("RequestID", v.RequestID)("ErrorCode", v.ErrorCode)("ErrorDescription", v.ErrorDescription)(
             "Data", v.Data)
      .text();
}
// Both names are shown even when the lists are unset: {NameServers:[] DnsSearchDomains:[]}, where
// the JSON would be {}.
std::string fieldsText(const NameResolutionInfo& v) {
  return Fields()("NameServers", v.NameServers)("DnsSearchDomains", v.DnsSearchDomains).text();
}
// The mask also stands in for an empty key, so the text does not tell whether a key is set.
// Records that nest this one print it through this overload and so get the mask too.
std::string fieldsText(const EndUserClientConfig& v) {
  // The private key never reaches a log, whatever it holds.
  return Fields()("WireguardPrivateKey", kRedacted)("LocalIpAddress", v.LocalIpAddress)("NameResolution",
                                                                                       v.NameResolution)
      .text();
}
std::string fieldsText(const IncludeExclude& v) {
  return Fields()("Include", v.Include)("Exclude", v.Exclude).text();
}
// The public CIDRs and domains keep their place in the text when absent, while the JSON leaves
// their keys out.
std::string fieldsText(const EnduserFacingAccessTierInfo& v) {
  return Fields()("ID", v.ID)("OrgID", v.OrgID)("AccessTierID", v.AccessTierID)("DNSSearchDomains",
                                                                                 v.DNSSearchDomains)(
             "UDPPortNumber", v.UDPPortNumber)("TunnelIPAddress", v.TunnelIPAddress)("CIDRs", v.CIDRs)(
             "WireguardPublicKey", v.WireguardPublicKey)("Keepalive", v.Keepalive)("Domains", v.Domains)(
             "DNSEnabled", v.DNSEnabled)("CName", v.CName)("SiteName", v.SiteName)("PublicCIDRs", v.PublicCIDRs)(
             "PublicDomains", v.PublicDomains)
      .text();
}
// MTU is printed even when it is zero, so the text shows MTU:0 where the JSON has no mtu key.
std::string fieldsText(const EndUserServiceTunnelConfig& v) {
  return Fields()("EndUserConfig", v.EndUserConfig)("AccessTiers", v.AccessTiers)("ServiceTunnelID",
                                                                                 v.ServiceTunnelID)(
             "ExpiresOn", v.ExpiresOn)("MTU", v.MTU)
      .text();
}
std::string fieldsText(const TunnelStatusResponse& v) {
  return Fields()("Status", v.Status)("ServiceTunnelID", v.ServiceTunnelID).text();
}
std::string fieldsText(const EndUserAcTunnelStatus& v) {
  return Fields()("AccessTierID", v.AccessTierID)("WireguardPublicKey", v.WireguardPublicKey)("Endpoint",
                                                                                              v.Endpoint)(
             "Healthy", v.Healthy)("AllowedIPs", v.AllowedIPs)("LatestHandshake", v.LatestHandshake)(
             "Transfer", v.Transfer)
      .text();
}
std::string fieldsText(const URLFilterDetails& v) {
  return Fields()("IsURLFilterEnabled", v.IsURLFilterEnabled)("URLForPAC", v.URLForPAC)(
             "LocalListenAddress", v.LocalListenAddress)("FwdAgentAddress", v.FwdAgentAddress)
      .text();
}
std::string fieldsText(const TrustedNetworksConfig& v) {
  return Fields()("MacAddresses", v.MacAddresses)("SSIDs", v.SSIDs)("DisableServiceTunnel",
                                                                    v.DisableServiceTunnel)(
             "DisableITP", v.DisableITP)
      .text();
}
// The optional sub-records print as <nil> when absent, and an empty OrgName as nothing after its
// colon, so each field stays visible even where to_json drops the key.
std::string fieldsText(const BaseConfig& v) {
  return Fields()("IsDnsfilterEnabled", v.IsDnsfilterEnabled)("ExternalDeviceID", v.ExternalDeviceID)(
             "Nameservers", v.Nameservers)("URLFilterCfg", v.URLFilterCfg)("TrustedNetworksConfig",
                                                                           v.TrustedNetworksConfig)(
             "NRPTConfig", v.NRPTConfig)("OrgName", v.OrgName)
      .text();
}
std::string fieldsText(const ContinuousPingConfig& v) { return Fields()("Interval", v.Interval).text(); }
std::string fieldsText(const WebTunnelConfig& v) { return Fields()("Enable", v.Enable).text(); }
std::string fieldsText(const BaseConfigStatusResponse& v) {
  return Fields()("ITPConfigured", v.ITPConfigured).text();
}
std::string fieldsText(const DnsConfig& v) {
  return Fields()("Nameservers", v.Nameservers)("SearchDomains", v.SearchDomains)("Domains", v.Domains)(
             "IfaceID", v.IfaceID)("Static", v.Static)
      .text();
}
// Unlike the flat JSON, the text keeps the nesting: the result is {storedConfigCommon:{BConfig:...
// DeviceName:...}}. The outer braces are added by hand around the inner Fields text.
std::string fieldsText(const storedConfig& v) {
  const auto& c = v.common;
  return "{storedConfigCommon:" +
         Fields()("BConfig", c.BConfig)("DeviceName", c.DeviceName)("EndUserServiceTunnelConfig",
                                                                     c.EndUserServiceTunnelConfig)(
             "HostPrimaryDnsConfig", c.HostPrimaryDnsConfig)("WebTunnel", c.WebTunnel)("ContinuousPingInterval",
                                                                                       c.ContinuousPingInterval)
             .text() +
         "}";
}
// Also shows luid and ifAddrs, which sameGateway ignores, so two gateways that compare equal can
// print differently.
std::string fieldsText(const GWInfo& v) {
  return Fields()("ip", v.ip)("ifIndex", v.ifIndex)("luid", v.luid)("ifAddrs", v.ifAddrs).text();
}

// A missing record and a missing list both give an empty list, so callers can loop without a
// check. The result may refer into ie, so it must not be kept longer than ie or taken from a
// temporary.
const std::vector<std::string>& excludeOf(const std::optional<IncludeExclude>& ie) {
  static const std::vector<std::string> kNone;
  return ie ? items(ie->Exclude) : kNone;
}
const std::vector<std::string>& includeOf(const std::optional<IncludeExclude>& ie) {
  // Static, because a reference to it is returned; a plain local would be gone by the time the
  // caller used it.
  static const std::vector<std::string> kNone;
  return ie ? items(ie->Include) : kNone;
}

}  // namespace service

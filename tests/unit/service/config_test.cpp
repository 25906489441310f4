/*
 * Checks how the service's configuration, status and reply records become JSON text, come back
 * from it and print through fmt. Most tests are tables of input and expected text, run through one
 * helper that decodes, encodes again and folds a decode failure into the returned string, so
 * records of different types fit one table. Comparing whole strings pins key order, omitted keys,
 * null against [] and escaping at once. Other tests cover the predicates over BaseConfig and
 * GWInfo and the printed form, in which the private key is replaced by a fixed marker. The tests
 * share nothing but the two constant tunnel fixtures.
 */
#include "service/records/config.h"

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace service {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Decodes `text` as a T and writes it back compactly.
template <typename T>
std::string reencode(std::string_view text) {
  const auto r = base::json::decode<T>(text);
  // A failure comes back as text with this prefix, so a round-trip row that does not decode shows
  // the decoder's message in the comparison, and the bad-input table can search for the prefix to
  // prove that no record was produced.
  if (!r) return "decode error: " + r.error().text();
  // Without a second argument the encoder writes no whitespace; encode(base, 1) further down gives
  // the indented form.
  return base::json::encode(*r);
}

using Reencoder = std::function<std::string(std::string_view)>;

// A tunnel configuration using every field, with characters that must be
// escaped.
const char* const kFullTunnel =
    R"({"enduser_config":{"wireguard_private_key":"cHJpdmF0ZQ==","local_ip_address":"100.64.0.2",)"
    R"("name_resolution":{"name_servers":["100.64.0.1"],"dns_search_domains":["corp.example"]}},)"
    R"("access_tiers":[{"id":"r1","org_id":"o1","access_tier_id":"at1","dns_search_domains":"corp.example",)"
    R"("udp_port_number":51820,"tunnel_ip_address":"100.64.0.1","cidrs":["10.0.0.0/8","192.168.10.0/24"],)"
    R"("wireguard_public_key":"cHVibGlj","keepalive":25,"domains":["corp.example"],"dns_enabled":true,)"
    R"("cname":"at1.example.com","site_name":"R\u0026D \u003clab\u003e",)"
    R"("public_cidrs":{"include":["8.8.8.0/24"],"exclude":["1.1.1.1/32"]},)"
    R"("public_domains":{"include":["app.example.com"],"exclude":[]}}],)"
    R"("service_tunnel_id":"st-1","expires_on":1700000000,"mtu":1380})";

// No name resolution, MTU 0, an empty and an absent list side by side.
const char* const kSparseTunnel =
    R"({"enduser_config":{"wireguard_private_key":"k","local_ip_address":"100.64.0.3"},)"
    R"("access_tiers":[{"id":"","org_id":"","access_tier_id":"at2","dns_search_domains":"","udp_port_number":0,)"
    R"("tunnel_ip_address":"100.64.0.9","cidrs":[],"wireguard_public_key":"p","keepalive":0,"domains":null,)"
    R"("dns_enabled":false,"cname":"c","site_name":"s","public_cidrs":{"include":[],"exclude":null}}],)"
    R"("service_tunnel_id":"","expires_on":0})";

TEST(ConfigJson, TunnelFixturesRoundTripExactly) {
  // The helper returns a std::string, so this compares contents although text is a bare pointer.
  for (const char* text : {kFullTunnel, kSparseTunnel}) EXPECT_EQ(reencode<EndUserServiceTunnelConfig>(text), text);
}

// A round trip alone cannot show that a value landed in the right member: two members swapped in
// both directions would still give back the same text. Reading the members directly closes that
// gap.
TEST(ConfigJson, TunnelFixturesDecodeIntoTheRecord) {
  const auto full = base::json::decode<EndUserServiceTunnelConfig>(kFullTunnel);
  // ASSERT ends the test on failure, because the lines below dereference the result; the error
  // text is only asked for in that case.
  ASSERT_TRUE(full.has_value()) << full.error().text();
  ASSERT_TRUE(full->AccessTiers.has_value());
  ASSERT_EQ(full->AccessTiers->size(), 1u);
  const auto& at = full->AccessTiers->front();
  EXPECT_EQ(at.SiteName, "R&D <lab>");
  EXPECT_EQ(at.UDPPortNumber, 51820);
  EXPECT_EQ(at.CIDRs, (std::vector<std::string>{"10.0.0.0/8", "192.168.10.0/24"}));
  ASSERT_TRUE(at.PublicDomains.has_value());
  // The fixture has "exclude":[], which must arrive as a list that is present and empty. An absent
  // list would not compare equal to an empty vector.
  EXPECT_EQ(at.PublicDomains->Exclude, std::vector<std::string>{});
  ASSERT_TRUE(full->EndUserConfig.NameResolution.has_value());
  EXPECT_EQ(full->EndUserConfig.NameResolution->NameServers, std::vector<std::string>{"100.64.0.1"});
  EXPECT_EQ(full->MTU, 1380);

  // The sparse fixture holds the states of a list and a record side by side: "cidrs":[] is present
  // and empty, "domains":null has no value, and the missing public_domains and name_resolution
  // keys leave their records unset.
  const auto sparse = base::json::decode<EndUserServiceTunnelConfig>(kSparseTunnel);
  ASSERT_TRUE(sparse.has_value()) << sparse.error().text();
  const auto& at2 = sparse->AccessTiers->front();
  EXPECT_EQ(at2.CIDRs, std::vector<std::string>{});
  EXPECT_FALSE(at2.Domains.has_value());
  EXPECT_EQ(at2.PublicCIDRs->Include, std::vector<std::string>{});
  EXPECT_FALSE(at2.PublicCIDRs->Exclude.has_value());
  EXPECT_FALSE(at2.PublicDomains.has_value());
  EXPECT_FALSE(sparse->EndUserConfig.NameResolution.has_value());
}

// Each text already holds exactly the keys the encoder writes, in its order, so an unchanged
// result proves both the order and the choice of keys. Compare the base rows: the minimal one has
// no org_name or trusted_networks_config, yet it keeps "nameservers":null, because that key is
// written even without a value.
TEST(ConfigJson, EveryRecordRoundTripsInKeyOrder) {
  struct Case {
    const char* name;
    // Inside Case this member hides the function template of the same name; the rows are written
    // outside the struct, so reencode<BaseConfig> there still names the template.
    Reencoder reencode;
    std::string text;
  };
  // Missing values are treated in two ways. The name resolution row writes no name_servers key at
  // all, while unknown health appears as "healthy":null and a missing include list as
  // "include":null. The interval 255 is the largest value its 8-bit field takes.
  const std::vector<Case> cases = {
      {"base full", reencode<BaseConfig>,
       R"({"is_dnsfilter_enabled":true,"external_device_id":"dev","nameservers":["9.9.9.9","149.112.112.112"],)"
       R"("url_filter_cfg":{"is_url_filter_enabled":true,"url_for_pac":"http://127.0.0.1:8080/p.pac?a=1\u0026b=2",)"
       R"("local_listen_address":"","fwd_agent_address":"10.1.1.1:3128"},)"
       R"("trusted_networks_config":{"mac_addresses":["aa:bb:cc:dd:ee:ff"],"ssids":null,)"
       R"("disable_service_tunnel":true,"disable_itp":false},"nrpt_config":true,"org_name":"Acme"})"},
      {"base minimal", reencode<BaseConfig>,
       R"({"is_dnsfilter_enabled":false,"external_device_id":"","nameservers":null})"},
      {"base empty nameservers", reencode<BaseConfig>,
       R"({"is_dnsfilter_enabled":true,"external_device_id":"d","nameservers":[]})"},
      {"url filter", reencode<URLFilterDetails>,
       R"({"is_url_filter_enabled":false,"url_for_pac":"u","local_listen_address":"127.0.0.1:8080","fwd_agent_address":"a:1"})"},
      {"trusted networks", reencode<TrustedNetworksConfig>,
       R"({"mac_addresses":[],"ssids":["home"],"disable_service_tunnel":false,"disable_itp":true})"},
      {"include exclude", reencode<IncludeExclude>, R"({"include":null,"exclude":["x.example"]})"},
      {"name resolution", reencode<NameResolutionInfo>, R"({"dns_search_domains":["a.example"]})"},
      {"client", reencode<EndUserClientConfig>,
       R"({"wireguard_private_key":"k","local_ip_address":"10.0.0.2","name_resolution":{}})"},
      {"tunnel status", reencode<TunnelStatusResponse>, R"({"status":"Configured","service_tunnel_id":"st-9"})"},
      {"tier status unknown health", reencode<EndUserAcTunnelStatus>,
       R"({"access_tier_id":"at1","wireguard_public_key":"p","endpoint":"1.2.3.4:51820","healthy":null,)"
       R"("allowed_ips":"100.64.0.1/32,10.0.0.0/8","latest_handshake":"","transfer":""})"},
      {"tier status healthy", reencode<EndUserAcTunnelStatus>,
       R"({"access_tier_id":"","wireguard_public_key":"","endpoint":"","healthy":true,)"
       R"("allowed_ips":"","latest_handshake":"5s ago","transfer":"1 KiB received, 2 KiB sent"})"},
      {"continuous ping", reencode<ContinuousPingConfig>, R"({"interval":255})"},
      {"web tunnel", reencode<WebTunnelConfig>, R"({"enable":true})"},
      {"base status", reencode<BaseConfigStatusResponse>, R"({"itp_configured":true})"},
      {"dns config", reencode<DnsConfig>,
       R"({"nameservers":["192.168.1.1"],"search_domains":[],"domains":null,"iface_id":"12","static":true})"},
      {"error response with data", reencode<JsonErrResponse>,
       R"({"request_id":"","error_code":3001,"error_description":"Tunnel status is DOWN","data":["1.2.3.4"]})"},
      {"error response no data", reencode<JsonErrResponse>,
       R"({"request_id":"r","error_code":1002,"error_description":"a \u003c b","data":null})"},
  };
  // The row name is streamed because the whole table runs as one test, and EXPECT lets the rows
  // after a failing one still run.
  for (const auto& c : cases) EXPECT_EQ(c.reencode(c.text), c.text) << c.name;
}

// Input and output differ on purpose here. Optional keys vanish when their value is zero or empty:
// mtu 0, org_name "", nrpt_config false and both lists in name_resolution. The name_resolution
// object itself stays as {}, since the record was present. The unknown key extra is skipped, and
// shuffled keys come out in the encoder's fixed order.
TEST(ConfigJson, OptionalKeysAreLeftOutAndOrderIsRestored) {
  struct Case {
    const char* name;
    Reencoder reencode;
    std::string input;
    std::string want;
  };
  // The rows with nulls rest on one rule: null leaves a member at its starting value. So
  // "enduser_config":null yields a record with two empty strings, a null service_tunnel_id yields
  // "" and a null expires_on yields 0. Required keys are then written with those values, while a
  // null mtu, being 0, is left out.
  const std::vector<Case> cases = {
      {"tunnel: mtu 0, unknown keys, shuffled order", reencode<EndUserServiceTunnelConfig>,
       R"({"mtu":0,"expires_on":5,"extra":{"x":[1]},"service_tunnel_id":"a","access_tiers":null,)"
       R"("enduser_config":{"local_ip_address":"1.2.3.4","wireguard_private_key":"k",)"
       R"("name_resolution":{"name_servers":[],"dns_search_domains":null}}})",
       R"({"enduser_config":{"wireguard_private_key":"k","local_ip_address":"1.2.3.4","name_resolution":{}},)"
       R"("access_tiers":null,"service_tunnel_id":"a","expires_on":5})"},
      {"tunnel: empty object", reencode<EndUserServiceTunnelConfig>, "{}",
       R"({"enduser_config":{"wireguard_private_key":"","local_ip_address":""},"access_tiers":null,)"
       R"("service_tunnel_id":"","expires_on":0})"},
      {"tunnel: nulls keep zero values", reencode<EndUserServiceTunnelConfig>,
       R"({"enduser_config":null,"access_tiers":[],"service_tunnel_id":null,"expires_on":null,"mtu":null})",
       R"({"enduser_config":{"wireguard_private_key":"","local_ip_address":""},"access_tiers":[],)"
       R"("service_tunnel_id":"","expires_on":0})"},
      {"tier: null optional records are left out", reencode<EnduserFacingAccessTierInfo>,
       R"({"public_cidrs":null,"public_domains":null,"site_name":"s"})",
       R"({"id":"","org_id":"","access_tier_id":"","dns_search_domains":"","udp_port_number":0,)"
       R"("tunnel_ip_address":"","cidrs":null,"wireguard_public_key":"","keepalive":0,"domains":null,)"
       R"("dns_enabled":false,"cname":"","site_name":"s"})"},
      {"base: false and empty optionals", reencode<BaseConfig>,
       R"({"org_name":"","nrpt_config":false,"nameservers":["1.1.1.1"],"external_device_id":"d",)"
       R"("is_dnsfilter_enabled":true,"url_filter_cfg":null})",
       R"({"is_dnsfilter_enabled":true,"external_device_id":"d","nameservers":["1.1.1.1"]})"},
      {"error response: empty", reencode<JsonErrResponse>, "{}",
       R"({"request_id":"","error_code":0,"error_description":"","data":null})"},
      {"error response: object data kept as is", reencode<JsonErrResponse>,
       R"({"data":{"b":1,"a":[true,null]}})",
       R"({"request_id":"","error_code":0,"error_description":"","data":{"b":1,"a":[true,null]}})"},
  };
  // The exact comparison covers the free-form data member as well: its keys stay in input order, b
  // before a, and the null inside its array is kept.
  for (const auto& c : cases) EXPECT_EQ(c.reencode(c.input), c.want) << c.name;
}

// Records filled member by member must follow the same rules as decoded ones, so the states that
// JSON input produced above are set by hand here.
TEST(ConfigJson, RecordsBuiltInCodeEncodeWithTheSameRules) {
  EndUserServiceTunnelConfig cfg;
  cfg.EndUserConfig.WireguardPrivateKey = "k";
  cfg.EndUserConfig.NameResolution = NameResolutionInfo{.NameServers = std::vector<std::string>{},
                                                        .DnsSearchDomains = std::vector<std::string>{"s<&>"}};
  EnduserFacingAccessTierInfo at;
  // A tier's lists keep the difference: Domains, set to an empty list, is written as [], whereas
  // CIDRs, which is not set, is written as null.
  at.Domains = std::vector<std::string>{};
  // A record that is present but has no lists is written with two nulls. Only an unset record
  // drops its key, as PublicCIDRs does in this tier.
  at.PublicDomains = IncludeExclude{};
  cfg.AccessTiers = std::vector<EnduserFacingAccessTierInfo>{at};
  // Zero is the value at which the mtu key is left out, so the expected text ends with expires_on.
  cfg.MTU = 0;
  EXPECT_EQ(base::json::encode(cfg),
            R"({"enduser_config":{"wireguard_private_key":"k","local_ip_address":"",)"
            R"("name_resolution":{"dns_search_domains":["s\u003c\u0026\u003e"]}},)"
            R"("access_tiers":[{"id":"","org_id":"","access_tier_id":"","dns_search_domains":"","udp_port_number":0,)"
            R"("tunnel_ip_address":"","cidrs":null,"wireguard_public_key":"","keepalive":0,"domains":[],)"
            R"("dns_enabled":false,"cname":"","site_name":"","public_domains":{"include":null,"exclude":null}}],)"
            R"("service_tunnel_id":"","expires_on":0})");

  // Members the initialiser does not name keep their defaults and are still written, which is why
  // request_id appears as "".
  JsonErrResponse resp{.ErrorCode = ErrCodeTunnelDown, .ErrorDescription = "Tunnel status is DOWN",
                       .Data = base::json::Json::array({"203.0.113.7"})};
  EXPECT_EQ(base::json::encode(resp),
            R"({"request_id":"","error_code":3001,"error_description":"Tunnel status is DOWN","data":["203.0.113.7"]})");

  BaseConfig base{.NRPTConfig = true, .OrgName = "A&B"};
  EXPECT_EQ(base::json::encode(base, 1),
            "{\n \"is_dnsfilter_enabled\": false,\n \"external_device_id\": \"\",\n \"nameservers\": null,\n"
            " \"nrpt_config\": true,\n \"org_name\": \"A\\u0026B\"\n}");
}

// The numbers are spelled out as text instead of being taken from the constants, so renumbering a
// constant fails here. They cannot be derived from their position: 3003 is followed by 3005.
TEST(ConfigJson, ErrorCodesTravelWithTheirFixedNumbers) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {ErrCodeSuccess, "0"},
      {ErrCodeInvalidRequest, "1001"},
      {ErrCodeRequestRefused, "1002"},
      {ErrCodeOperationFailed, "1003"},
      {ErrCodeReplyEncoding, "1004"},
      {ErrCodeTunnelDown, "3001"},
      {ErrCodeTunnelStatus, "3002"},
      {ErrCodeDnsProxyStart, "3003"},
      {ErrCodeTrustedNetworkCheck, "3005"},
      {ErrCodeTrustedNetworkDetected, "3006"},
  };
  for (const auto& [code, number] : cases) {
    const std::string text = base::json::encode(JsonErrResponse{.ErrorCode = code});
    // The comma ends the number; without it an expected 1001 would also be found in 10010. The
    // match relies on another key following error_code in the output.
    EXPECT_THAT(text, HasSubstr("\"error_code\":" + number + ",")) << number;
  }
}

// Comparison of decoded records must tell absent from empty at every level: lists in a tier, lists
// inside a nested record, optional records and the tier list itself. If it did not, a change from
// one to the other would look like no change.
TEST(ConfigJson, AbsentAndEmptyMakeDifferentConfigurations) {
  struct Case {
    const char* name;
    std::string a;
    std::string b;
  };
  // The first literal leaves the tier object open, so extra has to be empty or start with a comma:
  // ,"cidrs":[] gives {"access_tiers":[{"cname":"c","site_name":"s","cidrs":[]}]}.
  const auto tier = [](const std::string& extra) {
    return R"({"access_tiers":[{"cname":"c","site_name":"s")" + extra + "}]}";
  };
  const std::vector<Case> cases = {
      {"cidrs", tier(""), tier(R"(,"cidrs":[])")},
      {"domains null vs empty", tier(R"(,"domains":null)"), tier(R"(,"domains":[])")},
      {"public_cidrs", tier(""), tier(R"(,"public_cidrs":{})")},
      {"public_domains lists", tier(R"(,"public_domains":{"include":[]})"), tier(R"(,"public_domains":{})")},
      {"access_tiers", R"({})", R"({"access_tiers":[]})"},
      {"name_resolution", R"({"enduser_config":{}})", R"({"enduser_config":{"name_resolution":{}}})"},
      {"name_servers", R"({"enduser_config":{"name_resolution":{}}})",
       R"({"enduser_config":{"name_resolution":{"name_servers":[]}}})"},
  };
  for (const auto& c : cases) {
    const auto a = base::json::decode<EndUserServiceTunnelConfig>(c.a);
    const auto b = base::json::decode<EndUserServiceTunnelConfig>(c.b);
    ASSERT_TRUE(a.has_value() && b.has_value()) << c.name;
    // The records have to be compared, not their encoded text: in the name_servers row both sides
    // would be written as "name_resolution":{}, since the encoder drops that list when it is empty
    // or absent.
    EXPECT_NE(*a, *b) << c.name;
    // Decoding b twice backs up the inequality above. If comparison were broken so that no two
    // records were equal, the EXPECT_NE checks alone would still pass.
    const auto again = base::json::decode<EndUserServiceTunnelConfig>(c.b);
    EXPECT_EQ(*b, *again) << c.name;
  }
}

// An error about a value names what was found, then the record, the path of JSON keys and the type
// wanted. List positions are not part of the path: a bad port in a tier reads
// EndUserServiceTunnelConfig.access_tiers.udp_port_number. Text that is not one complete JSON
// value is reported as invalid JSON, which includes an empty body and characters after a closed
// object.
TEST(ConfigJson, BadInputIsADecodeErrorNotAnException) {
  struct Case {
    const char* name;
    Reencoder reencode;
    std::string input;
    std::string want;
  };
  // The interval field holds 0 to 255, so 300 and -1 must be refused; cut to 8 bits they would
  // turn into 44 and 255. Nor is there any rounding of 2.5 or reading of a number out of "5". Most
  // rows give only the telling part of the message, as it is searched for within the output.
  const std::vector<Case> cases = {
      {"interval over 8 bits", reencode<ContinuousPingConfig>, R"({"interval":300})",
       "json: cannot unmarshal number 300 into field ContinuousPingConfig.interval of type uint8"},
      {"negative interval", reencode<ContinuousPingConfig>, R"({"interval":-1})", "number -1 into field"},
      {"fractional interval", reencode<ContinuousPingConfig>, R"({"interval":2.5})", "number 2.5 into field"},
      {"text interval", reencode<ContinuousPingConfig>, R"({"interval":"5"})", "string into field"},
      {"mtu as text", reencode<EndUserServiceTunnelConfig>, R"({"mtu":"1400"})",
       "string into field EndUserServiceTunnelConfig.mtu of type int64"},
      {"nested port", reencode<EndUserServiceTunnelConfig>, R"({"access_tiers":[{"udp_port_number":1.5}]})",
       "number 1.5 into field EndUserServiceTunnelConfig.access_tiers.udp_port_number of type int64"},
      {"tiers as object", reencode<EndUserServiceTunnelConfig>, R"({"access_tiers":{}})",
       "object into field EndUserServiceTunnelConfig.access_tiers of type list"},
      {"client config as text", reencode<EndUserServiceTunnelConfig>, R"({"enduser_config":"x"})",
       "string into field EndUserServiceTunnelConfig.enduser_config of type EndUserClientConfig"},
      {"name servers as text", reencode<EndUserServiceTunnelConfig>,
       R"({"enduser_config":{"name_resolution":{"name_servers":"10.0.0.1"}}})",
       "field EndUserServiceTunnelConfig.enduser_config.name_resolution.name_servers"},
      {"public cidrs entry", reencode<EndUserServiceTunnelConfig>,
       R"({"access_tiers":[{"public_cidrs":{"include":[10]}}]})",
       "number 10 into field EndUserServiceTunnelConfig.access_tiers.public_cidrs.include of type string"},
      {"flag as text", reencode<BaseConfig>, R"({"is_dnsfilter_enabled":"true"})",
       "string into field BaseConfig.is_dnsfilter_enabled of type bool"},
      {"nameservers as text", reencode<BaseConfig>, R"({"nameservers":"8.8.8.8"})",
       "string into field BaseConfig.nameservers of type list"},
      {"trusted networks flag", reencode<BaseConfig>, R"({"trusted_networks_config":{"disable_itp":1}})",
       "number 1 into field BaseConfig.trusted_networks_config.disable_itp of type bool"},
      {"healthy as text", reencode<EndUserAcTunnelStatus>, R"({"healthy":"yes"})",
       "string into field EndUserAcTunnelStatus.healthy of type bool"},
      {"static as number", reencode<DnsConfig>, R"({"static":1})", "field DnsConfig.static of type bool"},
      {"error code fraction", reencode<JsonErrResponse>, R"({"error_code":1.5})", "field JsonErrResponse.error_code"},
      {"enable as null text", reencode<WebTunnelConfig>, R"({"enable":"null"})", "field WebTunnelConfig.enable"},
      {"top-level array", reencode<BaseConfig>, "[]", "array into value of type BaseConfig"},
      {"truncated", reencode<BaseConfig>, R"({"nameservers":[)", "invalid JSON"},
      {"empty body", reencode<WebTunnelConfig>, "", "invalid JSON"},
      {"trailing garbage", reencode<WebTunnelConfig>, R"({"enable":true}x)", "invalid JSON"},
  };
  for (const auto& c : cases) {
    std::string out;
    // The call is made once, inside the macro, and its text kept for the two checks below. After a
    // throw out would still be empty, so those would fail as well.
    EXPECT_NO_THROW(out = c.reencode(c.input)) << c.name;
    EXPECT_THAT(out, HasSubstr("decode error: ")) << c.name;
    EXPECT_THAT(out, HasSubstr(c.want)) << c.name;
  }
}

// The accepting side of the range checks: the limits themselves must pass.
TEST(ConfigJson, InRangeEdgesDecode) {
  const auto ping = base::json::decode<ContinuousPingConfig>(R"({"interval":255})");
  ASSERT_TRUE(ping.has_value());
  EXPECT_EQ(ping->Interval, 255);
  // The mtu is the largest int64 and has to arrive digit for digit; a detour through double would
  // round it up to 9223372036854775808, which no longer fits. A negative expires_on is taken as it
  // is.
  const auto tunnel = base::json::decode<EndUserServiceTunnelConfig>(R"({"expires_on":-1,"mtu":9223372036854775807})");
  ASSERT_TRUE(tunnel.has_value());
  EXPECT_EQ(tunnel->ExpiresOn, -1);
  EXPECT_EQ(tunnel->MTU, INT64_MAX);
}

// ---- filter-enabled predicate ---------------------------------------------------

TEST(ConfigPredicate, DnsFilterCountsAsOnOnlyWithAllThreeParts) {
  struct Case {
    bool enabled;
    std::string device;
    StringList nameservers;
    bool want;
  };
  const std::vector<std::string> ns = {"9.9.9.9"};
  // After two rows that count as on, each row takes away one part: the flag, the device
  // identifier, then the servers, once as an empty list and once as no list. The last row has none
  // of them.
  const std::vector<Case> cases = {
      {true, "dev", ns, true},
      {true, "dev", std::vector<std::string>{"a", "b"}, true},
      {false, "dev", ns, false},
      {true, "", ns, false},
      {true, "dev", std::vector<std::string>{}, false},
      {true, "dev", std::nullopt, false},
      {false, "", std::nullopt, false},
  };
  for (const auto& c : cases) {
    BaseConfig cfg{.IsDnsfilterEnabled = c.enabled, .ExternalDeviceID = c.device, .Nameservers = c.nameservers};
    // The configuration is printed on failure, since the rows have no names.
    EXPECT_EQ(isDnsFilterEnabled(cfg), c.want) << fmt::format("{}", cfg);
  }
}

// Two gateways are the same when address and interface index agree. The first row differs in luid
// and in its address list and still matches.
TEST(ConfigPredicate, SameGatewayComparesIndexAndAddressOnly) {
  const GWInfo base{.ip = "192.168.1.1", .ifIndex = "12", .luid = 1};
  struct Case {
    GWInfo other;
    bool want;
  };
  // The last row is a default-made GWInfo, whose empty address and index must not match a known
  // gateway.
  const std::vector<Case> cases = {
      {{.ip = "192.168.1.1", .ifIndex = "12", .luid = 99, .ifAddrs = {platform::IPv4Prefix{}}}, true},
      {{.ip = "192.168.1.254", .ifIndex = "12", .luid = 1}, false},
      {{.ip = "192.168.1.1", .ifIndex = "7", .luid = 1}, false},
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameGateway(base, c.other), c.want) << fmt::format("{}", c.other);
}

// ---- printing ------------------------------------------------------------------------

TEST(ConfigPrint, TunnelConfigPrintsFieldNames) {
  const auto full = base::json::decode<EndUserServiceTunnelConfig>(kFullTunnel);
  ASSERT_TRUE(full.has_value());
  // The printed form uses member names instead of JSON keys, spaces as separators and no escaping,
  // so the site name reads R&D <lab>. The private key is masked while the public key stays
  // readable.
  EXPECT_EQ(fmt::format("{}", *full),
            "{EndUserConfig:{WireguardPrivateKey:[Redacted] LocalIpAddress:100.64.0.2 "
            "NameResolution:{NameServers:[100.64.0.1] DnsSearchDomains:[corp.example]}} "
            "AccessTiers:[{ID:r1 OrgID:o1 AccessTierID:at1 DNSSearchDomains:corp.example UDPPortNumber:51820 "
            "TunnelIPAddress:100.64.0.1 CIDRs:[10.0.0.0/8 192.168.10.0/24] WireguardPublicKey:cHVibGlj "
            "Keepalive:25 Domains:[corp.example] DNSEnabled:true CName:at1.example.com SiteName:R&D <lab> "
            "PublicCIDRs:{Include:[8.8.8.0/24] Exclude:[1.1.1.1/32]} "
            "PublicDomains:{Include:[app.example.com] Exclude:[]}}] "
            "ServiceTunnelID:st-1 ExpiresOn:1700000000 MTU:1380}");

  const auto sparse = base::json::decode<EndUserServiceTunnelConfig>(kSparseTunnel);
  ASSERT_TRUE(sparse.has_value());
  // The client record is printed on its own here, so the masking cannot depend on going through
  // the whole tunnel configuration.
  EXPECT_EQ(fmt::format("{}", sparse->EndUserConfig),
            "{WireguardPrivateKey:[Redacted] LocalIpAddress:100.64.0.3 NameResolution:<nil>}");
  // Printing drops a difference that JSON keeps: CIDRs is empty and Domains absent in this
  // fixture, yet both print as []. An absent record, by contrast, prints as <nil>.
  EXPECT_THAT(fmt::format("{}", sparse->AccessTiers->front()),
              HasSubstr("CIDRs:[] WireguardPublicKey:p Keepalive:0 Domains:[] DNSEnabled:false CName:c SiteName:s "
                        "PublicCIDRs:{Include:[] Exclude:[]} PublicDomains:<nil>}"));
}

// The empty key is included because it prints the marker too, so the output does not reveal
// whether a key is set.
TEST(ConfigPrint, PrivateKeyIsAlwaysRedacted) {
  for (const std::string key : {"", "c2VjcmV0LWtleS0xMjM0NTY3ODkwYWJjZGVmZ2hpams=", "[Redacted]", "plain text key"}) {
    EndUserServiceTunnelConfig cfg;
    cfg.EndUserConfig.WireguardPrivateKey = key;
    const std::string text = fmt::format("config: {}", cfg);
    EXPECT_THAT(text, HasSubstr("WireguardPrivateKey:[Redacted] ")) << key;
    // These two keys cannot be checked for absence: an empty string is found in any text, and the
    // other equals the marker that has to be there.
    if (!key.empty() && key != "[Redacted]") {
      EXPECT_THAT(text, Not(HasSubstr(key)));
    }
  }
}

TEST(ConfigPrint, OtherRecordsPrintGoStyle) {
  struct Case {
    std::string got;
    std::string want;
  };
  platform::IPv4Prefix net{.addr = {0xC0A80117}, .bits = 24};
  // Each row is formatted while the table is built, so records of different types end up as plain
  // strings. Healthy distinguishes unset, printed as <nil>, from false. The 8-bit interval must
  // print as the number 200, not as a character, and strings inside Data print without quotes.
  const std::vector<Case> cases = {
      {fmt::format("{}", BaseConfig{.IsDnsfilterEnabled = true,
                                    .Nameservers = std::vector<std::string>{"9.9.9.9", "1.1.1.1"},
                                    .TrustedNetworksConfig = TrustedNetworksConfig{.DisableITP = true}}),
       "{IsDnsfilterEnabled:true ExternalDeviceID: Nameservers:[9.9.9.9 1.1.1.1] URLFilterCfg:<nil> "
       "TrustedNetworksConfig:{MacAddresses:[] SSIDs:[] DisableServiceTunnel:false DisableITP:true} "
       "NRPTConfig:false OrgName:}"},
      {fmt::format("{}", URLFilterDetails{.IsURLFilterEnabled = true, .LocalListenAddress = "127.0.0.1:8080"}),
       "{IsURLFilterEnabled:true URLForPAC: LocalListenAddress:127.0.0.1:8080 FwdAgentAddress:}"},
      {fmt::format("{}", JsonErrResponse{.ErrorCode = 1003, .ErrorDescription = "no gw",
                                         .Data = base::json::Json::array({"1.2.3.4", "5.6.7.8"})}),
       "{RequestID: ErrorCode:1003 ErrorDescription:no gw Data:[1.2.3.4 5.6.7.8]}"},
      {fmt::format("{}", JsonErrResponse{}), "{RequestID: ErrorCode:0 ErrorDescription: Data:<nil>}"},
      {fmt::format("{}", EndUserAcTunnelStatus{.AccessTierID = "at", .Endpoint = "1.2.3.4:51820"}),
       "{AccessTierID:at WireguardPublicKey: Endpoint:1.2.3.4:51820 Healthy:<nil> AllowedIPs: LatestHandshake: "
       "Transfer:}"},
      {fmt::format("{}", EndUserAcTunnelStatus{.Healthy = false}),
       "{AccessTierID: WireguardPublicKey: Endpoint: Healthy:false AllowedIPs: LatestHandshake: Transfer:}"},
      {fmt::format("{}", ContinuousPingConfig{.Interval = 200}), "{Interval:200}"},
      {fmt::format("{}", WebTunnelConfig{.Enable = true}), "{Enable:true}"},
      {fmt::format("{}", BaseConfigStatusResponse{}), "{ITPConfigured:false}"},
      {fmt::format("{}", TunnelStatusResponse{.Status = "NotConfigured"}), "{Status:NotConfigured ServiceTunnelID:}"},
      {fmt::format("{}", DnsConfig{.Nameservers = std::vector<std::string>{"192.168.1.1"}, .IfaceID = "12",
                                   .Static = true}),
       "{Nameservers:[192.168.1.1] SearchDomains:[] Domains:[] IfaceID:12 Static:true}"},
      {fmt::format("{}", GWInfo{.ip = "192.168.1.1", .ifIndex = "12", .luid = 5629499534213120, .ifAddrs = {net}}),
       "{ip:192.168.1.1 ifIndex:12 luid:5629499534213120 ifAddrs:[{IP:192.168.1.23 Mask:ffffff00}]}"},
      {fmt::format("eResp: {}", JsonErrResponse{.ErrorCode = ErrCodeTrustedNetworkDetected}),
       "eResp: {RequestID: ErrorCode:3006 ErrorDescription: Data:<nil>}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace service

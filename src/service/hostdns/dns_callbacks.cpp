/*
 * Decides, for names asked through the DNS proxy, which servers answer them and whether IPv6 is
 * offered, and passes the IPv4 addresses found in answers on to the tunnel manager. The deciding
 * handlers lock their weak reference, take one DnsView and match the name against the domain lists
 * of the access tiers with isSubDomain, so a decision rests on one set of configurations even if a
 * new one is published meanwhile. The learning handler works after resolution: extractFQDNAndIP
 * reduces the answer to a name and a sorted address list, and an answer lacking either goes no
 * further.
 */
#include "service/hostdns/dns_callbacks.h"
#include "service/hostdns/learning_post_dns_handler.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include "base/crash.h"
#include "base/domain.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "dns/proxy.h"
#include "service/hostdns/dns_manager.h"

namespace service {

namespace lg = base::log;

namespace {

using base::lower;

// The result may refer into the view's tunnel, so the caller keeps the view alive while it uses
// the list. The static empty list gives the no-tunnel case something to refer to that outlives the
// call.
const std::vector<EnduserFacingAccessTierInfo>& tiersOf(const DnsView& v) {
  static const std::vector<EnduserFacingAccessTierInfo> kNone;
  return v.tunnel ? items(v.tunnel->AccessTiers) : kNone;
}

const std::vector<std::string>& excludeDomains(const EnduserFacingAccessTierInfo& at) {
  static const std::vector<std::string> kNone;
  return at.PublicDomains ? items(at.PublicDomains->Exclude) : kNone;
}

// The primary servers with ":53" for a name no tunnel serves; none, with
// the given warning, when the host's servers are not known.
template <typename... Args>
dns::NameServerList primaryServers(const DnsView& view, fmt::format_string<Args...> warning, Args&&... args) {
  // The snapshot is loaded once, so the emptiness test and the returned list see the same
  // configuration even if the host's DNS changes in between.
  auto primary = view.hostDns ? view.hostDns->primaryDnsSnapshot() : nullptr;
  if (!primary || items(primary->Nameservers).empty()) {
    CLOG_AT(dlog(), lg::Level::Warning, warning, std::forward<Args>(args)...);
    return {};
  }
  return withDnsPort(items(primary->Nameservers));
}

}  // namespace

// The activity log is looked up on each call, so lines move over to it as soon as it has been
// opened.
lg::Logger& dlog() {
  auto l = lg::DnsActivity();
  return l ? *l : lg::Global();
}

// Accepts null, since a view without a tunnel passes a null pointer here. True also proves that
// the tunnel and its NameResolution exist, which ConnectorAddresses relies on when it reads the
// server list.
bool hasNameServers(const EndUserServiceTunnelConfig* t) {
  return t && t->EndUserConfig.NameResolution && !items(t->EndUserConfig.NameResolution->NameServers).empty();
}

const std::vector<std::string>& includeDomains(const EnduserFacingAccessTierInfo& at) {
  static const std::vector<std::string> kNone;
  return at.PublicDomains ? items(at.PublicDomains->Include) : kNone;
}

// The first matching entry ends the search. An empty list or an empty name matches nothing.
bool isSubDomain(const std::vector<std::string>& domains, const std::string& name) {
  if (domains.empty() || name.empty()) return false;
  std::string sub = lower(name);
  for (const auto& entry : domains) {
    std::string d = lower(entry);
    if (d == sub) {
      CLOG_AT(dlog(), lg::Level::Info, "exact domain matches, domain:{} subDomain:{}", base::quote(entry), sub);
      return true;
    }
    // The leading dot makes the match stop at a label boundary: "corp.example" becomes
    // ".corp.example", which covers "db.corp.example" but not "mycorp.example". An entry already
    // written with a dot stays as it is, and so does not match the bare "corp.example".
    if (d.empty() || d.front() != '.') d.insert(d.begin(), '.');
    if (base::nameUnderDomain(sub, d)) {
      CLOG_AT(dlog(), lg::Level::Info, "matching domain found, domain:{} subDomain:{}", base::quote(entry), sub);
      return true;
    }
  }
  return false;
}

// Returns an empty pair for a null message, for anything but exactly one question, for a TSIG
// message, for an answer without records and for question types other than A and HTTPS. The name
// can come back with an empty list when no record fits, so callers check both parts.
std::pair<std::string, std::vector<std::string>> extractFQDNAndIP(const dns::Message* answer) {
  if (!answer || answer->question.size() != 1 || answer->IsTsig() || answer->answer.empty()) return {};
  const auto& q = answer->question.front();
  if (q.qtype != dns::TypeA && q.qtype != dns::TypeHTTPS) return {};
  // The name is the one asked, not the owner of each record, so addresses reached through a CNAME
  // are credited to the name the client used.
  std::string name = lower(q.name);
  if (!name.empty() && name.back() == '.') name.pop_back();
  std::vector<std::string> ips;
  for (const auto& rr : answer->answer) {
    // Records of another type than the question are passed over, such as the CNAMEs that lead to
    // an A record.
    if (rr.hdr.cls != dns::ClassINET || rr.hdr.type != q.qtype) continue;
    if (const auto* a = rr.as<dns::A>()) {
      ips.push_back(fmt::format("{}.{}.{}.{}", a->addr[0], a->addr[1], a->addr[2], a->addr[3]));
    } else if (const auto* svcb = rr.as<dns::SVCB>()) {
      for (const auto& param : svcb->params) {
        if (param.key != dns::SvcIpv4Hint) continue;
        std::string text = param.valueText();
        // Splits the hint list at its commas. For "a,b" the comma is at 1, so "a" is taken and
        // start becomes 2; no further comma is found, so the rest, "b", is taken and the loop
        // ends.
        for (size_t start = 0;;) {
          size_t comma = text.find(',', start);
          ips.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
          if (comma == std::string::npos) break;
          start = comma + 1;
        }
      }
    }
  }
  // Servers may rotate their records; sorting makes the same addresses give the same list whatever
  // their order. Duplicates are kept.
  std::sort(ips.begin(), ips.end());
  return {name, ips};
}

// True only when the base configuration is there with its DNS filter on, the tunnel lists no name
// servers and no tier's include domains cover the name. A manager that is gone also gives false.
bool ipv6Handler::IsEnabled(const std::string& domain) {
  auto p = p_.lock();
  if (!p) return false;
  auto view = p->dnsView();
  if (!view.base || !isDnsFilterEnabled(*view.base) || hasNameServers(view.tunnel.get())) {
    CLOG_AT(dlog(), lg::Level::Info,
            "ipv6 resolution disabled, dns filter not enabled OR service tunnel dns server configured");
    return false;
  }
  // Only IPv4 addresses are learned from answers, so an IPv6 address for an included name would
  // not be passed to the tunnel manager.
  for (const auto& at : tiersOf(view)) {
    if (isSubDomain(includeDomains(at), domain)) {
      CLOG_AT(dlog(), lg::Level::Info, "matches include domain no ipv6");
      return false;
    }
  }
  return true;
}

// The list is empty, not an error, when the manager or the host's DNS configuration is gone or the
// name lies outside the host's search domains.
base::Result<dns::NameServerList> preDnsFilterNameServerHandler::GetLocalNameServers(const std::string& domain) {
  auto p = p_.lock();
  if (!p) return dns::NameServerList{};
  auto view = p->dnsView();
  if (!view.hostDns) return dns::NameServerList{};
  auto servers = view.hostDns->GetLocalNameServerForFqdn(domain);
  if (!servers.empty())
    CLOG_AT(dlog(), lg::Level::Info, "local nameservers:[{}] for fqdn:{}", fmt::join(servers, " "), domain);
  return servers;
}

base::Result<dns::NameServerList> preDnsFilterNameServerHandler::GetNameServersToSkipDnsFilter(
    const std::string& domain) {
  CLOG_AT(dlog(), lg::Level::Info, "check to skip dns filter for domain:{}", domain);
  auto p = p_.lock();
  if (!p) return dns::NameServerList{};
  auto view = p->dnsView();
  // The first tier that matches wins, by its private domains or its include domains. An include
  // match in an earlier tier therefore beats a private match in a later one, unlike in
  // ConnectorAddresses, which goes through the private domains of all tiers first. Exclude domains
  // are not consulted here.
  for (const auto& at : tiersOf(view)) {
    dns::NameServerList servers{at.TunnelIPAddress + ":" + kDnsProxyPort};
    if (isSubDomain(items(at.Domains), domain)) {
      CLOG_AT(dlog(), lg::Level::Info, "access-tier IPs are {} for private domain:{}", base::quoteList(servers),
              domain);
      return servers;
    }
    if (at.PublicDomains && isSubDomain(includeDomains(at), domain)) {
      CLOG_AT(dlog(), lg::Level::Info, "matching access-tier IP:{} for include domain:{}", base::quoteList(servers),
              domain);
      return servers;
    }
  }
  return dns::NameServerList{};
}

// Works in two ways. If the tunnel lists name servers, they answer every name except those under
// an exclude domain. Otherwise the order is private domains, exclude domains, include domains,
// then the host's primary servers.
base::Result<dns::NameServerList> accessTierNameResolver::ConnectorAddresses(const std::string&,
                                                                             const std::string& domain) {
  auto p = p_.lock();
  if (!p) return dns::NameServerList{};
  auto view = p->dnsView();
  const auto& tiers = tiersOf(view);

  if (hasNameServers(view.tunnel.get())) {
    for (const auto& at : tiers) {
      if (!isSubDomain(excludeDomains(at), domain)) continue;
      auto servers = primaryServers(
          view, "primary domain nameservers not configured, received request for exclude domain:{} in tunnel spec",
          domain);
      if (!servers.empty())
        CLOG_AT(dlog(), lg::Level::Info, "matching exclude domain nameservers:{} for domain:{} in tunnel spec",
                base::quoteList(servers), domain);
      // Returned even when empty: an excluded name is not handed to the tunnel's servers because
      // the primary ones are unknown.
      return servers;
    }
    dns::NameServerList servers;
    for (const auto& ns : items(view.tunnel->EndUserConfig.NameResolution->NameServers))
      servers.push_back(fmt::format("{}:53", ns));
    return servers;
  }

  for (const auto& at : tiers) {
    if (!isSubDomain(items(at.Domains), domain)) continue;
    dns::NameServerList servers{at.TunnelIPAddress + ":" + kDnsProxyPort};
    CLOG_AT(dlog(), lg::Level::Info, "access-tier IPs are {} for private domain:{}", base::quoteList(servers), domain);
    return servers;
  }
  for (const auto& at : tiers) {
    if (!isSubDomain(excludeDomains(at), domain)) continue;
    auto servers =
        primaryServers(view, "primary domain nameservers not configured, received request for exclude domain:{}", domain);
    if (!servers.empty())
      CLOG_AT(dlog(), lg::Level::Info, "matching exclude domain nameservers:{} for domain:{}",
              base::quoteList(servers), domain);
    return servers;
  }
  for (const auto& at : tiers) {
    if (!isSubDomain(includeDomains(at), domain)) continue;
    dns::NameServerList servers{at.TunnelIPAddress + ":" + kDnsProxyPort};
    CLOG_AT(dlog(), lg::Level::Info, "access-tier IPs are {} for domain:{}", base::quoteList(servers), domain);
    return servers;
  }
  auto servers = primaryServers(view, "primary domain nameservers not configured to resolve domain:{}", domain);
  if (!servers.empty())
    CLOG_AT(dlog(), lg::Level::Info,
            "none of the configured domains matched, so resolve by local nameservers:{} for domain:{}",
            base::quoteList(servers), domain);
  return servers;
}

namespace {

// The post handler's log lines for one answer (named as the handler, which
// its lines name); true when the answer names addresses for the tunnel
// manager.
bool PostDnsResolveHandler(const dns::Message& answer, const std::string& fqdn, const std::vector<std::string>& ips) {
  CLOG_AT(dlog(), lg::Level::Info, "process dns response:{}", answer.text());
  CLOG_AT(dlog(), lg::Level::Info, "fqdns and ips in the dns response, fqdn:{}, ips:{}", fqdn, base::quoteList(ips));
  if (fqdn.empty() || ips.empty()) {
    CLOG_AT(dlog(), lg::Level::Info, "missing fqdn or ip, skip post dns resolve configuration; fqdn:{}, ips:{}", fqdn,
            base::quoteList(ips));
    return false;
  }
  return true;
}

}  // namespace

void LearningPostDnsHandler::PostDnsResolveHandler(const dns::Message& answer) {
  auto [fqdn, ips] = extractFQDNAndIP(&answer);
  // The namespace qualifier is needed: inside this class the plain name would find the member
  // function instead of the free one above.
  if (!service::PostDnsResolveHandler(answer, fqdn, ips)) return;
  if (auto p = p_.lock()) p->ProcessNewFqdnIPList(fqdn, ips);
}

// Empty work means nothing is left for a worker: the answer had no usable name or address, the
// manager is gone, or it had nothing more to do.
dns::PostWork LearningPostDnsHandler::TryPostDnsResolveHandler(const dns::Message& answer) {
  auto [fqdn, ips] = extractFQDNAndIP(&answer);
  if (!service::PostDnsResolveHandler(answer, fqdn, ips)) return {};
  // This strong reference moves into the returned work, because the default
  // TryProcessNewFqdnIPList captures a bare this and its work can run after this call has
  // returned.
  auto p = p_.lock();
  if (!p) return {};
  auto rest = p->TryProcessNewFqdnIPList(fqdn, ips);
  if (!rest) return {};
  // The manager stays alive until its work is done.
  return dns::PostWork([p, run = std::move(rest.run)](dns::Resume resume) { run(std::move(resume)); }, rest.blocks);
}

}  // namespace service

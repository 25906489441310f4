/*
 * Loads the service's settings in two steps: readSettingsFile checks who can reach the file before
 * it reads and parses it, and applyServiceSettings checks the values and copies them into a
 * ManagerSettings. Absence is no error in either step: no file gives an empty optional, and a
 * missing or null key keeps the value already held.
 */
#include "service/tunnel/service_settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "platform/types.h"
#include "service/tunnel/manager.h"

namespace service {

base::Result<std::optional<base::json::Json>> readSettingsFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<base::json::Json>();
    return base::fail(fmt::format("cannot read the settings file {}: {}", path, std::strerror(errno)));
  }
#ifndef _WIN32
  // Anyone else who can read the file can sign requests; anyone who can
  // write it can choose the key or where names are resolved.
  if ((st.st_mode & 077) != 0)
    return base::fail(fmt::format("the settings file {} is accessible by group or others (mode {:04o}); "
                                  "it must be readable by its owner only (0600)",
                                  path, st.st_mode & 07777));
  // The mode alone is not enough, since a file's owner can change its mode and content at will.
  // The effective user is compared because file access is decided by it.
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return base::fail(
        fmt::format("the settings file {} belongs to user {}, not to this service's user or root", path, st.st_uid));
#endif
  auto text = base::readFile(path);
  if (!text) return base::fail(fmt::format("cannot open the settings file {}: {}", path, text.error()));
  auto j = base::json::parse(*text);
  if (!j) return base::fail(fmt::format("the settings file {} is not valid JSON: {}", path, j.error().text()));
  if (!j->is_object()) return base::fail(fmt::format("the settings file {} does not hold a JSON object", path));
  return std::optional<base::json::Json>(std::move(*j));
}

namespace {

// An absent or null key leaves `out` alone, while an empty string does overwrite it.
base::Status takeText(const base::json::Json& doc, const char* key, std::string& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_string()) return base::fail(fmt::format("setting \"{}\" is not a text", key));
  out = it->get<std::string>();
  return {};
}

}  // namespace

base::Status applyServiceSettings(const base::json::Json& doc, ManagerSettings& s) {
  // All changes go to a copy that replaces `s` only at the end: a good health name followed by a
  // bad block-page address changes neither.
  ManagerSettings next = s;
  auto& f = next.dnsFilter;
  for (auto [key, out] : {std::pair{"dns_filter_health_name", &f.healthName},
                          std::pair{"dns_filter_probe_answer", &f.probeAnswer},
                          std::pair{"dns_filter_tls_server_name", &f.tlsServerName},
                          std::pair{"dns_filter_ca_file", &f.caFile},
                          std::pair{"connectivity_check_url", &next.urlFilter.cportal.connectivityCheckURL}})
    if (auto r = takeText(doc, key, *out); !r) return r;
  // Makes the name absolute: "a.example" becomes "a.example.". An empty name stays empty, as a
  // lone dot would mean the DNS root.
  if (!f.healthName.empty() && f.healthName.back() != '.') f.healthName += '.';
  // Checks the value now in force, so one kept from `s` must be an IPv4 address too.
  if (!platform::IPv4::parse(f.probeAnswer))
    return base::fail(fmt::format("setting \"dns_filter_probe_answer\" is not an IPv4 address: {}", f.probeAnswer));
  if (auto it = doc.find("dns_filter_block_page_ips"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return base::fail("setting \"dns_filter_block_page_ips\" is not a list");
    // A list replaces the former one rather than adding to it; an empty list clears it.
    std::vector<std::string> ips;
    for (const auto& v : *it) {
      if (!v.is_string() || !platform::IPv4::parse(v.get<std::string>()))
        return base::fail(fmt::format("setting \"dns_filter_block_page_ips\" holds {}, not an IPv4 address",
                                      base::json::describeValue(v)));
      ips.push_back(v.get<std::string>());
    }
    next.dnsFilterBlockPageIPs = std::move(ips);
  }
  s = std::move(next);
  return {};
}

}  // namespace service

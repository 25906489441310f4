/*
 * Keeps two sets of domain names in memory, mirrors them to a JSON file and answers whether a name
 * or one of its parent domains is listed. Lists received from a caller and lists read back from
 * the file take the same path through lockedAdd, which replaces both sets and then writes the file
 * while the write lock is held. Lookups take the read lock, so they see either the old pair of
 * sets or the new one.
 */
#include "urlfilter/exclude_domains.h"
#include "urlfilter/file_exclude_domain_store.h"

#include <fmt/ranges.h>

#include "base/files.h"

namespace urlfilter {

using base::json::Json;
namespace lg = base::log;

void to_json(Json& j, const URLFilterExcDomains& v) {
  j = Json::object();
  j["global_exclude_domains"] = base::json::encodeValue(v.GlobalExcludeDomains);
  j["org_exclude_domains"] = base::json::encodeValue(v.OrgExcludeDomains);
}

// Returns with v untouched when j is not a record.
void from_json(const Json& j, URLFilterExcDomains& v) {
  if (!base::json::isRecord(j, "URLFilterExcDomains")) return;
  base::json::readField(j, "URLFilterExcDomains", "global_exclude_domains", v.GlobalExcludeDomains);
  base::json::readField(j, "URLFilterExcDomains", "org_exclude_domains", v.OrgExcludeDomains);
}

namespace {
// An absent list and an empty one both print as [], so the log cannot tell them apart although the
// file can.
std::string listText(const std::optional<std::vector<std::string>>& l) {
  return l ? fmt::format("[{}]", fmt::join(*l, " ")) : "[]";
}
}  // namespace

std::string fieldsText(const URLFilterExcDomains& v) {
  return fmt::format("{{GlobalExcludeDomains:{} OrgExcludeDomains:{}}}", listText(v.GlobalExcludeDomains),
                     listText(v.OrgExcludeDomains));
}

FileExcludeDomainStore::FileExcludeDomainStore(lg::LoggerPtr elog, std::string storeToFile)
    : elog_(std::move(elog)), storeToFile_(std::move(storeToFile)) {}

lg::Logger& FileExcludeDomainStore::elog() const { return elog_ ? *elog_ : lg::Global(); }

// Building the text may throw; that is turned into a Status here, before the file is touched, so
// callers handle one kind of failure.
base::Status FileExcludeDomainStore::save(const URLFilterExcDomains& domains) {
  std::string text;
  try {
    text = base::json::dump(Json(domains), 1);
  } catch (const std::exception& e) {
    return std::unexpected(base::errorf("failed to marshal exclude domains, err:{}", e.what()));
  }
  if (auto w = base::writeFileAtomic(storeToFile_, text, kExcDomainsFileMode); !w)
    return std::unexpected(base::errorf("failed to save exclude domains to file, err:{}", w.error().text()));
  return {};
}

// The caller holds the write lock, since s is the locked content. The sets change before the save:
// after a failed save the error is returned, yet lookups already use the new lists. An absent list
// empties its set.
base::Status FileExcludeDomainStore::lockedAdd(Sets& s, const URLFilterExcDomains& domains) {
  s.glbExcDomains.clear();
  s.orgExcDomains.clear();
  if (domains.GlobalExcludeDomains) s.glbExcDomains.insert(domains.GlobalExcludeDomains->begin(), domains.GlobalExcludeDomains->end());
  if (domains.OrgExcludeDomains) s.orgExcDomains.insert(domains.OrgExcludeDomains->begin(), domains.OrgExcludeDomains->end());
  if (auto r = save(domains); !r) {
    CLOG_AT(elog(), lg::Level::Error, "{}", r.error().text());
    CLOG_AT(elog(), lg::Level::Error, "failed to save the exclude domains to file");
    return std::unexpected(base::wrapf(r.error(), "failed to save the exclude domains to file"));
  }
  CLOG_AT(elog(), lg::Level::Info, "add exclude domains, {}", fieldsText(domains));
  return {};
}

base::Status FileExcludeDomainStore::AddExcDomains(const URLFilterExcDomains& domains) {
  auto s = sets_.lock();
  return lockedAdd(*s, domains);
}

// The lock is taken before the read, so a concurrent AddExcDomains cannot put newer lists in place
// between the read and the replacement. A missing or empty file leaves the sets as they are; a
// decoded one is also written back by lockedAdd.
base::Status FileExcludeDomainStore::RestoreExcDomains() {
  auto s = sets_.lock();
  auto content = base::readFile(storeToFile_);
  if (!content) {
    if (base::isNotExist(content.error())) {
      CLOG_AT(elog(), lg::Level::Info, "config file not present");
      return {};
    }
    return std::unexpected(base::errorf("failed to read config file {}", content.error().text()));
  }
  if (content->empty()) {
    CLOG_AT(elog(), lg::Level::Info, "no configs in the file");
    return {};
  }
  auto domains = base::json::decode<URLFilterExcDomains>(*content);
  if (!domains) {
    CLOG_AT(elog(), lg::Level::Error, "failed to unmarshal exclude domain configurations {}", domains.error().text());
    return std::unexpected(domains.error());
  }
  CLOG_AT(elog(), lg::Level::Info, "retrieved exclude domains from file, exclude domains:{}", fieldsText(*domains));
  if (auto r = lockedAdd(*s, *domains); !r)
    return std::unexpected(base::wrapf(r.error(), "failed to unmarshal exclude domain configurations {}", r.error().text()));
  return {};
}

bool FileExcludeDomainStore::MatchFQDNWithExcDomains(const std::string& name) {
  auto s = sets_.readLock();
  if (s->glbExcDomains.contains(name)) {
    CLOG_AT(elog(), lg::Level::Info, "matched global exclude domain:{}", name);
    return true;
  }
  if (s->orgExcDomains.contains(name)) {
    CLOG_AT(elog(), lg::Level::Info, "matched org-specific exclude domain:{}", name);
    return true;
  }
  // Tries each parent domain by cutting at the dots from the left: "a.b.com" gives "b.com", then
  // "com". Whole labels are compared, so "xb.com" does not match "b.com". A trailing dot leaves an
  // empty suffix, which ends the walk.
  for (auto dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1)) {
    const std::string suffix = name.substr(dot + 1);
    if (suffix.empty()) break;
    if (s->glbExcDomains.contains(suffix)) {
      CLOG_AT(elog(), lg::Level::Info, "subdomain:{} matched global exclude domain:{}", name, suffix);
      return true;
    }
    if (s->orgExcDomains.contains(suffix)) {
      CLOG_AT(elog(), lg::Level::Info, "subdomain:{} matched org-specific exclude domain:{}", name, suffix);
      return true;
    }
  }
  return false;
}

}  // namespace urlfilter

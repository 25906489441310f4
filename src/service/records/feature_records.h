#pragma once
// Request records of the feature endpoints: the access-tier list and the
// URL filter's exclude domains (whose record the URL filter owns).

#include <string>
#include <vector>

#include "base/json.h"
#include "urlfilter/exclude_domains.h"

namespace service {

using URLFilterExcDomains = urlfilter::URLFilterExcDomains;

// Body of /accesstier/list: access-tier host names and IP addresses.
struct ATAddress {
  std::vector<std::string> ATAddressList;  // "access_tier_address"
  bool operator==(const ATAddress&) const = default;
};
void to_json(base::json::Json& j, const ATAddress& v);
void from_json(const base::json::Json& j, ATAddress& v);

}  // namespace service

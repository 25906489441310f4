#pragma once
// Whether a DNS name lies in a configured domain. Names and domains are
// compared as given: callers lower-case both and drop the root's dot.

#include <string_view>

namespace base {

// `name` is `domain` or below it. A domain written with a leading dot
// (".example.com") stands for the names below it only. An empty domain
// holds nothing.
inline bool nameUnderDomain(std::string_view name, std::string_view domain) {
  if (domain.empty()) return false;
  if (name == domain) return true;
  if (name.size() <= domain.size() || !name.ends_with(domain)) return false;
  return domain.front() == '.' || name[name.size() - domain.size() - 1] == '.';
}

}  // namespace base

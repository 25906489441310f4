#pragma once
// The exclude-domain sets, saved to a file as received.

#include "urlfilter/exclude_domains.h"

namespace urlfilter {

class FileExcludeDomainStore : public ExcludeDomainStore {
 public:
  // `storeToFile`: the resolved path of the file; `elog` null: the process log.
  FileExcludeDomainStore(base::log::LoggerPtr elog, std::string storeToFile);
  base::Status AddExcDomains(const URLFilterExcDomains& domains) override;
  bool MatchFQDNWithExcDomains(const std::string& name) override;
  base::Status RestoreExcDomains() override;

 private:
  struct Sets {
    std::set<std::string> glbExcDomains;
    std::set<std::string> orgExcDomains;
  };
  base::Status lockedAdd(Sets& s, const URLFilterExcDomains& domains);
  base::Status save(const URLFilterExcDomains& domains);
  base::log::Logger& elog() const;

  base::log::LoggerPtr elog_;
  base::SharedLockGuarded<Sets> sets_;
  const std::string storeToFile_;
};

}  // namespace urlfilter

#pragma once
// The system certificate store.

#include <string>
#include <vector>

#include "base/error.h"

namespace platform {

class CertStore {
 public:
  virtual ~CertStore() = default;
  // DER certificates of a system store such as "Root".
  virtual base::Result<std::vector<std::string>> Certificates(const std::string& storeName) = 0;
};

}  // namespace platform

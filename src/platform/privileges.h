#pragma once
// Token privileges of the process.

#include <string>

#include "base/error.h"

namespace platform {

class Privileges {
 public:
  virtual ~Privileges() = default;
  // Drops every privilege except `keep` (e.g. "SeLoadDriverPrivilege"), which stays enabled.
  virtual base::Status DropAllExcept(const std::string& keep) = 0;
};

}  // namespace platform

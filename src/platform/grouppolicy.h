#pragma once
// Group policy: refresh and change notification (computer policy).

#include <functional>

#include "base/error.h"
#include "base/signal.h"

namespace platform {

class GroupPolicy {
 public:
  virtual ~GroupPolicy() = default;
  virtual base::Status RefreshPolicy(bool force) = 0;
  // `onChange` runs on a platform thread until `stop` closes.
  virtual base::Status NotifyChange(base::Signal stop, std::function<void()> onChange) = 0;
};

}  // namespace platform

#pragma once
#include "base/error.h"

namespace dns {

// The shared time-out error. Client time-outs wrap it, so `IsTimeout` holds
// for them and for anything that wraps them.
inline const base::Error ErrTimeout{"timeout error"};

inline bool IsTimeout(const base::Error& e) { return e.is(ErrTimeout.text()); }

}  // namespace dns

#pragma once
// Names a program dials, looked up another way than through the system's
// resolver: a host that keeps its own names (the simulated one) installs
// its lookup on the runtime, and every dial on that runtime uses it.

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace net {

class Runtime;

// Blocking (it runs on the runtime's blocking pool); gives address texts.
using NameLookup = std::function<base::Result<std::vector<std::string>>(const std::string& host)>;

// Set once, before the runtime's first dial.
void setNameLookup(Runtime& rt, NameLookup lookup);

}  // namespace net

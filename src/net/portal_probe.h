#pragma once
// Reading the answer of a captive-portal probe (an HTTP GET of a
// connectivity-check URL): a 2xx answer means the network is open, a 3xx
// that a portal redirects the request; anything else says nothing.

#include <optional>
#include <string_view>

#include "base/log.h"

namespace net {

enum class PortalProbe { Open, Redirected, Unexpected };

PortalProbe classifyPortalProbe(int status);

// Whether a portal stands in the way (empty for an unexpected answer),
// logged at Info in the checkers' words, each text after `prefix`.
std::optional<bool> judgePortalProbe(int status, base::log::Logger& log, std::string_view prefix);

}  // namespace net

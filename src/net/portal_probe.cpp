/*
 * Sorts the status code of a probe answer into three outcomes, then turns the outcome into a log
 * line and an optional flag.
 */
#include "net/portal_probe.h"

#include "net/http_head.h"

namespace net {

namespace lg = base::log;

PortalProbe classifyPortalProbe(int status) {
  if (status >= 200 && status <= 299) return PortalProbe::Open;
  if (status >= 300 && status <= 399) return PortalProbe::Redirected;
  return PortalProbe::Unexpected;
}

std::optional<bool> judgePortalProbe(int status, lg::Logger& log, std::string_view prefix) {
  switch (classifyPortalProbe(status)) {
    case PortalProbe::Open:
      CLOG_AT(log, lg::Level::Info, "{}network/captive-portal open for connection. Status code: {}\n", prefix, status);
      return false;
    case PortalProbe::Redirected:
      CLOG_AT(log, lg::Level::Info, "{}captive portal redirect detected. Status code: {}\n", prefix, status);
      return true;
    // Leaves the switch for the empty result below: a 404 gives nullopt, not false, so callers
    // must test for a value before they read the flag.
    case PortalProbe::Unexpected: break;
  }
  CLOG_AT(log, lg::Level::Info, "{}unexpected response from captive portal probe URL: {}", prefix,
          fmt::format("{} {}", status, statusText(status)));
  return std::nullopt;
}

}  // namespace net

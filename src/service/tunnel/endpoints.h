#pragma once
// Access tiers and their resolved WireGuard endpoints.

#include <map>
#include <string>

#include "platform/wireguard.h"
#include "service/records/config.h"

namespace service {

using AccessTier = EnduserFacingAccessTierInfo;
// Resolved access-tier endpoints by "cname".
using EndpointTable = std::map<std::string, platform::WgEndpoint>;

}  // namespace service

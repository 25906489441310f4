#pragma once
// Trusted networks: hardware addresses of an organisation's trusted
// routers, and the lookup of the default gateway's hardware address (one
// ICMP echo so that the host resolves the neighbour, then the ARP table).

#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/host.h"

namespace service {

// An IEEE 802 MAC-48, EUI-64 or 20-octet IPoIB address ("00-1A-2B-3C-4D-5E",
// "00:1a:...", "001a.2b3c.4d5e") in canonical form: lower-case hexadecimal
// octets joined by ":". None when the text is not one.
std::optional<std::string> canonicalHardwareAddr(const std::string& text);

// The hardware address `arp -a` lists for `ip`, with "-" turned into ":".
base::Result<std::string> hardwareAddrFromArpTable(const std::string& arpOutput, const std::string& ip);

// Sends one echo request to `ip` (its outcome is not awaited beyond
// `echoWait` nor used) and reads the gateway's entry from `arp -a`.
base::Result<std::string> gatewayHardwareAddr(const platform::Host& host, const std::string& ip,
                                              std::chrono::milliseconds echoWait);

}  // namespace service

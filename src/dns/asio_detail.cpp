/*
 * Splits, parses and joins the address texts of the DNS code without throwing on malformed input.
 */
#include "dns/asio_detail.h"

namespace dns {

namespace detail {

std::optional<HostPort> splitHostPort(std::string_view addr) {
  HostPort hp;
  std::string_view portText;
  if (!addr.empty() && addr.front() == '[') {
    // For "[::1]:53" close is 4, so the host is the 3 characters from 1 and the port starts at 6.
    auto close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return std::nullopt;
    hp.host = std::string(addr.substr(1, close - 1));
    portText = addr.substr(close + 2);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    if (addr.substr(0, colon).find(':') != std::string_view::npos) return std::nullopt;  // v6 needs brackets
    hp.host = std::string(addr.substr(0, colon));
    portText = addr.substr(colon + 1);
  }
  // At most five digits keeps the sum at 99999 or less, so it cannot overflow before the range
  // check.
  if (portText.empty() || portText.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : portText) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + unsigned(c - '0');
  }
  if (port > 65535) return std::nullopt;
  hp.port = static_cast<uint16_t>(port);
  return hp;
}

std::optional<asio::ip::address> parseIp(std::string_view host) {
  error_code ec;
  auto a = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return a;
}

std::string endpointText(const asio::ip::address& a, uint16_t port) {
  // Brackets keep the port apart from the address's own colons, as splitHostPort expects.
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(port);
  return a.to_string() + ":" + std::to_string(port);
}

}  // namespace detail
}  // namespace dns

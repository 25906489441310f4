#pragma once
// Asio side of the DNS module; included only by its .cpp files.

#include <optional>
#include <string>

#include "base/error.h"
#include "net/asio.h"
#include "net/runtime.h"

namespace dns {

namespace asio = boost::asio;
using boost::system::error_code;

namespace detail {

// "host:port" / "[v6]:port" -> parts; nothing when malformed.
struct HostPort {
  std::string host;
  uint16_t port = 0;
};
std::optional<HostPort> splitHostPort(std::string_view addr);
// An endpoint for an address whose host is an IP literal.
std::optional<asio::ip::address> parseIp(std::string_view host);
std::string endpointText(const asio::ip::address& a, uint16_t port);

}  // namespace detail
}  // namespace dns

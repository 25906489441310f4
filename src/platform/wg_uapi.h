#pragma once
// The user-space WireGuard backend: talks the cross-platform configuration
// protocol ("get=1" / "set=1") over the implementation's unix socket
// `<socketDir>/<ifname>.sock`, as wireguard-go serves it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/wireguard.h"

namespace platform {

struct UapiSettings {
  std::string socketDir = "/var/run/wireguard";
  // Bounds one whole exchange: connect, request, reply.
  std::chrono::milliseconds timeout{5000};
  // The reply is untrusted; a device with thousands of peers still fits.
  size_t maxReplyBytes = 4u << 20;
};

// Thread-safe: every call opens its own connection.
class UapiBackend : public WgDeviceBackend {
 public:
  explicit UapiBackend(UapiSettings settings = {});

  base::Result<WgDeviceState> Device(const std::string& ifname) override;
  base::Status ConfigureDevice(const std::string& ifname, const WgDeviceConfig& cfg) override;
  // Later calls fail.
  base::Status Close() override;

  const UapiSettings& settings() const { return settings_; }

 private:
  base::Result<std::string> exchange(const std::string& ifname, const std::string& request);

  UapiSettings settings_;
  std::atomic<bool> closed_{false};
};

WgDeviceBackendPtr makeUapiBackend(UapiSettings settings = {});

// The protocol texts, apart from the socket so they can be checked on their own.
namespace uapi {

// The whole "set=1" request, blank line included. Fails on values the
// protocol cannot carry (keepalive beyond 65535 s, prefix beyond /32).
base::Result<std::string> formatSet(const WgDeviceConfig& cfg);

// Parses a complete "get=1" reply (up to and including "errno=N" and the
// blank line). A non-zero errno is an error. IPv6 endpoints and allowed IPs
// are checked and then left out, as the state holds IPv4 only.
base::Result<WgDeviceState> parseGet(std::string_view reply);

// Parses a complete "set=1" reply: "errno=0" or the error it reports.
base::Status parseSetReply(std::string_view reply);

// The X25519 public half of a private key.
base::Result<WgKey> publicKeyOf(const WgKey& privateKey);

std::string toHex(const WgKey& key);
std::optional<WgKey> keyFromHex(std::string_view hex);

}  // namespace uapi

}  // namespace platform

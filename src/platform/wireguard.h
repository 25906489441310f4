#pragma once
// The WireGuard driver: adapters and device configuration.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/types.h"

namespace platform {

using WgKey = std::array<uint8_t, 32>;

struct WgEndpoint {
  IPv4 addr;
  uint16_t port = 0;
  bool operator==(const WgEndpoint&) const = default;
};

struct WgPeerConfig {
  WgKey publicKey{};
  bool remove = false;
  bool updateOnly = false;
  std::optional<WgKey> presharedKey;
  std::optional<WgEndpoint> endpoint;
  std::optional<std::chrono::seconds> persistentKeepalive;
  bool replaceAllowedIPs = true;
  std::vector<IPv4Prefix> allowedIPs;
};

struct WgDeviceConfig {
  std::optional<WgKey> privateKey;
  std::optional<uint16_t> listenPort;
  std::optional<uint32_t> firewallMark;
  bool replacePeers = true;
  std::vector<WgPeerConfig> peers;
};

struct WgPeerState {
  WgKey publicKey{};
  std::optional<WgKey> presharedKey;
  std::optional<WgEndpoint> endpoint;
  std::chrono::seconds persistentKeepalive{0};
  std::vector<IPv4Prefix> allowedIPs;
  uint64_t rxBytes = 0;
  uint64_t txBytes = 0;
  // Zero when no handshake has happened.
  std::chrono::system_clock::time_point lastHandshake{};
};

struct WgDeviceState {
  std::optional<WgKey> privateKey;
  std::optional<WgKey> publicKey;
  uint16_t listenPort = 0;
  uint32_t firewallMark = 0;
  std::vector<WgPeerState> peers;
};

enum class WgAdapterState : int { Down = 0, Up = 1 };

class WgAdapter {
 public:
  virtual ~WgAdapter() = default;
  virtual Luid luid() const = 0;
  virtual base::Status SetState(WgAdapterState s) = 0;
  virtual base::Result<WgAdapterState> GetState() = 0;
  virtual base::Status SetConfiguration(const WgDeviceConfig& cfg) = 0;
  virtual base::Result<WgDeviceState> GetConfiguration() = 0;
  // Removes the adapter; later calls fail.
  virtual base::Status Close() = 0;
};
using WgAdapterPtr = std::shared_ptr<WgAdapter>;

class WgDriver {
 public:
  virtual ~WgDriver() = default;
  virtual base::Result<WgAdapterPtr> CreateAdapter(const std::string& name, const std::string& tunnelType,
                                                   const Guid& requestedGuid) = 0;
  // Opens an existing adapter by name (the device-configuration client's way in).
  virtual base::Result<WgAdapterPtr> OpenAdapter(const std::string& name) = 0;
  virtual base::Result<uint32_t> RunningDriverVersion() = 0;
};

// One way of reaching WireGuard devices by interface name: the driver, or a
// user-space implementation through its configuration socket. The
// device-configuration client tries its backends in order.
class WgDeviceBackend {
 public:
  virtual ~WgDeviceBackend() = default;
  // Fails with an error for which `isWgDeviceNotFound` holds when this
  // backend does not know the device, so the next backend can be asked.
  virtual base::Result<WgDeviceState> Device(const std::string& ifname) = 0;
  virtual base::Status ConfigureDevice(const std::string& ifname, const WgDeviceConfig& cfg) = 0;
  virtual base::Status Close() = 0;
};
using WgDeviceBackendPtr = std::shared_ptr<WgDeviceBackend>;

inline constexpr const char* kWgDeviceNotFound = "file does not exist";
inline bool isWgDeviceNotFound(const base::Error& e) { return e.is(kWgDeviceNotFound); }

}  // namespace platform

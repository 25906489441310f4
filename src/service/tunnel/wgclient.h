#pragma once
// The WireGuard device-configuration client: asks its backends in order
// (the driver first, then the user-space implementation) for the device.

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/wireguard.h"

namespace service {

class WgClient {
 public:
  explicit WgClient(std::vector<platform::WgDeviceBackendPtr> backends);
  base::Result<platform::WgDeviceState> Device(const std::string& ifname);
  base::Status ConfigureDevice(const std::string& ifname, const platform::WgDeviceConfig& cfg);
  // Closes every backend in order; the first failure is returned.
  base::Status Close();

 private:
  std::vector<platform::WgDeviceBackendPtr> backends_;
};

// The driver as a device backend: devices are its adapters, by name.
platform::WgDeviceBackendPtr driverBackend(std::shared_ptr<platform::WgDriver> driver);

}  // namespace service

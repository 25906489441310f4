/*
 * Declares the driver whose handles work on adapters in the machine state, and two functions that
 * merge and read back a device configuration without needing a machine.
 */
#pragma once

#include <memory>

#include "platform/sim/sim_host.h"
#include "platform/wireguard.h"

namespace platform::sim {

class SimWgDriver : public WgDriver {
 public:
  explicit SimWgDriver(std::weak_ptr<SimHost> host) : host_(std::move(host)) {}
  base::Result<WgAdapterPtr> CreateAdapter(const std::string& name, const std::string& tunnelType,
                                           const Guid& requestedGuid) override;
  base::Result<WgAdapterPtr> OpenAdapter(const std::string& name) override;
  base::Result<uint32_t> RunningDriverVersion() override;

 private:
  // Weak, so a driver that outlives the host reports errors.
  std::weak_ptr<SimHost> host_;
};

// Applies a device configuration the way the driver does (replace-peers,
// remove, update-only, replace-allowed-IPs).
void applyConfig(WgDeviceConfig& device, const WgDeviceConfig& in);
// A listen port or keepalive that was not set reads as zero.
WgDeviceState readConfig(const WgDeviceConfig& device);

}  // namespace platform::sim

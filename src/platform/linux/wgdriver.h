#pragma once
// WireGuard adapters on Linux: one wireguard-go process per adapter,
// configured over its UAPI socket. Like the Windows driver, which removes an
// adapter when the process that made it ends, wireguard-go gets SIGTERM when
// the thread that created the adapter ends (PR_SET_PDEATHSIG): the service
// creates and closes its adapter on one thread.
//
// Creating an adapter takes over from a run of the service that was killed:
// a leftover interface of the same name is deleted, and routes and
// addresses marked with the service's protocol are removed.

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "base/lock_guarded.h"
#include "platform/linux/iphelper.h"
#include "platform/wg_uapi.h"
#include "platform/wireguard.h"

namespace platform::linux_ {

struct WireGuardGoSettings {
  std::string program = "wireguard-go";
  // Where wireguard-go puts its sockets (fixed in wireguard-go itself).
  std::string socketDir = "/var/run/wireguard";
  // How long a new device may take to show its socket and interface, and
  // an old one to go.
  std::chrono::milliseconds startLimit{10000};
  std::chrono::milliseconds stopLimit{5000};
};

class WireGuardGoDriver : public WgDriver, public std::enable_shared_from_this<WireGuardGoDriver> {
 public:
  WireGuardGoDriver(std::shared_ptr<LinuxIpHelper> ip, WireGuardGoSettings settings = {});

  base::Result<WgAdapterPtr> CreateAdapter(const std::string& name, const std::string& tunnelType,
                                           const Guid& requestedGuid) override;
  base::Result<WgAdapterPtr> OpenAdapter(const std::string& name) override;
  // wireguard-go has no driver version: always an error.
  base::Result<uint32_t> RunningDriverVersion() override;

  std::shared_ptr<UapiBackend> uapi() const { return uapi_; }
  std::shared_ptr<LinuxIpHelper> ipHelper() const { return ip_; }

 private:
  friend class WireGuardGoAdapter;
  void forget(const std::string& name);
  base::Status waitLinkGone(const std::string& name);

  std::shared_ptr<LinuxIpHelper> ip_;
  WireGuardGoSettings settings_;
  std::shared_ptr<UapiBackend> uapi_;
  base::LockGuarded<std::map<std::string, int>> running_;  // adapter name -> wireguard-go's pid
};

}  // namespace platform::linux_

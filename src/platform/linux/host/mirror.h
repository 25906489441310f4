#pragma once
// The Windows commands the service runs (netsh, route, arp, ipconfig, the
// PowerShell session) on the real Linux network. The Windows model's
// interpreters stay the one place those texts are understood: before each
// command the model machine's network (adapters, addresses, routes,
// neighbours) is loaded from the real one, the interpreter runs on it, and
// what it changed there is made on the real network through the IP helper.
// The machine's other parts (NRPT rules, the WinHTTP proxy, ...) are the
// Linux host's Windows facilities kept as data.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/iphelper.h"
#include "platform/process.h"
#include "platform/winmodel/machine.h"

namespace platform::linux_ {

// What a command did to the network.
struct NetworkEffects {
  struct Address {
    Luid luid = 0;
    IPv4Prefix prefix;
    bool operator==(const Address&) const = default;
  };
  struct Dns {
    Guid guid;
    std::vector<std::string> servers;  // empty: back to the interface's own servers
    std::vector<std::string> searchList;
    bool operator==(const Dns&) const = default;
  };
  struct Mtu {
    Luid luid = 0;
    uint32_t mtu = 0;
    bool operator==(const Mtu&) const = default;
  };
  std::vector<Address> addressesRemoved, addressesAdded;
  std::vector<ForwardRow> routesRemoved, routesAdded;
  std::vector<Mtu> mtus;
  std::vector<Dns> dns;
  bool empty() const;
};

// The difference between the machine's network before and after a command.
// Routes the machine makes for an interface's own addresses
// (MIB_IPPROTO_LOCAL) are the kernel's business and left out.
NetworkEffects diffNetwork(const winmodel::SimMachine& before, const winmodel::SimMachine& after);

// Puts the real network into the machine: adapters (keeping the DNS
// settings it had for them), the forwarding table and the neighbours.
base::Status loadNetwork(IpHelper& ip, winmodel::SimMachine& m);

// Makes the effects on the real network, in order: addresses removed and
// added, routes removed and added, MTUs, DNS. Returns every failure's text.
std::vector<std::string> applyEffects(IpHelper& ip, const NetworkEffects& e);

// Runs commands on the mirror, one at a time.
class Mirror {
 public:
  Mirror(winmodel::ModelHostPtr machine, std::shared_ptr<IpHelper> ip)
      : machine_(std::move(machine)), ip_(std::move(ip)) {}
  // Loads the network, runs `fn`, makes its effects; a failure to make them
  // is returned as text (empty on success).
  template <typename F>
  auto run(F&& fn, std::string* failure) {
    std::lock_guard lk(mu_);
    auto before = load();
    auto result = fn();
    *failure = finish(before);
    return result;
  }

 private:
  winmodel::SimMachine load();
  std::string finish(const winmodel::SimMachine& before);

  // Plain: it orders whole runs (load, command, apply), not data.
  std::mutex mu_;
  winmodel::ModelHostPtr machine_;
  std::shared_ptr<IpHelper> ip_;
};

// The command runner and PowerShell of the Linux host, on the mirror.
class MirrorProcessRunner : public ProcessRunner {
 public:
  MirrorProcessRunner(std::shared_ptr<Mirror> mirror, std::shared_ptr<ProcessRunner> interpreter)
      : mirror_(std::move(mirror)), interpreter_(std::move(interpreter)) {}
  base::Result<ProcessOutput> Run(const std::string& program, const std::vector<std::string>& args) override;

 private:
  std::shared_ptr<Mirror> mirror_;
  std::shared_ptr<ProcessRunner> interpreter_;
};

class MirrorPowerShellFactory : public PowerShellFactory {
 public:
  MirrorPowerShellFactory(std::shared_ptr<Mirror> mirror, std::shared_ptr<PowerShellFactory> interpreter)
      : mirror_(std::move(mirror)), interpreter_(std::move(interpreter)) {}
  base::Result<std::unique_ptr<PowerShellSession>> Start() override;

 private:
  std::shared_ptr<Mirror> mirror_;
  std::shared_ptr<PowerShellFactory> interpreter_;
};

// The Linux host's IP helper: the real one, except that DNS settings go
// through the mirror, so the machine's interface settings (the registry
// values the service reads back) change with the real resolv.conf.
class MirrorIpHelper : public IpHelper {
 public:
  MirrorIpHelper(std::shared_ptr<Mirror> mirror, std::shared_ptr<IpHelper> real, std::shared_ptr<IpHelper> data)
      : mirror_(std::move(mirror)), real_(std::move(real)), data_(std::move(data)) {}
  base::Result<std::vector<AdapterInfo>> GetAdapters(uint32_t gaaFlags) override {
    return real_->GetAdapters(gaaFlags);
  }
  base::Result<IpInterfaceRow> GetInterfaceRow(Luid luid) override { return real_->GetInterfaceRow(luid); }
  base::Status SetInterfaceRow(const IpInterfaceRow& row) override { return real_->SetInterfaceRow(row); }
  base::Result<std::vector<ForwardRow>> GetForwardTable() override { return real_->GetForwardTable(); }
  base::Status CreateRoute(const ForwardRow& row) override { return real_->CreateRoute(row); }
  base::Status DeleteRoute(const ForwardRow& row) override { return real_->DeleteRoute(row); }
  base::Result<Luid> IndexToLuid(uint32_t ifIndex) override { return real_->IndexToLuid(ifIndex); }
  base::Result<uint32_t> LuidToIndex(Luid luid) override { return real_->LuidToIndex(luid); }
  base::Result<Guid> LuidToGuid(Luid luid) override { return real_->LuidToGuid(luid); }
  base::Result<Luid> GuidToLuid(const Guid& guid) override { return real_->GuidToLuid(guid); }
  base::Status SetInterfaceDnsSettings(const Guid& guid, const std::vector<std::string>& servers,
                                       const std::vector<std::string>& searchList) override;
  base::Status CreateUnicastAddress(Luid luid, const IPv4Prefix& address) override {
    return real_->CreateUnicastAddress(luid, address);
  }
  base::Status DeleteUnicastAddress(Luid luid, IPv4 address) override {
    return real_->DeleteUnicastAddress(luid, address);
  }
  base::Result<std::vector<NeighborRow>> GetNeighborTable() override { return real_->GetNeighborTable(); }
  base::Status NotifyRouteChange(base::Signal stop, std::function<void(const RouteChange&)> cb) override {
    return real_->NotifyRouteChange(std::move(stop), std::move(cb));
  }
  base::Status NotifyInterfaceChange(base::Signal stop, std::function<void(const InterfaceChange&)> cb) override {
    return real_->NotifyInterfaceChange(std::move(stop), std::move(cb));
  }

 private:
  std::shared_ptr<Mirror> mirror_;
  std::shared_ptr<IpHelper> real_, data_;
};

}  // namespace platform::linux_

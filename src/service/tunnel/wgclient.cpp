/*
 * Looks up and configures WireGuard devices by name through a list of backends. A call tries them
 * in list order and moves on when the answer is "device not found"; a success or any other error
 * ends the search. The driver backend fits in by turning its own missing-file error into that
 * answer.
 */
#include "service/tunnel/wgclient.h"

#include <fmt/format.h>

namespace service {

WgClient::WgClient(std::vector<platform::WgDeviceBackendPtr> backends) {
  // Null entries are dropped here, so the loops below need no check, and the null that
  // driverBackend returns for a missing driver can be passed in as it is.
  for (auto& b : backends)
    if (b) backends_.push_back(std::move(b));
}

base::Result<platform::WgDeviceState> WgClient::Device(const std::string& ifname) {
  for (auto& b : backends_) {
    auto d = b->Device(ifname);
    if (d || !platform::isWgDeviceNotFound(d.error())) return d;
  }
  return base::fail(platform::kWgDeviceNotFound);
}

base::Status WgClient::ConfigureDevice(const std::string& ifname, const platform::WgDeviceConfig& cfg) {
  for (auto& b : backends_) {
    auto r = b->ConfigureDevice(ifname, cfg);
    if (r || !platform::isWgDeviceNotFound(r.error())) return r;
  }
  return base::fail(platform::kWgDeviceNotFound);
}

base::Status WgClient::Close() {
  base::Status first;
  // `first` starts as success and is replaced only while it still is, so a later failure does not
  // hide the first, and closing goes on after a failure.
  for (auto& b : backends_)
    if (auto r = b->Close(); !r && first) first = r;
  return first;
}

namespace {

class DriverBackend : public platform::WgDeviceBackend {
 public:
  explicit DriverBackend(std::shared_ptr<platform::WgDriver> d) : driver_(std::move(d)) {}

  base::Result<platform::WgDeviceState> Device(const std::string& ifname) override {
    auto a = open(ifname);
    if (!a) return std::unexpected(a.error());
    return (*a)->GetConfiguration();
  }
  base::Status ConfigureDevice(const std::string& ifname, const platform::WgDeviceConfig& cfg) override {
    auto a = open(ifname);
    if (!a) return std::unexpected(a.error());
    return (*a)->SetConfiguration(cfg);
  }
  // Nothing to release: the adapter is opened anew in each call and not kept.
  base::Status Close() override { return {}; }

 private:
  base::Result<platform::WgAdapterPtr> open(const std::string& ifname) {
    auto a = driver_->OpenAdapter(ifname);
    // An adapter the driver does not know may belong to another backend.
    if (!a && a.error().is("The system cannot find the file specified."))
      return std::unexpected(base::Error(fmt::format("{}: {}", ifname, a.error()), base::Error(platform::kWgDeviceNotFound)));
    return a;
  }
  std::shared_ptr<platform::WgDriver> driver_;
};

}  // namespace

platform::WgDeviceBackendPtr driverBackend(std::shared_ptr<platform::WgDriver> driver) {
  if (!driver) return nullptr;
  return std::make_shared<DriverBackend>(std::move(driver));
}

}  // namespace service

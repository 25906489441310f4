/*
 * Stands in for the tunnel manager behind the control endpoints. An operation records its argument
 * or count under one mutex, runs its hook, if it has one, with that mutex released, and returns
 * the result field the test filled in. The recording accessors return copies, so a test thread can
 * inspect calls while an endpoint is still inside one.
 */
#pragma once
// The control API's view of the tunnel manager, for its tests: records the calls
// the endpoints make and returns what the test set.

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "service/tunnel/roles.h"

namespace testsupport {

class FakeTunnelControl : public service::TunnelControl {
  // Runs `f` under the mutex and returns its result by value. The mutex is not recursive, so `f`
  // must not call another method that locks.
  template <typename F>
  auto locked(F f) const -> decltype(f()) {
    std::lock_guard lk(mu_);
    return f();
  }
  mutable std::mutex mu_;
  int deletes_ = 0;
  std::vector<service::EndUserServiceTunnelConfig> setups_;
  std::vector<service::ContinuousPingConfig> setPings_;
  std::vector<service::BaseConfig> baseConfigs_;

 public:
  using Hook = std::function<void()>;

  // What the operations return, and hooks run inside them (to block or fail).
  service::EndUserServiceTunnelConfig tunnel;
  service::JsonErrResponse setupResult;
  service::TunnelStatusResponse status;
  service::ContinuousPingConfig ping;
  service::JsonErrResponse setPingResult;
  service::JsonErrResponse baseConfigResult;
  service::BaseConfigStatusResponse baseStatus;
  Hook onDelete, onSetup, onStatus;

  int deleteCalls() const { return locked([&] { return deletes_; }); }
  std::vector<service::EndUserServiceTunnelConfig> setupCalls() const { return locked([&] { return setups_; }); }
  std::vector<service::ContinuousPingConfig> setPingCalls() const { return locked([&] { return setPings_; }); }
  std::vector<service::BaseConfig> baseConfigCalls() const { return locked([&] { return baseConfigs_; }); }

  void DeleteTunnels() override {
    // Counted before the hook runs, so while onDelete blocks, deleteCalls() already includes this
    // call and does not wait for it.
    locked([&] { ++deletes_; return 0; });
    if (onDelete) onDelete();
  }
  service::JsonErrResponse SetupTunnels(const service::EndUserServiceTunnelConfig& cfg) override {
    locked([&] { setups_.push_back(cfg); return 0; });
    if (onSetup) onSetup();
    return setupResult;
  }
  service::EndUserServiceTunnelConfig GetServiceTunnelConfig() override { return tunnel; }
  service::TunnelStatusResponse HandleTunnelStatus() override {
    // The hook comes first, so a status it sets is returned by this same call.
    if (onStatus) onStatus();
    return status;
  }
  service::ContinuousPingConfig GetContinuousPing() override { return locked([&] { return ping; }); }
  service::JsonErrResponse SetContinuousPing(const service::ContinuousPingConfig& cfg) override {
    return locked([&] {
      setPings_.push_back(cfg);
      // A refused config is still recorded but leaves `ping` as it was; an accepted one is what
      // GetContinuousPing returns next.
      if (setPingResult.ErrorCode == service::ErrCodeSuccess) ping = cfg;
      return setPingResult;
    });
  }

  // Not served by the control API yet.
  service::JsonErrResponse HandleBaseConfig(const service::BaseConfig& cfg) override {
    return locked([&] {
      baseConfigs_.push_back(cfg);
      return baseConfigResult;
    });
  }
  service::BaseConfigStatusResponse HandleBaseConfigStatus() override { return locked([&] { return baseStatus; }); }
  service::JsonErrResponse HandleWebTunnel(const service::WebTunnelConfig* cfg) override {
    return locked([&] {
      // A null config is kept as nullopt, so it still counts as a call; otherwise the pointee is
      // copied and need not outlive the call.
      webTunnels_.push_back(cfg ? std::optional(*cfg) : std::nullopt);
      return webTunnelResult;
    });
  }
  std::vector<std::optional<service::WebTunnelConfig>> webTunnels() {
    return locked([&] { return webTunnels_; });
  }
  service::JsonErrResponse webTunnelResult;

 private:
  std::vector<std::optional<service::WebTunnelConfig>> webTunnels_;
};

}  // namespace testsupport

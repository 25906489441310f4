#pragma once
// The gateway watcher: route and interface change notifications of the IP
// helper that may mean a new default gateway go through one debouncer, which
// puts an empty GWInfo ("look again") on the gateway event queue.
//
// The notification callbacks run on platform threads and only touch the
// debouncer (its own lock) and the queue's non-blocking put. The watcher's
// lock serialises start and stop.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"
#include "base/lock_guarded.h"
#include "base/queue.h"
#include "base/signal.h"
#include "platform/host.h"
#include "service/records/config.h"

namespace service {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// A one-shot timer. arm() replaces an armed one; `fn` may run on any thread,
// and may still run once just after stop() or a re-arm (the debouncer tells
// such stale runs apart).
class DebounceTimer {
 public:
  virtual ~DebounceTimer() = default;
  virtual void arm(std::chrono::milliseconds after, std::function<void()> fn) = 0;
  virtual void stop() = 0;
};
using DebounceTimerPtr = std::shared_ptr<DebounceTimer>;

struct GWDebounceSettings {
  // An event goes out this long after the last notification of a burst...
  std::chrono::milliseconds quiet{300};
  // ...and at once for the first notification once a burst has lasted this long.
  std::chrono::milliseconds maxBurst{2000};
};

class gwDebouncer : public std::enable_shared_from_this<gwDebouncer> {
 public:
  gwDebouncer(SteadyClock now, DebounceTimerPtr timer, std::function<void()> send, GWDebounceSettings s = {});
  void notify();
  void stop();

 private:
  void fired(uint64_t generation);

  SteadyClock now_;
  DebounceTimerPtr timer_;
  std::function<void()> send_;
  GWDebounceSettings settings_;
  struct Burst {
    std::optional<std::chrono::steady_clock::time_point> start;
    uint64_t generation = 0;
  };
  base::LockGuarded<Burst> burst_;
};

// Whether a notification may mean a new default gateway.
bool isGatewayRouteChange(const platform::RouteChange& c);
bool isGatewayInterfaceChange(const platform::InterfaceChange& c);

class nwManager {
 public:
  using GWQueuePtr = std::shared_ptr<base::BoundedQueue<GWInfo>>;
  nwManager(platform::HostPtr host, GWQueuePtr gwUpdateCh, SteadyClock now, DebounceTimerPtr timer,
            GWDebounceSettings s = {});
  ~nwManager();

  base::Status StartGWNotificationWatcher();
  base::Status StopGWNotificationWatcher();
  bool running() const;

 private:
  struct Callbacks {
    std::optional<base::Signal> routeChange;
    std::optional<base::Signal> itfChange;
  };
  static base::Status lockedStopGWNotificationWatcher(Callbacks& cb);
  static void sendEvent(const GWQueuePtr& ch);

  platform::HostPtr host_;
  GWQueuePtr gwUpdateCh_;
  std::shared_ptr<gwDebouncer> debouncer_;
  mutable base::LockGuarded<Callbacks> callbacks_;
};

}  // namespace service
